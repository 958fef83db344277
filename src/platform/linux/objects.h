// src/platform/linux/objects.h: the objects a HANDLE points to (files, completion ports, the
// current-process pseudo handle) and their reference counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win32.h"

namespace torvane::platform {

enum class ObjectKind : std::uint32_t { file, port, process };

// The common head of every handle object. A HANDLE is a pointer to one of these.
// Reference counted: the handle itself holds one reference, and so does everything that
// must outlive a CloseHandle (a request in flight holds its file, a bound file its port).
class HandleObject {
public:
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;

    ObjectKind kind() const { return kind_; }
    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Destroys the object when the last reference goes.
    void release();

protected:
    explicit HandleObject(ObjectKind kind) : kind_(kind) {}
    virtual ~HandleObject();

private:
    // Catches pointers that were never handles of this layer (a freed handle is still the
    // caller's fault, as on Windows).
    static constexpr std::uint32_t live_magic = 0x746f7276;  // "torv"
    friend HandleObject* object_from_handle(win::HANDLE handle);

    std::uint32_t magic_ = live_magic;
    ObjectKind kind_;
    std::atomic<std::uint32_t> refs_{1};
};

// The object behind `handle`, or nullptr for null, INVALID_HANDLE_VALUE and pointers that do
// not carry the mark of a live object.
HandleObject* object_from_handle(win::HANDLE handle);

class Port;
struct Request;

// An open file: its descriptor, the access it was opened with and, once bound, its port.
// The descriptor stays open until the last reference goes, so a request that has not yet
// reached the kernel never runs on a descriptor number that was closed and reused.
// Locking: bind_mutex_ serialises binding; port_ is published with release ordering after
// key_, so a reader that sees port_ also sees key_. The other fields are atomics or fixed.
class File final : public HandleObject {
public:
    // Takes ownership of `fd` when `owns_fd`.
    File(int fd, win::DWORD access, bool overlapped, bool owns_fd);

    int fd() const { return fd_; }
    win::DWORD access() const { return access_; }
    bool can_read() const { return (access_ & win::GENERIC_READ) != 0; }
    bool can_write() const { return (access_ & win::GENERIC_WRITE) != 0; }
    // Whether a handle made from this one may have `access`: never more than this one has.
    bool allows(win::DWORD access) const { return (access & ~access_) == 0; }
    bool overlapped() const { return overlapped_; }
    bool owns_fd() const { return owns_fd_; }

    // Binds the file to `port` with `key` once. False when it was already bound.
    bool bind(Port* port, win::ULONG_PTR key);
    Port* port() const { return port_.load(std::memory_order_acquire); }
    win::ULONG_PTR key() const { return key_; }

    std::uint32_t inline_limit() const { return inline_limit_.load(std::memory_order_relaxed); }
    void set_inline_limit(std::uint32_t bytes) { inline_limit_.store(bytes, std::memory_order_relaxed); }

    // Requests accepted on this file whose entries have not yet been queued.
    std::atomic<std::int32_t> in_flight{0};
    // Raised by every CancelIoEx; a request remembers the value it started under, so that a
    // cancellation the caller did not ask for can be told apart (see the io_uring port).
    std::atomic<std::uint32_t> cancel_epoch{0};
    // Pipes, sockets and terminals have no offsets: transfers use the descriptor's own
    // position, and a read ends with whatever one call returned.
    bool stream() const { return stream_; }
    // Set when RWF_NOWAIT was refused for reads / writes: the calling thread no longer tries
    // those transfers at once (for writes, see transfer.cpp's write_into_page_cache).
    std::atomic<bool> nowait_read_refused{false};
    std::atomic<bool> nowait_write_refused{false};
    // Reads of this file (not a stream) that RWF_NOWAIT turned away in a row, counted on
    // while the calling thread skips the try (transfer.cpp's try_read_without_waiting).
    std::atomic<std::uint32_t> nowait_read_misses{0};
    // A regular file open for writing whose writes land in the page cache (no O_DIRECT,
    // O_SYNC or O_DSYNC), so that a small write costs about a memory copy. Found out only for
    // files open for writing, sparing read-only opens two system calls.
    bool writes_to_page_cache() const { return writes_to_page_cache_; }
    // SetFileCompletionNotificationModes(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS): a transfer
    // that finishes inside the call queues no entry. Set once, never cleared.
    bool skips_port_on_success() const { return skip_port_on_success_.load(std::memory_order_relaxed); }
    void skip_port_on_success() { skip_port_on_success_.store(true, std::memory_order_relaxed); }

    // Writes to the end of the file run one at a time, in the order they were issued, so that
    // one caller's appends land in order wherever each one runs (the calling thread, the
    // kernel, a pool worker). The first claims the turn; later ones wait here.
    // Claims the turn for a write to the end; false while another one has it.
    bool claim_append_turn();
    // Claims the turn for `request`, or, while another write has it, keeps `request` waiting
    // (the file then owns it until next_append returns it). True when it waits.
    bool wait_for_append_turn(Request* request);
    // Passes the turn on when a write to the end has ended: the next waiting request, which
    // now has the turn, or null (the turn is free).
    Request* next_append();
    // Takes every waiting write to the end (CancelIoEx aborts them), in order, linked through
    // Request::next.
    Request* take_waiting_appends();
    // Takes the waiting write to the end whose OVERLAPPED is `ov`; null when none waits.
    Request* take_waiting_append(const win::OVERLAPPED* ov);

    // The requests of this file that live on the heap, listed from their acceptance until they
    // are freed (Request's destructor unlists them), so that CancelIoEx can find one by its
    // OVERLAPPED. A transfer tried on the calling thread ends within its call and is not listed.
    void track(Request* request);
    void untrack(Request* request);
    // Marks the listed request whose OVERLAPPED is `ov` cancelled (Request::cancelled) and
    // returns its address; null when none is listed. The request may end and be freed as soon as
    // this returns: the caller only compares the address with the requests it holds under a
    // lock that keeps a new request at that address from joining them (see the ports).
    Request* mark_cancelled(const win::OVERLAPPED* ov);
    // Whether a request at `request`'s address is listed and marked cancelled: a cancellation
    // aimed at it later than mark_cancelled still aims at a request that wants it.
    bool cancelled_request_listed(const Request* request);

private:
    ~File() override;

    const int fd_;
    const win::DWORD access_;
    const bool overlapped_;
    const bool owns_fd_;
    const bool stream_;
    const bool writes_to_page_cache_;
    std::mutex bind_mutex_;
    win::ULONG_PTR key_ = 0;
    std::atomic<Port*> port_{nullptr};
    std::atomic<std::uint32_t> inline_limit_{65536};
    std::atomic<bool> skip_port_on_success_{false};
    // Locking: append_mutex_ guards the turn and the waiting requests; a leaf lock.
    std::mutex append_mutex_;
    bool append_turn_taken_ = false;
    Request* appends_waiting_ = nullptr;  // first of a list linked through Request::next
    Request* appends_waiting_last_ = nullptr;
    // Locking: tracked_mutex_ guards the list of requests in flight (linked through their
    // tracked_prev / tracked_next); a leaf lock. A provider may hold its own locks around it.
    std::mutex tracked_mutex_;
    Request* tracked_first_ = nullptr;
};

// The object that GetCurrentProcess returns; it lives for the process.
class ProcessObject final : public HandleObject {
public:
    ProcessObject() : HandleObject(ObjectKind::process) {}
};

// The GENERIC_READ / GENERIC_WRITE bits that the open file description of `fd` allows; 0 when
// `fd` is not open or is an O_PATH descriptor, which reads and writes nothing.
win::DWORD descriptor_access(int fd);

inline File* file_from_handle(win::HANDLE handle) {
    HandleObject* object = object_from_handle(handle);
    return object != nullptr && object->kind() == ObjectKind::file ? static_cast<File*>(object) : nullptr;
}

// Holds one reference for a scope.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {}  // adopts a reference already taken
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ~Ref() {
        if (object_ != nullptr) object_->release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T* take() {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T* object_ = nullptr;
};

}  // namespace torvane::platform
