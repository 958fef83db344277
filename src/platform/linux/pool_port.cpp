// src/platform/linux/pool_port.cpp: the thread-pool provider: a port whose transfers run in
// its own worker threads with blocking pread/pwrite, and whose path requests run there too.
// The io_uring port hands it the path requests its ring has no call for.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/errors.h"
#include "platform/linux/interrupt.h"
#include "platform/linux/ports.h"
#include "platform/linux/transfer.h"

namespace torvane::platform {
namespace {

// The steady clock of core/monotonic_clock.h, as std::chrono time points for timed waits;
// the platform floor sits below core/ and cannot include it.
using Clock = std::chrono::steady_clock;

// A worker thread, and the stream transfer it runs, if any: a call on a stream may wait for
// ever, so cancel and shut_down interrupt it (interrupt.h). A regular file's calls always end
// on their own; its transfers skip all of this.
struct Worker {
    std::thread thread;
    WorkerInterrupt interrupt;
    const Request* stream_request = nullptr;  // the stream transfer running
};

// Locking: work_mutex_ guards queue_, paths_ and stopping_; workers sleep on work_cv_. A file's
// list of requests (File::track), a leaf, may be taken under it.
// ready_mutex_ (the base's) guards the ready entries and waiters_; dequeuers sleep on
// ready_cv_. interrupt_mutex_ guards each worker's stream_request and interrupt; it is taken
// after work_mutex_ is released, never while any other lock is held.
class PoolPort final : public Port {
public:
    PoolPort() : Port(Provider::thread_pool) {}

    // Starts the workers; a negative errno when the system refuses a thread (the port must
    // then be shut down).
    int start_workers(std::uint32_t count) {
        try {
            workers_.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                workers_.push_back(std::make_unique<Worker>());
                workers_.back()->thread = std::thread([this, worker = workers_.back().get()] { work(*worker); });
            }
        } catch (const std::system_error& e) {
            return -e.code().value();
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
        return 0;
    }

    bool start(Request* request) override {
        {
            std::lock_guard lock(work_mutex_);
            if (stopping_) return false;
            queue_.push_back(request);
        }
        work_cv_.notify_one();
        return true;
    }

    bool start_path(PathWork* work) override {
        {
            std::lock_guard lock(work_mutex_);
            if (stopping_) return false;
            paths_.push_back(work);
        }
        work_cv_.notify_one();
        return true;
    }

    void cancel(File* file) override {
        RequestQueue aborted;
        {
            std::lock_guard lock(work_mutex_);
            file->cancel_epoch.fetch_add(1, std::memory_order_acq_rel);
            queue_.take_file(file, aborted);
        }
        interrupt_cancelled_streams();
        while (Request* request = aborted.pop_front()) complete(request, win::ERROR_OPERATION_ABORTED);
    }

    bool cancel_one(File* file, const win::OVERLAPPED* ov) override {
        Request* aborted = nullptr;
        {
            // No request joins the queue while work_mutex_ is held, so an address found there
            // is the marked request's, not that of a new request reusing its memory.
            std::lock_guard lock(work_mutex_);
            const Request* request = file->mark_cancelled(ov);
            if (request == nullptr) return false;
            if (queue_.remove(request)) aborted = const_cast<Request*>(request);
        }
        // Running: a regular file's transfer stops before its next system call; a stream's is
        // interrupted in the call it waits in.
        if (aborted == nullptr)
            interrupt_cancelled_streams();
        else
            complete(aborted, win::ERROR_OPERATION_ABORTED);
        return true;
    }

    win::BOOL dequeue(win::OVERLAPPED_ENTRY* entries, win::ULONG count, win::ULONG* removed,
                      win::DWORD timeout_ms) override {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock lock(ready_mutex_);
        ++waiters_;
        auto has_news = [this] { return ready_head_ < ready_.size() || closed_.load(std::memory_order_relaxed); };
        if (timeout_ms == win::INFINITE)
            ready_cv_.wait(lock, has_news);
        else
            ready_cv_.wait_until(lock, deadline, has_news);
        win::ULONG taken = take_ready_locked(lock, entries, count);
        bool closed = closed_.load(std::memory_order_relaxed);
        if (--waiters_ == 0 && closed) ready_cv_.notify_all();  // shut_down waits for the last one
        *removed = taken;
        if (taken > 0) return win::TRUE;
        return fail_code(closed ? win::ERROR_ABANDONED_WAIT_0 : win::WAIT_TIMEOUT);
    }

    void shut_down() override {
        RequestQueue dropped;
        std::deque<PathWork*> dropped_paths;
        {
            std::lock_guard lock(work_mutex_);
            stopping_ = true;
            while (Request* request = queue_.pop_front()) dropped.push_back(request);
            dropped_paths.swap(paths_);
        }
        work_cv_.notify_all();
        {
            std::unique_lock lock(ready_mutex_);
            closed_.store(true, std::memory_order_release);
            ready_cv_.notify_all();
            ready_cv_.wait(lock, [this] { return waiters_ == 0; });
        }
        while (Request* request = dropped.pop_front()) discard(request);
        for (PathWork* work : dropped_paths) delete work;
        // Transfers still running stop at their next system call, now that closed_ is set,
        // and a call waiting on a stream is interrupted; their entries are dropped.
        interrupt_cancelled_streams();
        for (auto& worker : workers_)
            if (worker->thread.joinable()) worker->thread.join();
        close_ready();
    }

private:
    void wake_dequeuer() override { ready_cv_.notify_one(); }

    void work(Worker& self) {
        self.interrupt.attach_current_thread();
        for (;;) {
            Request* request = nullptr;
            PathWork* path = nullptr;
            {
                std::unique_lock lock(work_mutex_);
                work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || !paths_.empty(); });
                if (stopping_) return;
                if (!queue_.empty()) {
                    request = queue_.pop_front();
                } else {
                    path = paths_.front();
                    paths_.pop_front();
                }
            }
            if (request != nullptr)
                complete(request, run(self, *request));
            else
                complete_path(path, run_path_request(*path->request));
        }
    }

    // Runs `request` to its end. A stream transfer is published first: a cancel or shut_down
    // that comes before that is seen by transfer_to_end's first look, and one that comes after
    // finds it and interrupts the worker.
    win::DWORD run(Worker& self, Request& request) {
        if (!request.file->stream()) return transfer_to_end(request, &closed_);
        {
            std::lock_guard lock(interrupt_mutex_);
            self.stream_request = &request;
        }
        win::DWORD status = transfer_to_end(request, &closed_);
        std::lock_guard lock(interrupt_mutex_);
        self.stream_request = nullptr;
        self.interrupt.stop();
        return status;
    }

    // Interrupts the workers whose stream transfer counts as cancelled (CancelIoEx of its file
    // or of itself, or the port closing). Each such request is alive while its worker has it
    // published, so it is asked, not compared by address.
    void interrupt_cancelled_streams() {
        std::lock_guard lock(interrupt_mutex_);
        for (auto& worker : workers_) {
            const Request* request = worker->stream_request;
            if (request != nullptr && (closed() || request->cancel_requested())) worker->interrupt.start();
        }
    }

    std::mutex work_mutex_;
    std::condition_variable work_cv_;
    RequestQueue queue_;
    std::deque<PathWork*> paths_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;  // filled before any transfer starts
    std::mutex interrupt_mutex_;

    std::condition_variable ready_cv_;
    std::uint32_t waiters_ = 0;
};

}  // namespace

Port* create_pool_port(const ProviderSettings& settings, int* error) {
    std::uint32_t workers = settings.io_worker_count != 0 ? settings.io_worker_count : automatic_worker_count();
    auto* port = new PoolPort;
    if (int result = port->start_workers(workers); result < 0) {
        *error = result;
        port->shut_down();
        port->release();
        return nullptr;
    }
    return port;
}

}  // namespace torvane::platform
