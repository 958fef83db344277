// src/platform/linux/uring_port.cpp: the io_uring provider: one ring per port, a backlog for
// requests beyond the ring's capacity, and wake-ups that travel through the ring.
#include <liburing.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/debug_assert.h"
#include "platform/linux/errors.h"
#include "platform/linux/path_work.h"
#include "platform/linux/ports.h"
#include "platform/linux/transfer.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace torvane::platform {
namespace {

// The steady clock of core/monotonic_clock.h, as std::chrono time points for timed waits;
// the platform floor sits below core/ and cannot include it.
using Clock = std::chrono::steady_clock;

// A submission that is not a transfer: the dequeuer's wake-up (at once, or by a timer), or a
// cancellation. Its user_data is the record's address with the low bit set; transfers carry
// their Request's address, which is aligned.
struct Control {
    enum class Kind : std::uint8_t { wake, timer, cancel } kind;
    File* file = nullptr;  // cancel of one file: one reference; nullptr cancels everything
    // Cancel of one request of `file`: its address, which is its user_data. Only compared,
    // never followed: the request may have ended since.
    const Request* request = nullptr;
};

constexpr std::uint64_t control_bit = 1;
// Path requests carry their PathWork's address with this bit set.
constexpr std::uint64_t path_bit = 2;

// How long, and how many, transfers issued while others are in the kernel wait in the ring for
// the dequeuer to submit them before the issuing thread does.
constexpr auto longest_left_waiting = std::chrono::microseconds(100);
constexpr unsigned most_left_waiting = 32;

// The kernel may cancel a request nobody asked to cancel: when the thread that entered it
// exits, or when CancelIoEx on another descriptor of the same open file matches it. Such a
// request is entered again this many times before it is reported as aborted.
constexpr std::uint8_t max_resubmissions = 64;

// Wake-ups in the ring at once: one from posters (they share a flag), one timer for unhurried
// entries, one from shut_down.
constexpr unsigned max_wakes_in_kernel = 3;

// How long an unhurried entry may wait for a sleeping dequeuer, and how many may wait before
// it is woken at once all the same (which bounds the records they keep alive).
constexpr long unhurried_delay_ns = 1'000'000;
constexpr std::size_t unhurried_entries_before_wake = 256;

// The largest read a dequeuer copies itself (about 0.1 to 0.2 ms of its time), and how long
// it polls for more work after returning entries before it sleeps.
constexpr std::uint32_t dequeuer_copy_limit = 1 << 20;
constexpr auto stay_awake = std::chrono::microseconds(200);

std::uint64_t control_data(Control* control) { return reinterpret_cast<std::uintptr_t>(control) | control_bit; }

// The ring's opcode for each path request it can run (0: none; a worker runs it).
std::uint8_t ring_opcode(win::DWORD operation) {
    switch (operation) {
        case win::PATH_STAT: return IORING_OP_STATX;
        case win::PATH_RENAME: return IORING_OP_RENAMEAT;
        case win::PATH_UNLINK:
        case win::PATH_RMDIR: return IORING_OP_UNLINKAT;
        case win::PATH_MKDIR: return IORING_OP_MKDIRAT;
        case win::PATH_LINK: return IORING_OP_LINKAT;
        case win::PATH_SYMLINK: return IORING_OP_SYMLINKAT;
        default: return 0;
    }
}

// A completion carries its submission's user_data back to whichever thread reaps it, after all
// that the submitting thread wrote before submitting. ThreadSanitizer cannot see that ordering
// through the rings, so it is told: released as the data goes in, acquired as it comes back.
void set_user_data(io_uring_sqe* sqe, std::uint64_t data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(reinterpret_cast<void*>(data & ~(control_bit | path_bit)));
#endif
    io_uring_sqe_set_data64(sqe, data);
}

std::uint64_t user_data(const io_uring_cqe* cqe) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(reinterpret_cast<void*>(cqe->user_data & ~(control_bit | path_bit)));
#endif
    return cqe->user_data;
}

// A port over one io_uring instance.
// Reaped by its owner (init with `self_reaped`): no dequeuer ever sleeps in the kernel. The
// owner polls the ring's descriptor, which is readable while completions wait (a ready entry
// queued by another thread puts a wake-up through the ring for it), and dequeues with a
// timeout of 0, which submits the transfers left in the submission queue and reaps.
// Capacity: at most sq_entries transfers are in the kernel at once (the rest wait in the
// backlog), and cancellations and wake-ups have slots of their own in the completion queue,
// which is sized so that it never overflows.
// Path requests the kernel runs count as transfers; those it has no opcode for go to a pool
// port of the port's own, made on the first one (helper_), which queues their entries here.
// Locking: submit_mutex_ guards the submission queue, the in-kernel counts, backlog_,
// path_backlog_, deferred_cancels_ and helper_. reap_mutex_ is held by the one dequeuer that
// reads the completion queue; it is taken before submit_mutex_, never after. ready_mutex_
// (the base's) and a file's list of requests (File::track), which may be taken under
// submit_mutex_, are leaves.
class UringPort final : public Port {
public:
    UringPort() : Port(Provider::io_uring) {}

    int init(const ProviderSettings& settings, bool self_reaped = false) {
        unsigned depth = settings.io_uring_queue_depth == 0 ? 256 : settings.io_uring_queue_depth;
        if (depth > 16384) depth = 16384;
        io_uring_params params{};
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
        params.cq_entries = 2 * depth + 2;  // the kernel rounds it up to a power of two
        if (settings.io_uring_sqpoll) {
            io_uring_params with_poll = params;
            with_poll.flags |= IORING_SETUP_SQPOLL;
            with_poll.sq_thread_idle = 100;
            // Without the privilege for a polling thread the port still works, only without it.
            if (io_uring_queue_init_params(depth, &ring_, &with_poll) == 0) {
                params = with_poll;
                sqpoll_ = true;
            }
        }
        if (!sqpoll_) {
            int result = io_uring_queue_init_params(depth, &ring_, &params);
            if (result < 0) return result;
        }
        ring_ready_ = true;
        self_reaped_ = self_reaped;
        if (io_uring_probe* probe = io_uring_get_probe_ring(&ring_)) {
            for (win::DWORD operation = win::PATH_STAT; operation < win::PATH_CALL; ++operation) {
                const std::uint8_t opcode = ring_opcode(operation);
                if (opcode != 0 && io_uring_opcode_supported(probe, opcode)) ring_path_operations_ |= 1u << operation;
            }
            io_uring_free_probe(probe);
        }
        helper_settings_ = settings;
        transfer_capacity_ = params.sq_entries;
        cancel_capacity_ = params.cq_entries - params.sq_entries - max_wakes_in_kernel;
        return 0;
    }

    ~UringPort() override { exit_ring(); }

    // Frees the ring; the port no longer touches it afterwards (everything checks closed()).
    void exit_ring() {
        if (ring_ready_) io_uring_queue_exit(&ring_);
        ring_ready_ = false;
    }

    // The ring's descriptor, for a port reaped by its owner; else -1.
    int ready_descriptor() const { return self_reaped_ && ring_ready_ ? ring_.ring_fd : -1; }

    // Whether transfers wait in the submission queue for the next dequeue.
    bool holds_unsubmitted() const { return unsubmitted_.load(std::memory_order_seq_cst); }

    bool start(Request* request) override {
        bool aborted;
        {
            std::lock_guard lock(submit_mutex_);
            if (closed()) return false;
            // Cancelled between its acceptance and here (a write to the end whose turn came, or
            // a request that CancelIoEx found before the port had it): the kernel never sees it.
            aborted = request->cancel_requested();
            if (!aborted && self_reaped_) {
                // The owner's thread issues and reaps: a transfer issued while others are in
                // the kernel waits for its next dequeue (holds_unsubmitted tells the owner),
                // so that one system call submits everything its turn issued.
                // Only a file transfer in the kernel surely brings a completion soon (a read
                // of a pipe may wait for ever): without one, this goes in now.
                const bool alone = file_transfers_submitted_ == 0;
                enter_locked(request);
                if (!unsubmitted_.load(std::memory_order_relaxed)) return true;
                if (alone || left_waiting_too_long_locked()) {
                    unsubmitted_.store(false, std::memory_order_relaxed);
                    submit_locked();
                    return true;
                }
            } else if (!aborted && read_for_dequeuer_.load(std::memory_order_relaxed) == nullptr && suits_dequeuer(*request)) {
                read_for_dequeuer_.store(request, std::memory_order_seq_cst);
            } else if (!aborted) {
                enter_locked(request);
                if (!unsubmitted_.load(std::memory_order_relaxed)) return true;
                if (left_waiting_too_long_locked()) {
                    unsubmitted_.store(false, std::memory_order_relaxed);
                    submit_locked();
                    return true;
                }
                // A file transfer already in the kernel brings a dequeuer back soon (its
                // completion wakes one, which submits what waits before it looks for more):
                // requests issued meanwhile, a whole burst of them, go in with it then.
                if (file_transfers_submitted_ > 0) return true;
            }
        }
        if (aborted) {
            complete(request, win::ERROR_OPERATION_ABORTED);
            return true;
        }
        if (self_reaped_) return true;
        if (read_for_dequeuer_.load(std::memory_order_seq_cst) != nullptr) {
            wake_dequeuer();
            return true;
        }
        // A dequeuer that is awake submits what is queued before it sleeps. One that sleeps is
        // not woken for it: the request is submitted here, as it is when no one dequeues, and
        // its completion wakes the dequeuer.
        hurried_.store(true, std::memory_order_seq_cst);
        if (!dequeuer_present_.load(std::memory_order_seq_cst) || sleeping_.load(std::memory_order_seq_cst))
            submit_queued();
        return true;
    }

    bool start_path(PathWork* work) override {
        Port* helper = nullptr;
        {
            std::lock_guard lock(submit_mutex_);
            if (closed()) return false;
            if ((ring_path_operations_ & (1u << work->request->operation)) != 0) {
                if (transfers_in_kernel_ < transfer_capacity_ && path_backlog_.empty()) {
                    prepare_path_locked(work);
                    submit_locked();
                } else {
                    path_backlog_.push_back(work);
                }
                return true;
            }
            helper = helper_locked();
            if (helper == nullptr) return false;
            helper->retain();
        }
        bool started = helper->start_path(work);
        helper->release();
        return started;
    }

    void cancel(File* file) override {
        RequestQueue aborted;
        {
            std::lock_guard lock(submit_mutex_);
            file->cancel_epoch.fetch_add(1, std::memory_order_acq_rel);
            backlog_.take_file(file, aborted);
            Request* waiting = read_for_dequeuer_.load(std::memory_order_relaxed);
            if (waiting != nullptr && waiting->file == file) {
                read_for_dequeuer_.store(nullptr, std::memory_order_relaxed);
                aborted.push_front(waiting);
            }
            if (!closed()) {
                file->retain();
                cancel_in_kernel_locked(new Control{Control::Kind::cancel, file});
            }
        }
        while (Request* request = aborted.pop_front()) complete(request, win::ERROR_OPERATION_ABORTED);
    }

    bool cancel_one(File* file, const win::OVERLAPPED* ov) override {
        Request* aborted = nullptr;
        {
            // Held from the marking to the submission of the kernel's cancellation: no request
            // joins the backlog, the dequeuer's slot or the ring meanwhile, so an address found
            // there, or matched by the kernel while the cancellation is submitted, is the
            // marked request's, not that of a new request reusing its memory.
            std::lock_guard lock(submit_mutex_);
            const Request* request = file->mark_cancelled(ov);
            if (request == nullptr) return false;
            if (backlog_.remove(request)) {
                aborted = const_cast<Request*>(request);
            } else if (read_for_dequeuer_.load(std::memory_order_relaxed) == request) {
                read_for_dequeuer_.store(nullptr, std::memory_order_relaxed);
                aborted = const_cast<Request*>(request);
            } else if (!closed()) {
                // In the kernel, or with the dequeuer, which looks at the mark before it enters a
                // continuation again. The kernel stops a transfer waiting for a stream or not yet
                // begun by its worker; one under way ends its current call.
                file->retain();
                cancel_in_kernel_locked(new Control{Control::Kind::cancel, file, request});
            }
        }
        if (aborted != nullptr) complete(aborted, win::ERROR_OPERATION_ABORTED);
        return true;
    }

    win::BOOL dequeue(win::OVERLAPPED_ENTRY* entries, win::ULONG count, win::ULONG* removed,
                      win::DWORD timeout_ms) override {
        if (self_reaped_) return dequeue_owned(entries, count, removed);
        const bool infinite = timeout_ms == win::INFINITE;
        const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
        // Ready entries need no turn at the ring: a second dequeuer takes them at once.
        if (win::ULONG taken = take_ready(entries, count)) return finish_dequeue(removed, taken, win::ERROR_SUCCESS);
        std::unique_lock lock(reap_mutex_, std::defer_lock);
        if (infinite) {
            lock.lock();
        } else if (!lock.try_lock_until(deadline)) {
            win::ULONG taken = take_ready(entries, count);
            return finish_dequeue(removed, taken, win::WAIT_TIMEOUT);
        }
        Presence presence(*this);
        for (;;) {
            if (closed()) return finish_dequeue(removed, 0, win::ERROR_ABANDONED_WAIT_0);
            hurried_.store(false, std::memory_order_seq_cst);
            submit_queued();
            win::ULONG taken = copy_read_for_dequeuer(entries);
            if (taken < count) taken += take_ready(entries + taken, count - taken);
            win::ULONG from_ring = taken < count ? reap(entries + taken, count - taken) : 0;
            if (taken + from_ring > 0) {
                // Entries that came through the ring were waited for in the kernel, which
                // wakes a sleeping dequeuer by itself: polling for the next such completion
                // would spin the processor for as long as the device takes (and the requests
                // their results prompt wait in the ring for that completion's wake-up anyway),
                // so the dequeuer polls only after entries of other kinds.
                delivered_since_sleep_ = taken > 0;
                return finish_dequeue(removed, taken + from_ring, win::ERROR_SUCCESS);
            }
            auto now = Clock::now();
            if (!infinite && now >= deadline) return finish_dequeue(removed, 0, win::WAIT_TIMEOUT);
            if (delivered_since_sleep_) {
                // Polls once after returning entries, then sleeps until it is woken.
                delivered_since_sleep_ = false;
                auto limit = infinite ? Clock::time_point::max() : deadline;
                if (poll_until(std::min(limit, now + stay_awake), limit)) continue;
            }
            // Posters wake the ring only while this is set; look at ready_ once more after
            // setting it, so that an entry queued in between is not slept past.
            sleeping_.store(true, std::memory_order_seq_cst);
            if (!work_waiting()) wait_for_completion(infinite ? std::nullopt : std::optional(deadline));
            sleeping_.store(false, std::memory_order_relaxed);
        }
    }

    void shut_down() override {
        RequestQueue dropped;
        std::vector<Control*> deferred;
        std::deque<PathWork*> dropped_paths;
        Port* helper;
        {
            std::lock_guard lock(submit_mutex_);
            closed_.store(true, std::memory_order_release);
            while (Request* request = backlog_.pop_front()) dropped.push_back(request);
            dropped_paths.swap(path_backlog_);
            helper = helper_;
            helper_ = nullptr;
            if (Request* waiting = read_for_dequeuer_.exchange(nullptr)) dropped.push_back(waiting);
            deferred.swap(deferred_cancels_);
            // Wakes a dequeuer sleeping in the ring, whatever a poster has done.
            prepare_wake_locked();
            submit_locked();
        }
        close_ready();
        while (Request* request = dropped.pop_front()) discard(request);
        for (PathWork* work : dropped_paths) delete work;
        for (Control* control : deferred) drop_cancel(control);
        // Its workers finish the calls they are in; their entries come here and are dropped.
        if (helper != nullptr) {
            helper->shut_down();
            helper->release();
        }

        // Dequeuers leave as soon as they see the port closed; then the completion queue is
        // ours. Cancel what the kernel still runs and wait for every transfer to end, since
        // the kernel writes into the callers' buffers until then.
        std::lock_guard reap_lock(reap_mutex_);
        bool cancelled_all = false;
        for (;;) {
            {
                std::lock_guard lock(submit_mutex_);
                if (transfers_in_kernel_ + cancels_in_kernel_ + wakes_in_kernel_ == 0) break;
                if (!cancelled_all && transfers_in_kernel_ > 0 && cancels_in_kernel_ < cancel_capacity_) {
                    prepare_cancel_locked(new Control{Control::Kind::cancel});
                    submit_locked();
                    cancelled_all = true;
                }
            }
            wait_for_completion(std::nullopt);  // returns at once while completions wait
            reap(nullptr, 0);
        }
        exit_ring();
    }

private:
    // Marks the dequeuer that holds reap_mutex_ as present while it runs dequeue: transfers
    // queued meanwhile are left for it to submit. Leaving, it submits what was queued while
    // it was marked, so that nothing waits for the next dequeuer.
    struct Presence {
        explicit Presence(UringPort& port) : port(port) {
            port.dequeuer_present_.store(true, std::memory_order_seq_cst);
        }
        ~Presence() {
            port.dequeuer_present_.store(false, std::memory_order_seq_cst);
            port.submit_queued();
        }
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
        UringPort& port;
    };

    win::BOOL finish_dequeue(win::ULONG* removed, win::ULONG taken, win::DWORD code) {
        *removed = taken;
        if (taken > 0) return win::TRUE;
        return fail_code(code);
    }

    // Whether anything waits for a dequeuer: ready entries, completions in the ring, a read to
    // copy, or the port's closing.
    bool work_waiting() {
        return ready_count_.load(std::memory_order_seq_cst) != 0 || work_to_hurry();
    }

    // work_waiting, except unhurried entries below the number that wakes a sleeping dequeuer
    // at once: a polling dequeuer leaves them to gather, as a sleeping one would. Taking them
    // one by one as the calling thread queues them would make both threads contend for the
    // ready entries and the records on every operation.
    bool work_to_hurry() {
        return hurried_.load(std::memory_order_seq_cst) || unsubmitted_.load(std::memory_order_seq_cst) ||
               ready_count_.load(std::memory_order_seq_cst) >= unhurried_entries_before_wake ||
               read_for_dequeuer_.load(std::memory_order_seq_cst) != nullptr || io_uring_cq_ready(&ring_) != 0 ||
               closed();
    }

    // Polls for work until `until`; true when some arrived. Waking a sleeping dequeuer whose
    // processor has gone idle costs both threads tens of microseconds, which a caller that
    // awaits each transfer before the next would pay every time (ARCHITECTURE.md has the
    // figures). While unhurried entries keep arriving, the poll
    // goes on (up to `limit`), so that a thread issuing transfers back to back never has to
    // wake the dequeuer; when they stop, it returns true to take them. Between looks it
    // yields, so that a thread waiting for this processor (the event loop's, woken by the
    // entries just returned) is not held up by the polling.
    bool poll_until(Clock::time_point until, Clock::time_point limit) {
        std::size_t seen = ready_count_.load(std::memory_order_relaxed);
        for (;;) {
            if (work_to_hurry()) return true;
            sched_yield();
            auto now = Clock::now();
            if (now < until) continue;
            std::size_t waiting = ready_count_.load(std::memory_order_relaxed);
            if (waiting <= seen || now >= limit) return waiting > 0;
            seen = waiting;
            until = std::min(limit, now + stay_awake);
        }
    }

    // A read beyond the inline limit, of a regular file whose cached data can be read without
    // waiting. The dequeuer copies what the page cache holds itself, which saves the hand-offs
    // of a kernel worker: the worker's completion runs on the submitting thread first, and
    // only then wakes the dequeuer.
    static bool suits_dequeuer(const Request& request) {
        const File& file = *request.file;
        std::uint32_t rest = request.length - request.done;
        return request.op == Request::Op::read && !file.stream() && !file.nowait_read_refused.load(std::memory_order_relaxed) &&
               rest > file.inline_limit() && rest <= dequeuer_copy_limit;
    }

    // Copies the read that waits for the dequeuer, if any, as far as the page cache allows; the
    // rest goes to the ring. Returns the entries stored in `out` (0 or 1).
    win::ULONG copy_read_for_dequeuer(win::OVERLAPPED_ENTRY* out) {
        if (read_for_dequeuer_.load(std::memory_order_seq_cst) == nullptr) return 0;
        Request* request;
        {
            std::lock_guard lock(submit_mutex_);
            request = read_for_dequeuer_.exchange(nullptr, std::memory_order_seq_cst);
        }
        if (request == nullptr) return 0;
        win::DWORD status = win::ERROR_SUCCESS;
        if (request->cancel_requested()) {
            status = win::ERROR_OPERATION_ABORTED;
        } else if (!transfer_without_waiting(*request, &status)) {
            std::lock_guard lock(submit_mutex_);
            if (closed()) {
                discard(request);
                return 0;
            }
            // Cancelled while it was being copied: the rest is not entered.
            if (!request->cancel_requested()) {
                enter_locked(request);
                return 0;
            }
            status = win::ERROR_OPERATION_ABORTED;
        }
        out[0] = finish(request, status);
        return 1;
    }

    // Puts `request` into the ring, or into the backlog while the ring is full. What it puts
    // into the ring waits there for submit_queued.
    void enter_locked(Request* request) {
        TORVANE_ASSERT(submit_mutex_.held_here(), "called without submit_mutex_");
        if (transfers_in_kernel_ < transfer_capacity_ && backlog_.empty()) {
            prepare_transfer_locked(request);
            if (sqpoll_) {
                submit_locked();
            } else if (!unsubmitted_.load(std::memory_order_relaxed)) {
                unsubmitted_since_ = Clock::now();
                unsubmitted_.store(true, std::memory_order_seq_cst);
            }
        } else {
            backlog_.push_back(request);
        }
    }

    // Whether the transfers queued for the dequeuer have waited long enough, or are enough of
    // them, for the issuing thread to submit them itself: on a busy machine the dequeuer,
    // woken, may wait for a processor for milliseconds, and the device would idle meanwhile.
    bool left_waiting_too_long_locked() {
        TORVANE_ASSERT(submit_mutex_.held_here(), "called without submit_mutex_");
        return io_uring_sq_ready(&ring_) >= most_left_waiting || Clock::now() - unsubmitted_since_ >= longest_left_waiting;
    }

    // Hands the transfers queued in the ring to the kernel, all in one system call. While a
    // dequeuer is present only it does this (unless a wake-up or a cancellation goes in first
    // and takes them along): the kernel finishes a buffered read whose data had to come from
    // the device on the thread that submitted it (task work, which interrupts that thread),
    // and that is best the thread that waits for the completion anyway, not the event loop's,
    // which would be interrupted once per read and make one system call per read besides.
    void submit_queued() {
        if (!unsubmitted_.load(std::memory_order_seq_cst)) return;
        std::lock_guard lock(submit_mutex_);
        unsubmitted_.store(false, std::memory_order_relaxed);
        submit_locked();
    }

    void wake_dequeuer() override {
        if (self_reaped_) {
            wake_owner();
            return;
        }
        hurried_.store(true, std::memory_order_seq_cst);
        if (!sleeping_.load(std::memory_order_seq_cst) || wake_in_kernel_.exchange(true)) return;
        std::lock_guard lock(submit_mutex_);
        if (closed()) {
            wake_in_kernel_.store(false);  // shut_down wakes the dequeuers itself
            return;
        }
        prepare_wake_locked();
        submit_locked();
    }

    // One timer in the ring serves every unhurried entry queued while it runs: the thread that
    // queues them makes one cheap submission per millisecond instead of a wake-up each.
    void wake_dequeuer_soon() override {
        if (self_reaped_) {
            wake_owner();
            return;
        }
        if (!sleeping_.load(std::memory_order_seq_cst)) return;
        if (ready_count_.load(std::memory_order_relaxed) >= unhurried_entries_before_wake) {
            wake_dequeuer();
            return;
        }
        if (timer_in_kernel_.exchange(true)) return;
        std::lock_guard lock(submit_mutex_);
        if (closed()) {
            timer_in_kernel_.store(false);  // shut_down wakes the dequeuers itself
            return;
        }
        io_uring_sqe* sqe = get_sqe_locked();
        io_uring_prep_timeout(sqe, &unhurried_delay_, 0, 0);
        set_user_data(sqe, control_data(&timer_));
        ++wakes_in_kernel_;
        submit_locked();
    }

    // Makes the ring's descriptor readable for ready entries: one wake-up in the ring at a
    // time; the dequeue that reaps it takes the ready entries after it (dequeue_owned).
    void wake_owner() {
        if (wake_in_kernel_.exchange(true)) return;
        std::lock_guard lock(submit_mutex_);
        if (closed()) {
            wake_in_kernel_.store(false);
            return;
        }
        prepare_wake_locked();
        submit_locked();
    }

    // dequeue of a port reaped by its owner: never waits.
    win::BOOL dequeue_owned(win::OVERLAPPED_ENTRY* entries, win::ULONG count, win::ULONG* removed) {
        std::unique_lock lock(reap_mutex_, std::try_to_lock);
        // Another thread reaps (a close waiting for its transfers): the descriptor stays
        // readable for what it leaves.
        if (!lock.owns_lock()) return finish_dequeue(removed, take_ready(entries, count), win::WAIT_TIMEOUT);
        if (closed()) return finish_dequeue(removed, 0, win::ERROR_ABANDONED_WAIT_0);
        submit_queued();
        win::ULONG taken = take_ready(entries, count);
        if (taken < count) taken += reap(entries + taken, count - taken);
        // Entries queued before the wake-up just reaped was let go of brought no other one.
        if (taken < count) taken += take_ready(entries + taken, count - taken);
        return finish_dequeue(removed, taken, win::WAIT_TIMEOUT);
    }

    io_uring_sqe* get_sqe_locked() {
        TORVANE_ASSERT(submit_mutex_.held_here(), "called without submit_mutex_");
        for (;;) {
            if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) return sqe;
            // Only a polling kernel thread that lags behind leaves the ring full.
            submit_locked();
            io_uring_sqring_wait(&ring_);
        }
    }

    void prepare_transfer_locked(Request* request) {
        io_uring_sqe* sqe = get_sqe_locked();
        if (request->is_flush()) {
            // The kernel runs a flush in its own workers: it always waits for the device.
            const unsigned flags = request->op == Request::Op::data_sync ? IORING_FSYNC_DATASYNC : 0;
            io_uring_prep_fsync(sqe, request->file->fd(), flags);
            set_user_data(sqe, reinterpret_cast<std::uintptr_t>(request));
            ++transfers_in_kernel_;
            // Counted as its completion will be: a flush's completion too brings a dequeuer.
            if (!request->file->stream()) ++file_transfers_queued_;
            return;
        }
        auto offset = static_cast<std::uint64_t>(next_offset(*request));
        std::uint32_t count = next_count(*request);
        const std::uint32_t inline_limit = request->file->inline_limit();
        // The kernel tries a submission on the submitting thread first and, for data the page
        // cache holds, copies it all right there. Beyond the inline limit that thread must not
        // do the copying, so such transfers go straight to the kernel's own workers.
        bool to_workers = count > inline_limit;
        // Except on a stream. A kernel worker tries a stream's transfer without blocking and,
        // when the other end is not ready, arms a poll for it; a cancellation that comes while
        // the worker is between the two finds the transfer running, and the poll armed after
        // it is never cancelled: the transfer then waits for ever. Submitted here, the poll is
        // armed within the submission, where a cancellation always finds it; each submission
        // asks for at most the inline limit, which bounds what the first try copies here (a
        // read of a stream ends with what one call returned anyway, and a write goes on).
        if (to_workers && request->file->stream() && inline_limit > 0) {
            count = inline_limit;
            to_workers = false;
        }
        if (request->is_write()) {
            io_uring_prep_write(sqe, request->file->fd(), request->buffer + request->done, count, offset);
            if (request->at_end()) sqe->rw_flags = RWF_APPEND;
        } else {
            io_uring_prep_read(sqe, request->file->fd(), request->buffer + request->done, count, offset);
        }
        if (to_workers) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
        set_user_data(sqe, reinterpret_cast<std::uintptr_t>(request));
        ++transfers_in_kernel_;
        if (!request->file->stream()) ++file_transfers_queued_;
    }

    // Path requests count as transfers in the ring: each is one submission and one completion.
    void prepare_path_locked(PathWork* work) {
        io_uring_sqe* sqe = get_sqe_locked();
        const win::PATH_REQUEST& request = *work->request;
        switch (request.operation) {
            case win::PATH_STAT:
                io_uring_prep_statx(sqe, request.dir_fd, statx_path(request), statx_flags(request), statx_mask,
                                    &work->status);
                break;
            case win::PATH_RENAME:
                io_uring_prep_renameat(sqe, request.dir_fd, request.path, request.dir_fd2, request.path2, 0);
                break;
            case win::PATH_UNLINK: io_uring_prep_unlinkat(sqe, request.dir_fd, request.path, 0); break;
            case win::PATH_RMDIR: io_uring_prep_unlinkat(sqe, request.dir_fd, request.path, AT_REMOVEDIR); break;
            case win::PATH_MKDIR: io_uring_prep_mkdirat(sqe, request.dir_fd, request.path, request.mode); break;
            case win::PATH_LINK:
                io_uring_prep_linkat(sqe, request.dir_fd, request.path, request.dir_fd2, request.path2,
                                     link_flags(request));
                break;
            default: io_uring_prep_symlinkat(sqe, request.path, request.dir_fd2, request.path2); break;
        }
        set_user_data(sqe, reinterpret_cast<std::uintptr_t>(work) | path_bit);
        ++transfers_in_kernel_;
    }

    // The pool port that runs the path requests the ring cannot; made on first use. Null when
    // it cannot be made (no thread).
    Port* helper_locked() {
        TORVANE_ASSERT(submit_mutex_.held_here(), "called without submit_mutex_");
        if (helper_ == nullptr) {
            int error = 0;
            helper_ = create_pool_port(helper_settings_, &error);
        }
        return helper_;
    }

    // Submits the cancellation `control` (taken over), or keeps it for later while the
    // completion queue has no room for its completion.
    void cancel_in_kernel_locked(Control* control) {
        TORVANE_ASSERT(submit_mutex_.held_here(), "called without submit_mutex_");
        if (cancels_in_kernel_ < cancel_capacity_) {
            prepare_cancel_locked(control);
            submit_locked();
        } else {
            deferred_cancels_.push_back(control);
        }
    }

    // Cancels in the kernel the transfers `control` names: one request (by its user_data),
    // every transfer of one file, or every transfer of the ring.
    void prepare_cancel_locked(Control* control) {
        io_uring_sqe* sqe = get_sqe_locked();
        if (control->request != nullptr)
            io_uring_prep_cancel64(sqe, reinterpret_cast<std::uintptr_t>(control->request), 0);
        else if (control->file != nullptr)
            io_uring_prep_cancel_fd(sqe, control->file->fd(), IORING_ASYNC_CANCEL_ALL);
        else
            io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
        set_user_data(sqe, control_data(control));
        ++cancels_in_kernel_;
    }

    static void drop_cancel(Control* control) {
        if (control->file != nullptr) control->file->release();
        delete control;
    }

    void prepare_wake_locked() {
        io_uring_sqe* sqe = get_sqe_locked();
        io_uring_prep_nop(sqe);
        set_user_data(sqe, control_data(&wake_));
        ++wakes_in_kernel_;
    }

    // Submits every entry of the submission queue, whoever queued it.
    void submit_locked() {
        TORVANE_ASSERT(submit_mutex_.held_here(), "called without submit_mutex_");
        file_transfers_submitted_ += file_transfers_queued_;
        file_transfers_queued_ = 0;
        if (sqpoll_) {
            // The kernel thread takes the entries; this only wakes it when it sleeps.
            int result = io_uring_submit(&ring_);
            if (result < 0 && result != -EBUSY && result != -EAGAIN) fail_fatally(result);
            return;
        }
        while (io_uring_sq_ready(&ring_) > 0) {
            int result = io_uring_submit(&ring_);
            if (result >= 0 || result == -EINTR) continue;
            // Short of kernel memory for the moment: the entries stay in the ring; retry.
            if (result == -EAGAIN || result == -EBUSY || result == -ENOMEM) {
                usleep(100);
                continue;
            }
            fail_fatally(result);
        }
    }

    [[noreturn]] static void fail_fatally(int result) {
        std::fprintf(stderr, "torvane: io_uring submission failed: %s\n", std::strerror(-result));
        std::abort();
    }

    // Waits until a completion arrives or `deadline` passes (none: no limit). What is left is
    // measured here, as the wait begins: a dequeuer that lost its processor past the deadline
    // (while it polled, on a busy machine) only looks, rather than sleeping with no limit
    // through the wake-up its caller asked for.
    void wait_for_completion(std::optional<Clock::time_point> deadline) {
        __kernel_timespec ts{};
        io_uring_getevents_arg arg{};
        arg.sigmask_sz = _NSIG / 8;
        if (deadline) {
            const std::int64_t timeout_ns =
                std::max<std::int64_t>(0, std::chrono::nanoseconds(*deadline - Clock::now()).count());
            ts.tv_sec = timeout_ns / 1000000000;
            ts.tv_nsec = timeout_ns % 1000000000;
            arg.ts = reinterpret_cast<std::uintptr_t>(&ts);
        }
        int result = io_uring_enter2(ring_.ring_fd, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                     reinterpret_cast<sigset_t*>(&arg), sizeof(arg));
        if (result < 0 && result != -EINTR && result != -ETIME && result != -EAGAIN && result != -EBUSY)
            fail_fatally(result);
    }

    // Reads every completion the ring holds. Finished transfers go to `out` while there is
    // room, then to the ready entries; continuations and the backlog go back to the kernel.
    // Returns how many entries went to `out`. Called with reap_mutex_ held.
    win::ULONG reap(win::OVERLAPPED_ENTRY* out, win::ULONG room) {
        win::ULONG stored = 0;
        auto hand_out = [&](const win::OVERLAPPED_ENTRY& entry) {
            if (stored < room)
                out[stored++] = entry;
            else
                queue_entry(entry);
        };
        auto deliver = [&](Request* request, win::DWORD status) { hand_out(finish(request, status)); };
        io_uring_cqe* cqes[128];
        for (;;) {
            unsigned n = io_uring_peek_batch_cqe(&ring_, cqes, 128);
            if (n == 0) return stored;
            struct Completion {
                std::uint64_t data;
                int result;
            } completions[128];
            for (unsigned i = 0; i < n; ++i) completions[i] = {user_data(cqes[i]), cqes[i]->res};
            io_uring_cq_advance(&ring_, n);

            Returned returned;
            RequestQueue again;  // continuations and undone cancellations
            std::deque<PathWork*> paths_again;
            for (unsigned i = 0; i < n; ++i) {
                if (completions[i].data & path_bit) {
                    ++returned.transfers;
                    auto* work = reinterpret_cast<PathWork*>(completions[i].data & ~path_bit);
                    const int result = completions[i].result;
                    if (closed()) {
                        delete work;
                    } else if (result == -ECANCELED) {
                        // Nobody cancels path requests: the kernel did (its thread exited).
                        paths_again.push_back(work);
                    } else {
                        if (result == 0 && work->request->operation == win::PATH_STAT)
                            store_status(work->status, work->request->stat);
                        hand_out(path_entry(*work, result < 0 ? -result : 0));
                        delete work;
                    }
                    continue;
                }
                if (completions[i].data & control_bit) {
                    auto* control = reinterpret_cast<Control*>(completions[i].data & ~control_bit);
                    if (control->kind == Control::Kind::wake) {
                        ++returned.wakes;
                        wake_in_kernel_.store(false);
                    } else if (control->kind == Control::Kind::timer) {
                        ++returned.wakes;
                        timer_in_kernel_.store(false);
                    } else {
                        ++returned.cancels;
                        drop_cancel(control);
                    }
                    continue;
                }
                ++returned.transfers;
                auto* request = reinterpret_cast<Request*>(completions[i].data);
                if (!request->file->stream()) ++returned.file_transfers;
                int result = completions[i].result;
                win::DWORD status;
                if (closed()) {
                    discard(request);
                } else if (result == -ECANCELED && !request->cancel_requested() &&
                           request->resubmissions < max_resubmissions) {
                    ++request->resubmissions;
                    again.push_back(request);
                } else if (advance(*request, result, &status)) {
                    deliver(request, status);
                } else {
                    again.push_back(request);
                }
            }
            RequestQueue aborted = refill(returned, again, paths_again);
            while (Request* request = aborted.pop_front()) deliver(request, win::ERROR_OPERATION_ABORTED);
        }
    }

    // Slots of submissions whose completions were read.
    struct Returned {
        unsigned transfers = 0, file_transfers = 0, cancels = 0, wakes = 0;
    };

    // Returns the slots of finished submissions and fills them again: continuations first,
    // then the backlog, then deferred cancellations. A continuation whose file was cancelled
    // since it started is not entered again: it comes back, to end as aborted.
    RequestQueue refill(const Returned& returned, RequestQueue& again, std::deque<PathWork*>& paths_again) {
        RequestQueue aborted;
        std::lock_guard lock(submit_mutex_);
        transfers_in_kernel_ -= returned.transfers;
        file_transfers_submitted_ -= returned.file_transfers;
        cancels_in_kernel_ -= returned.cancels;
        wakes_in_kernel_ -= returned.wakes;
        if (closed()) {
            while (Request* request = again.pop_front()) discard(request);
            for (PathWork* work : paths_again) delete work;
            return aborted;
        }
        path_backlog_.insert(path_backlog_.begin(), paths_again.begin(), paths_again.end());
        RequestQueue first;  // ahead of the backlog, in their order
        while (Request* request = again.pop_front()) {
            if (request->cancel_requested())
                aborted.push_back(request);
            else if (transfers_in_kernel_ < transfer_capacity_)
                prepare_transfer_locked(request);
            else
                first.push_back(request);
        }
        if (!first.empty()) {
            while (Request* request = backlog_.pop_front()) first.push_back(request);
            backlog_ = first;
        }
        while (transfers_in_kernel_ < transfer_capacity_ && !backlog_.empty())
            prepare_transfer_locked(backlog_.pop_front());
        while (transfers_in_kernel_ < transfer_capacity_ && !path_backlog_.empty()) {
            prepare_path_locked(path_backlog_.front());
            path_backlog_.pop_front();
        }
        while (cancels_in_kernel_ < cancel_capacity_ && !deferred_cancels_.empty()) {
            Control* control = deferred_cancels_.back();
            deferred_cancels_.pop_back();
            // A request's cancellation submitted this late must not reach a new request that
            // reuses the address of one that has ended: it goes only while a cancelled request
            // of its file sits at that address.
            if (control->request != nullptr && !control->file->cancelled_request_listed(control->request))
                drop_cancel(control);
            else
                prepare_cancel_locked(control);
        }
        submit_locked();
        return aborted;
    }

    io_uring ring_{};
    bool ring_ready_ = false;
    bool self_reaped_ = false;
    bool sqpoll_ = false;
    unsigned transfer_capacity_ = 0;
    unsigned cancel_capacity_ = 0;

    CheckedMutex submit_mutex_;
    unsigned transfers_in_kernel_ = 0;  // submitted or queued for submission
    // Transfers of files that are not streams (they end in bounded time, unlike a read of a
    // pipe), queued for submission and submitted.
    unsigned file_transfers_queued_ = 0;
    unsigned file_transfers_submitted_ = 0;
    unsigned cancels_in_kernel_ = 0;
    unsigned wakes_in_kernel_ = 0;  // a poster's, the timer and shut_down's at most
    RequestQueue backlog_;
    std::deque<PathWork*> path_backlog_;
    std::vector<Control*> deferred_cancels_;  // cancellations waiting for room
    std::uint32_t ring_path_operations_ = 0;  // bit PATH_*: the ring runs it
    ProviderSettings helper_settings_;
    Port* helper_ = nullptr;  // one reference
    // A read that the dequeuer copies itself, waiting for it. Changed under submit_mutex_;
    // read without it only to learn whether one waits.
    std::atomic<Request*> read_for_dequeuer_{nullptr};
    // Transfers wait in the submission queue for submit_queued, since `unsubmitted_since_`.
    // Set and cleared under submit_mutex_.
    std::atomic<bool> unsubmitted_{false};
    Clock::time_point unsubmitted_since_{};
    // A dequeuer runs dequeue (Presence).
    std::atomic<bool> dequeuer_present_{false};

    std::timed_mutex reap_mutex_;
    bool delivered_since_sleep_ = false;  // under reap_mutex_
    // Set by every wake_dequeuer, whether or not a dequeuer sleeps; a polling dequeuer reads it.
    std::atomic<bool> hurried_{false};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> wake_in_kernel_{false};
    Control wake_{Control::Kind::wake};
    std::atomic<bool> timer_in_kernel_{false};
    Control timer_{Control::Kind::timer};
    __kernel_timespec unhurried_delay_{0, unhurried_delay_ns};
};

// Asks the kernel for everything the io_uring port uses: a ring with a sized completion
// queue, timed waits, cancellation by descriptor and the opcodes of transfers and flushes.
bool probe_io_uring() {
    io_uring ring;
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = 8;
    if (io_uring_queue_init_params(4, &ring, &params) != 0) return false;
    bool usable = (params.features & IORING_FEAT_EXT_ARG) != 0 && (params.features & IORING_FEAT_NODROP) != 0;
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
        for (int op : {IORING_OP_NOP, IORING_OP_READ, IORING_OP_WRITE, IORING_OP_ASYNC_CANCEL, IORING_OP_TIMEOUT,
                       IORING_OP_FSYNC})
            usable = usable && io_uring_opcode_supported(probe, op);
        io_uring_free_probe(probe);
    } else {
        usable = false;
    }
    if (usable) {
        // Kernels that do not know cancellation by descriptor refuse the flags with EINVAL.
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_cancel_fd(sqe, ring.ring_fd, IORING_ASYNC_CANCEL_ALL);
        io_uring_cqe* cqe = nullptr;
        usable = io_uring_submit(&ring) == 1 && io_uring_wait_cqe(&ring, &cqe) == 0 && (cqe->res >= 0 || cqe->res == -ENOENT);
        if (cqe != nullptr) io_uring_cqe_seen(&ring, cqe);
    }
    io_uring_queue_exit(&ring);
    return usable;
}

}  // namespace

bool io_uring_usable() {
    static const bool usable = probe_io_uring();
    return usable;
}

Port* create_uring_port(const ProviderSettings& settings, int* error, bool self_reaped) {
    if (!io_uring_usable()) {
        *error = -ENOSYS;
        return nullptr;
    }
    auto* port = new UringPort;
    int result = port->init(settings, self_reaped);
    if (result < 0) {
        *error = result;
        port->release();
        return nullptr;
    }
    return port;
}

int self_reaped_descriptor(Port* port) {
    if (port->provider() != Provider::io_uring) return -1;
    return static_cast<UringPort*>(port)->ready_descriptor();
}

bool holds_unsubmitted(Port* port) {
    return port->provider() == Provider::io_uring && static_cast<UringPort*>(port)->holds_unsubmitted();
}

}  // namespace torvane::platform
