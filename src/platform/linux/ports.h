// src/platform/linux/ports.h: the completion-port object shared by both providers, the record
// of one transfer, and the internal way to make a port on a chosen provider.
//
// How a transfer travels (completion.cpp, then a provider):
//   1. ReadFile / WriteFile check the request; a refusal queues nothing.
//   2. Accepted, it counts in the file's in_flight and becomes a Request, which holds a
//      reference to its File (so the descriptor stays open until the Request ends).
//   3. Within the handle's inline limit the calling thread tries it with RWF_NOWAIT (or, for
//      a write the file system will not take that way, a plain write into the page cache),
//      as a Request on its stack; when that moved everything, its entry goes straight to
//      the port's ready entries, without hurrying a sleeping dequeuer (or nowhere, on a
//      file that skips the port on success).
//   4. Otherwise a Request on the heap carries on from there and the port takes it: the
//      io_uring port enters it into its ring (or its backlog when the ring is full), except
//      one read of up to 1 MiB at a time, whose cached data its dequeuer copies itself; while
//      a file transfer is in the kernel, what enters the ring waits for the dequeuer, which
//      that transfer's completion brings, to submit it with the rest. The pool port queues
//      it for a worker.
//   5. Short transfers and the per-call cap are continued until the whole count has moved,
//      end of file or an error; then Port::finish fills the OVERLAPPED and makes the entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/linux/objects.h"
#include "platform/linux/path_work.h"
#include "platform/provider.h"
#include "platform/win32.h"

namespace torvane::platform {

// One accepted ReadFile / WriteFile / FlushBuffersOverlapped, from acceptance until its entry
// is queued. Owned by the port it runs on; holds a reference to its file, so the descriptor
// outlives it. A flush (sync: fsync, data_sync: fdatasync) has no buffer and a length of 0.
struct Request {
    enum class Op : std::uint8_t { read, write, sync, data_sync };

    Request(Op op, File* file, win::OVERLAPPED* ov, char* buffer, std::uint64_t offset, std::uint32_t length);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool is_write() const { return op == Op::write; }
    bool is_flush() const { return op == Op::sync || op == Op::data_sync; }
    // A write to the end of the file as it is when the bytes are written (O_APPEND).
    bool at_end() const { return op == Op::write && offset == win::FILE_WRITE_TO_END_OF_FILE; }
    // A write to the end that has its file's turn (File::claim_append_turn), which it passes
    // on when it ends. One taken out of the waiting list by CancelIoEx never had it.
    bool holds_append_turn() const { return at_end() && !waits_for_append_turn; }
    // True when CancelIoEx ran on the file after this request started, or on this request.
    bool cancel_requested() const {
        return cancelled.load(std::memory_order_acquire) ||
               file->cancel_epoch.load(std::memory_order_acquire) != cancel_epoch;
    }

    const Op op;
    File* const file;  // one reference
    win::OVERLAPPED* const ov;
    char* const buffer;
    const std::uint64_t offset;  // file offset of buffer[0]
    const std::uint32_t length;
    std::uint32_t done = 0;  // bytes moved so far
    std::uint32_t cancel_epoch;  // the file's cancel_epoch when the request was accepted
    std::uint8_t resubmissions = 0;  // io_uring: cancellations nobody asked for, undone
    Request* next = nullptr;            // link of the backlog or work queue that holds it
    // In its file's list of writes to the end waiting for their turn, or taken out of it by
    // CancelIoEx; set and cleared under the file's append lock.
    bool waits_for_append_turn = false;
    // Set by a CancelIoEx of this request alone (File::mark_cancelled).
    std::atomic<bool> cancelled{false};
    // Links of its file's list of requests in flight (File::track), guarded by that list's lock.
    bool tracked = false;
    Request* tracked_prev = nullptr;
    Request* tracked_next = nullptr;
};

// A singly linked FIFO of requests.
class RequestQueue {
public:
    bool empty() const { return head_ == nullptr; }
    void push_back(Request* request);
    void push_front(Request* request);
    Request* pop_front();
    // Moves every request of `file` to `out`, keeping their order.
    void take_file(const File* file, RequestQueue& out);
    // Takes `request` out of the queue; false when the queue does not hold it.
    bool remove(const Request* request);

private:
    Request* head_ = nullptr;
    Request* tail_ = nullptr;
};

// The largest count one read(2) / write(2) moves on Linux; longer transfers are split.
constexpr std::uint32_t max_bytes_per_call = 0x7ffff000;
// The most one system call of a read of a regular file asks for. A larger read is made of
// several calls, and one that is cancelled stops before its next call (a call reading a
// regular file is not interrupted), so this bounds what it still moves after CancelIoEx:
// 16 MiB is milliseconds of a disk, and one call more per 16 MiB costs next to nothing.
constexpr std::uint32_t max_read_bytes_per_call = 16u << 20;

// A completion port. Entries that are ready (posted, transfers finished on the calling
// thread, cancelled before they started) wait in ready_; each provider adds where its
// transfers run and how a sleeping dequeuer is woken.
// Locking: ready_mutex_ guards ready_ and is a leaf lock (nothing is called while holding
// it). closed_ is set once by shut_down; after it, entries are dropped instead of queued.
class Port : public HandleObject {
public:
    Provider provider() const { return provider_; }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Takes over an accepted request: it runs, and exactly one entry follows. Returns false
    // (request still the caller's) when the port has been closed.
    virtual bool start(Request* request) = 0;
    // Takes over an accepted path request: it runs, and exactly one entry follows on
    // work->port. Returns false (work still the caller's) when this port has been closed.
    virtual bool start_path(PathWork* work) = 0;
    // Aborts the requests of `file` that have not started and stops those running where they
    // can stop (CancelIoEx); each still ends with one entry.
    virtual void cancel(File* file) = 0;
    // The same for the one request of `file` whose OVERLAPPED is `ov` (CancelIoEx with an
    // OVERLAPPED). False when that request is not in flight (not listed by File::track any
    // more). A write to the end that waits for its turn is not the port's: see CancelIoEx.
    virtual bool cancel_one(File* file, const win::OVERLAPPED* ov) = 0;
    // GetQueuedCompletionStatusEx on this port. At least one of `count` >= 1 slots.
    virtual win::BOOL dequeue(win::OVERLAPPED_ENTRY* entries, win::ULONG count, win::ULONG* removed,
                              win::DWORD timeout_ms) = 0;
    // CloseHandle of the port: wakes waiting dequeuers (they return FALSE with
    // ERROR_ABANDONED_WAIT_0), cancels everything (interrupting a worker's call that waits on
    // a stream), waits for transfers running in the kernel or in a worker to end and frees
    // every request without an entry. Afterwards the layer touches no buffer or OVERLAPPED of
    // this port's transfers. Bound files keep the port object (not its resources) alive;
    // their new requests are refused.
    virtual void shut_down() = 0;

    // Queues a ready entry (thread safe); dropped when the port is closed.
    void queue_entry(const win::OVERLAPPED_ENTRY& entry);
    // As queue_entry, for the entry of a transfer that finished on the calling thread: its
    // caller already has the result, so a sleeping dequeuer is woken only soon, not at once.
    void queue_unhurried_entry(const win::OVERLAPPED_ENTRY& entry);
    // Ends `request` with `status`: fills its OVERLAPPED, takes it out of its file's
    // in_flight and returns its entry.
    static win::OVERLAPPED_ENTRY entry_for(Request& request, win::DWORD status);
    // entry_for, then frees the request.
    static win::OVERLAPPED_ENTRY finish(Request* request, win::DWORD status);
    // finish, then queue the entry.
    void complete(Request* request, win::DWORD status) { queue_entry(finish(request, status)); }
    // Frees `request` without an entry (the port is closing).
    static void discard(Request* request);
    // Ends `work` with `error` (0 or a positive errno): queues its entry on work->port and
    // frees it.
    static void complete_path(PathWork* work, int error);
    // Starts the next write to the end of `file` that waits for its turn, once the one before
    // it has ended; one the port refuses (closing) is freed without an entry, and the turn
    // goes on. Called with at most a provider's dequeuing lock held.
    static void start_next_append(File& file);

protected:
    explicit Port(Provider provider) : HandleObject(ObjectKind::port), provider_(provider) {}

    // Makes a dequeuer that may be sleeping look at ready_ again.
    virtual void wake_dequeuer() = 0;
    // Makes a dequeuer that may be sleeping look at ready_ again within about a millisecond.
    // Cheaper than a wake-up for every entry when a thread queues them faster than that; the
    // base wakes at once.
    virtual void wake_dequeuer_soon() { wake_dequeuer(); }
    // Appends `entry` to the ready entries; false (entry dropped) when the port is closed.
    bool push_ready(const win::OVERLAPPED_ENTRY& entry);
    // Moves up to `room` ready entries into `out`; returns how many.
    win::ULONG take_ready(win::OVERLAPPED_ENTRY* out, win::ULONG room);
    // take_ready with ready_mutex_ held through `held` (a std::unique_lock, which the pool
    // port's dequeuers also wait on ready_cv_ with).
    win::ULONG take_ready_locked(const std::unique_lock<std::mutex>& held, win::OVERLAPPED_ENTRY* out,
                                 win::ULONG room);
    // Marks the port closed and throws away the ready entries.
    void close_ready();

    std::mutex ready_mutex_;
    std::vector<win::OVERLAPPED_ENTRY> ready_;
    std::size_t ready_head_ = 0;              // ready_[ready_head_..] are waiting
    std::atomic<std::size_t> ready_count_{0};  // waiting entries, readable without the lock
    std::atomic<bool> closed_{false};

private:
    const Provider provider_;
};

inline Port* port_from_handle(win::HANDLE handle) {
    HandleObject* object = object_from_handle(handle);
    return object != nullptr && object->kind() == ObjectKind::port ? static_cast<Port*>(object) : nullptr;
}

// Makes a completion port on `provider` with `settings`, whatever the active provider is:
// the way tests and the benchmark run the same code on both. Returns nullptr with a negative
// errno in `*error` (-ENOSYS when io_uring is not usable on this kernel).
Port* create_port(Provider provider, const ProviderSettings& settings, int* error);
// `self_reaped`: a port its owner reaps itself (see create_self_reaped_port).
Port* create_uring_port(const ProviderSettings& settings, int* error, bool self_reaped = false);
// The ring's descriptor of an io_uring port reaped by its owner; -1 for every other port.
int self_reaped_descriptor(Port* port);
// Whether transfers of a port reaped by its owner wait for its next dequeue to be submitted.
bool holds_unsubmitted(Port* port);
Port* create_pool_port(const ProviderSettings& settings, int* error);

// The settings stored by configure_ports.
ProviderSettings current_port_settings();

// Whether this kernel runs io_uring ports (probed once), regardless of build options.
bool io_uring_usable();

// Threads an automatic io_worker_count gives on this machine.
std::uint32_t automatic_worker_count();

}  // namespace torvane::platform
