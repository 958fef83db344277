// src/engine/iocp_manager.h: the process-wide completion engine: two completion ports, one
// worker thread per port, the registry of open files and the registry of loop dispatchers.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/handle_key.h"
#include "core/retire_list.h"
#include "dispatch/cooperative_budget.h"
#include "dispatch/loop_dispatcher.h"
#include "engine/session.h"
#include "platform/debug_assert.h"
#include "platform/win32.h"
#include "pyglue/gil_release.h"

namespace torvane {

class IOCPManager;
struct OverlappedOp;
struct ThreadPort;
struct PathCall;
struct TakenRange;
enum class OpKind : std::uint8_t;

// What the engine keeps per event loop: the dispatcher that delivers completions to it, and
// the budget of operations it may settle on the spot per turn. Shared by the registry and by
// every session of the loop (and through the sessions, by their records in flight): a loop
// that has closed leaves the registry, and its services go with its last file. Destroyed with
// the interpreter lock held (they hold Python references).
struct LoopServices {
    LoopServices() = default;
    LoopServices(const LoopServices&) = delete;
    LoopServices& operator=(const LoopServices&) = delete;
    ~LoopServices() {
        detach_reader();
        if (may_release_references()) Py_XDECREF(future_arguments);
    }

    std::unique_ptr<LoopDispatcher> dispatcher;
    std::unique_ptr<CooperativeBudget> budget;
    // {"loop": loop}, for making asyncio's C futures of the loop directly (make_future); null
    // when asyncio has no C future.
    PyObject* future_arguments = nullptr;

    // The completion port of the loop's thread when the loop's files complete there and the
    // loop's reader callback reaps it (IOCPManager::reap_own_port); null when they complete on
    // the engine's ports through its workers and the dispatcher. Set once, when the services
    // are made.
    std::shared_ptr<ThreadPort> own_port;
    PyObject* reading_loop = nullptr;     // strong: the loop whose reader watches the port
    // Bound `reading_loop.call_soon` and the callback it is given to reap the port once more
    // at the end of a turn that left transfers waiting for submission (submit_at_turn_end);
    // `reap_posted` while that callback is posted and has not run.
    PyObject* call_soon = nullptr;
    PyObject* reap_callback = nullptr;
    bool reap_posted = false;
    const IOCPManager* engine = nullptr;  // the engine that made the port (a fork child's is another)

    // Takes the loop's reader off the port, unless the loop has closed (its selector with
    // it) or the port is gone. Interpreter lock held.
    void detach_reader();
};

// The completion port of one thread that runs event loops: the files of every loop the thread
// runs complete there, and the reader callback of whichever of its loops is running reaps it,
// settling that loop's results in its turn and handing the others' to their dispatchers. The
// engine makes it on the thread's first loop and closes it when it stops. Its fields are
// read and changed with the interpreter lock held.
struct ThreadPort {
    ThreadPort() = default;
    ThreadPort(const ThreadPort&) = delete;
    ThreadPort& operator=(const ThreadPort&) = delete;

    win::HANDLE port = nullptr;  // null once the engine has closed it
    int descriptor = -1;         // polls readable while entries may wait
    // Records completed from the port wait out their grace period here.
    RetireList<OverlappedOp> retired;
};

// Locking: `sessions_lock` (shared for lookups, exclusive for changes) guards `sessions`;
// `dispatchers_mutex` guards `dispatchers` and may be held while a dispatcher's own mutex is
// taken, never the reverse. Neither is held while waiting for the interpreter lock, calling
// into Python, sleeping or closing handles. `running` and `interrupted` are lock-free flags.
//
// One engine per process. A child made by fork() never uses its parent's: the worker threads
// it names do not exist in the child, and its rings are shared with the parent. The child
// leaves it untouched (not stopped, not freed) and makes an engine of its own on first use,
// which starts with the child's first open when the parent's was running; until then its
// files inherited from the parent are simply not open.
class IOCPManager {
public:
    // The engine of this process, made on first use; never destroyed (worker threads that
    // outlive the interpreter may still reach it while the process exits).
    static IOCPManager& instance();

    // Called after every successful start, on the starting thread with the interpreter lock:
    // what the module sets up once the engine runs (the console handler, the exit hook). A
    // fork child's engine starts on the child's first open, and runs it again there.
    static void set_start_hook(void (*hook)());

    // Creates both ports and starts both workers; returns at once when already running.
    // Throws std::runtime_error when a port cannot be created and std::system_error when a
    // thread cannot be started, in both cases leaving the engine stopped with nothing open,
    // to be started again by the next open (require_running).
    void start();

    // Cancels and closes every open file, wakes and joins both workers (the interpreter lock,
    // which the caller holds, is released around the joins), closes the ports, hands the
    // results still queued to their loops and destroys the dispatchers. Does nothing when the
    // engine is not running.
    void stop();

    bool running() const { return running_.load(std::memory_order_acquire); }

    // Whether an open file has an operation issued and not yet over.
    bool has_operations_in_flight() const;

    // Set by the console control handler on the first interrupt; never cleared.
    std::atomic<bool> interrupted{false};

    // The dispatcher and budget of `loop`, created on the loop's first file. A loop's first
    // file also lets go of the loops that have closed since, so a process that runs loop after
    // loop (asyncio.run() in a test suite) keeps only the ones alive. Interpreter lock held.
    // Throws when the loop lacks call_soon_threadsafe or call_soon.
    std::shared_ptr<LoopServices> get_dispatcher(PyObject* loop);

    // ---- Sessions ------------------------------------------------------------------------

    // Called before a file is opened (so that a refused open creates, truncates and takes
    // nothing) and before a path request: starts the engine of a fork child on its first use,
    // or one whose last start failed, and throws std::runtime_error when the engine is not
    // running (after cleanup(), or when it failed to start again). Interpreter lock held.
    void require_running();

    // Registers an open file and binds its handle to a port. `loop` is a reference handed over
    // to the session; `create_future` is borrowed. Raises (throws) when the engine is not
    // running or the handle cannot be bound; the handle then stays the caller's to close. The
    // binding's failure and every later one of the file are raised in `errors`' style.
    std::uint64_t associate(win::HANDLE handle, PyObject* loop, PyObject* create_future, bool append,
                            const HandleKey& key, bool close_handle_on_close,
                            ErrorStyle errors = ErrorStyle::windows);
    std::shared_ptr<Session> find_session(std::uint64_t id) const;
    void remove_session(std::uint64_t id);

    // Cancels and closes every open file, waiting up to 500 ms for each; empties the registry.
    // Any thread. Runs with the interpreter lock, which it takes for a caller without it, and
    // releases it around each sleep; with nothing registered it returns at once without
    // touching the interpreter.
    void cancel_all();

    // For a process that a signal is about to end: marks the engine interrupted, cancels and
    // closes every open file without waiting for the cancelled operations, and returns still
    // holding the interpreter lock, which it takes for a caller without it and never releases,
    // so that no Python code sees any of it before the end. The registry and its Python
    // references are left alone. The caller must end the process straight after. Any thread;
    // with nothing registered it returns at once, changing nothing.
    void close_all_before_the_end();

    // Closes one file: cancel, bounded wait, close the handle, unregister. Returns a future
    // resolved with None (new reference), or null with a Python error set.
    PyObject* close_session(std::uint64_t id);

    // Takes every entry waiting on a thread's `port` and processes it. The results of the loop
    // whose reader callback runs (`running`, its dispatcher) are settled right there, in its
    // turn; every other loop's go through its dispatcher, as do all of them when `running` is
    // null (a close or a cancellation waiting for its transfers, cleanup on any thread).
    // Interpreter lock held.
    void reap_own_port(ThreadPort& port, const LoopDispatcher* running);
    // Called after a transfer of `services`' loop went pending on its thread's port: when it
    // waits in the ring for the port's next reap, makes sure that reap comes at the end of
    // this turn of the loop at the latest, whatever else the turn issues (one submission for
    // them all). Interpreter lock held, on the loop's thread.
    static void submit_at_turn_end(LoopServices& services);
    // reap_own_port(..., nullptr) for the port of `session`'s loop, when it has one.
    void reap_own_port_of(const Session& session);

    // The engine of this process, or null when none has been made (in a fork child, before
    // its first use). Never makes one.
    static const IOCPManager* existing();

    // Called by every file operation before it starts, with the interpreter lock. While a
    // worker wants the lock for a stretch of work, hands the lock over and takes it back once
    // the worker is done (or after 2 ms): a busy loop lets go of the lock only for moments,
    // too short for a waiting worker to take it (ARCHITECTURE.md has the measurements).
    void let_waiting_workers_run();

    // ---- Issuing records (the operations in ops/ build on these) ----------------------------

    // Issues a prepared read or write record and settles what is known at once.
    // A transfer refused, or one that fails after moving part of its range, gives back what it
    // did not move (TakenRange).
    PyObject* issue(const std::shared_ptr<Session>& session, OverlappedOp* record, PyObject* future);
    // Makes a record with a buffer of its own for `range` (a write copies the bytes from
    // `source` first) and issues it. Returns `future`.
    PyObject* issue_with_buffer(const std::shared_ptr<Session>& session, PyObject* future, OpKind kind,
                                const TakenRange& range, const void* source);
    // Issues a write of `range` from the bytes object `data` itself (new_bytes_write_op): no
    // copy. Returns `future`.
    PyObject* issue_write_of_bytes(const std::shared_ptr<Session>& session, PyObject* future, const TakenRange& range,
                                   PyObject* data);
    // Issues the record of a path request (new_path_op, its dispatcher set) on the engine's
    // port and returns `future`, which the completion resolves with PathCall::result_value or
    // fails with PathCall::error_value; a request the port refuses fails it at once.
    // Interpreter lock held.
    PyObject* issue_path_request(OverlappedOp* record, PyObject* future);
    // Issues the record of blocking work of `session`'s open file (new_path_op with a PATH_CALL
    // whose PathCall holds a handle of its own) to the file's port, where a worker runs it. It
    // counts as the file's pending operation (a close waits for it) and settles its future as a
    // path request does. Returns ERROR_IO_PENDING; or the code of the port's refusal, the record
    // then destroyed (its handle closed here) and its range given back
    // (TakenRange::give_back_unmoved), the future left to the caller. Interpreter lock held.
    win::DWORD issue_file_work(const std::shared_ptr<Session>& session, OverlappedOp* record);

    IOCPManager(const IOCPManager&) = delete;
    IOCPManager& operator=(const IOCPManager&) = delete;

private:
    // `after_fork` is the state found in the parent's engine by a fork child: whether it was
    // running (the child's then starts on its first open) and interrupted (that stays so).
    struct Inherited {
        bool was_running = false;
        bool interrupted = false;
    };
    explicit IOCPManager(Inherited after_fork);
    ~IOCPManager() = delete;

    static IOCPManager& create_instance();
    static void forget_parent_engine();

    void worker_loop(win::HANDLE port);
    // Transfers' entries a worker has dequeued and holds, unprocessed, at the front of its
    // entry array: `count` of them, the first dequeued at `since` (monotonic ns).
    struct HeldResults {
        win::ULONG count = 0;
        std::int64_t since = 0;
    };
    // Takes `count` entries dequeued after the `held` ones in `entries` (room for `capacity`),
    // wake-up packets skipped, and keeps holding them all while their loops would not be
    // handed their results yet (time_until_due) and there is room for more. Otherwise it
    // takes the interpreter lock, with the worker's `thread_state`, processes them and posts
    // due batches; with `finishing` it always does. The entries are reordered.
    void process_entries(win::OVERLAPPED_ENTRY* entries, win::ULONG capacity, HeldResults& held, win::ULONG count,
                         bool finishing, PyThreadState* thread_state);
    // Milliseconds until results held in `entries` are due to be processed: 0 when their loop
    // would be handed them at once (LoopDispatcher::time_until_handed_over) or one of them must
    // not wait at all; INFINITE when none are held. Without the interpreter lock.
    static std::uint32_t time_until_due(const win::OVERLAPPED_ENTRY* entries, const HeldResults& held);
    std::uint32_t next_timeout();
    void flush_dispatchers();
    // Processes one completion entry; the interpreter lock is held. `from_own_port`: the
    // thread's port it came from; its reaper then hands each loop its results in one go after
    // the batch, and the record is retired there.
    void complete(OverlappedOp* record, std::uint32_t bytes, std::int32_t status,
                  ThreadPort* from_own_port = nullptr);
    // Gives the new services of `loop` an own port watched by the loop's reader callback, when
    // the engine delivers on loop threads and the loop has add_reader; otherwise leaves them
    // on the engine's ports. Interpreter lock held; leaves no error set.
    void give_own_port(const std::shared_ptr<LoopServices>& services, PyObject* loop);
    // Queues the entry of `record`'s transfer, which finished inside the call with `bytes`, to
    // the port of `session`'s file: files skip the port on success, and a read to the end
    // goes on from each transfer's completion on the worker. Any thread.
    static void post_completion(const Session& session, OverlappedOp& record, win::DWORD bytes);
    // Waits, the interpreter lock released, a bounded time for path requests still running.
    void wait_for_path_requests();
    void stop_workers_and_ports();
    bool has_sessions() const;
    // The sessions registered now, each kept alive by the copy.
    std::vector<std::shared_ptr<Session>> registered_sessions() const;
    // A worker's way to take the interpreter lock for a stretch of work, and to give it up
    // after: counted from the moment it asks until it has let go, so that file operations on
    // other threads hand it the lock meanwhile (let_waiting_workers_run). The stretch includes
    // every time Python code it calls lets go of the lock and takes it back, as the socket
    // send of call_soon_threadsafe does.
    void take_interpreter_lock(PyThreadState* thread_state);
    void release_interpreter_lock();

    // Called by complete() for a read to the end (OpKind::read_to_end) whose transfer
    // completed with `bytes` and `status`; see read_to_end.cpp. Issues the next transfer into
    // the same record and returns true while data comes; the record then stays in flight and
    // pending. Otherwise returns false, the read being over, with `bytes` and `status` made what
    // it ends with. Worker thread, interpreter lock held.
    static bool read_on_to_end(OverlappedOp& record, std::uint32_t& bytes, std::int32_t& status);

    win::HANDLE read_port_ = nullptr;
    win::HANDLE write_port_ = nullptr;
    std::atomic<bool> running_{false};
    // Path requests issued and not yet completed. They have no session that cancel_all could
    // wait for, and a port that shuts down drops the ones it still holds, so stop() waits for
    // them first.
    std::atomic<std::int64_t> path_requests_in_flight_{0};
    // Lowers path_requests_in_flight_ for a path request that is over.
    void finish_path_request() {
        const std::int64_t before = path_requests_in_flight_.fetch_sub(1);
        TORVANE_ASSERT(before > 0, "the path requests in flight went below 0");
    }
    std::atomic<bool> start_on_first_open_{false};
    // Loops get own ports reaped on their threads (decided at start: io_uring, and the
    // environment variable TORVANE_DELIVERY not "dispatcher").
    bool loop_thread_delivery_ = false;
    std::atomic<int> workers_using_lock_{0};
    // Threads in let_waiting_workers_run wait at `lock_handed_back_` until `workers_using_lock_`
    // is 0; the last worker to let go of the lock notifies them.
    LockHandOver lock_handed_back_;
    std::thread read_worker_;
    std::thread write_worker_;

    mutable std::shared_mutex sessions_lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;

    // Lets go of the services of every loop that has closed. Interpreter lock held.
    void forget_closed_loops();
    // The services of every registered loop, taken under the registry lock.
    std::vector<std::shared_ptr<LoopServices>> registered_loop_services();

    // Every thread's port, each kept alive by the copy.
    std::vector<std::shared_ptr<ThreadPort>> thread_port_snapshot();
    // The port of the calling thread, made on its first call; null when it cannot be made.
    std::shared_ptr<ThreadPort> thread_port();
    // Reaps and closes every thread's port (stop), the readers of the loops still registered
    // taken off first. Interpreter lock held.
    void close_thread_ports(const std::unordered_map<PyObject*, std::shared_ptr<LoopServices>>& loops);

    std::mutex dispatchers_mutex_;  // also guards thread_ports_
    std::unordered_map<PyObject*, std::shared_ptr<LoopServices>> dispatchers_;
    std::unordered_map<std::thread::id, std::shared_ptr<ThreadPort>> thread_ports_;
};

}  // namespace torvane
