// src/engine/iocp_manager.cpp: starting and stopping the engine, the worker loop, the
// dispatcher registry, and the processing of one completion entry.
#include "engine/iocp_manager.h"


#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/global_config.h"
#include "core/monotonic_clock.h"
#include "core/retire_list.h"
#include "dispatch/loop_dispatcher.h"
#include "engine/overlapped_op.h"
#include "engine/path_call.h"
#include "engine/transfer_future.h"
#include "platform/process.h"
#include "platform/provider.h"
#include "pyglue/future_helpers.h"
#include "pyglue/gil_release.h"
#include "pyglue/os_errors.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {

using namespace win;

namespace {

constexpr std::uint32_t default_max_wait_ms = 5;

// Records whose completion was processed wait here, per worker thread, until no late entry
// can name them any more; then they are freed. They hold nothing by then (destroy() ran when
// their result was settled), so none of this needs the interpreter lock.
thread_local RetireList<OverlappedOp> retire_list;

void reclaim(OverlappedOp* record) noexcept { delete record; }

void retire(OverlappedOp* record) { retire_list.retire(record, monotonic_ns(), reclaim); }

// Whether a read that ends with `bytes` moved by its last transfer took data that a cancel of
// its future, before the result is received, gives back: a read's bytes, and everything a read
// to the end of a stream gathered (its earlier transfers and what the stream kept included).
bool gives_back_when_cancelled(const OverlappedOp& record, std::uint32_t bytes) {
    if (record.kind == OpKind::read) return bytes > 0;
    return record.kind == OpKind::read_to_end && record.session->data_end == platform::DataEnd::at_empty_read &&
           record.gathered + bytes > 0;
}

}  // namespace

namespace {

// The engine of this process: null until first use, and again in a fork child until the
// child's first use. `creation_mutex` is held across fork so the child never inherits it held.
std::atomic<IOCPManager*> current_engine{nullptr};
std::mutex creation_mutex;
void (*start_hook)() = nullptr;

// What a fork child found of its parent's engine, for the child's own engine to carry on.
std::atomic<bool> parent_was_running{false};
std::atomic<bool> parent_was_interrupted{false};

}  // namespace

IOCPManager& IOCPManager::instance() {
    if (IOCPManager* engine = current_engine.load(std::memory_order_acquire)) return *engine;
    return create_instance();
}

const IOCPManager* IOCPManager::existing() { return current_engine.load(std::memory_order_acquire); }

IOCPManager& IOCPManager::create_instance() {
    static const bool hooks_registered = [] {
        platform::hold_across_fork(creation_mutex);
        platform::after_fork_in_child(&IOCPManager::forget_parent_engine);
        return true;
    }();
    (void)hooks_registered;
    std::lock_guard<std::mutex> guard(creation_mutex);
    if (IOCPManager* engine = current_engine.load(std::memory_order_acquire)) return *engine;
    Inherited inherited{parent_was_running.exchange(false), parent_was_interrupted.exchange(false)};
    auto* engine = new IOCPManager(inherited);
    current_engine.store(engine, std::memory_order_release);
    return *engine;
}

// Runs in a fork child right after the fork: lock-free work only.
void IOCPManager::forget_parent_engine() {
    IOCPManager* parent = current_engine.exchange(nullptr);
    if (parent == nullptr) return;
    // Left as it is: its memory is the child's copy, but its threads are the parent's and its
    // rings and ports are shared with the parent. Nothing in the child may touch them.
    parent_was_running.store(parent->running());
    parent_was_interrupted.store(parent->interrupted.load());
}

IOCPManager::IOCPManager(Inherited after_fork) {
    interrupted.store(after_fork.interrupted);
    start_on_first_open_.store(after_fork.was_running);
}

void IOCPManager::set_start_hook(void (*hook)()) { start_hook = hook; }

void IOCPManager::require_running() {
    park_if_exiting_elsewhere();
    if (!running() && start_on_first_open_.exchange(false)) start();
    if (!running()) {
        throw std::runtime_error("the completion engine is not running (cleanup() was called or it failed to start)");
    }
}

void IOCPManager::start() {
    if (running()) return;
    // A start that fails (descriptors ran short, say) is tried again by the next open.
    start_on_first_open_.store(true);

    GlobalConfig& config = GlobalConfig::instance();
    platform::ProviderSettings settings;
    settings.io_uring_queue_depth = config.io_uring_queue_depth();
    settings.io_uring_sqpoll = config.io_uring_sqpoll();
    settings.io_worker_count = config.io_worker_count();
    platform::configure_ports(settings);
    // TORVANE_DELIVERY=dispatcher keeps every loop on the engine's ports, workers and
    // dispatchers, the way loops without add_reader and the thread-pool provider always go.
    const char* delivery = std::getenv("TORVANE_DELIVERY");
    loop_thread_delivery_ = platform::active_provider() == platform::Provider::io_uring &&
                            !(delivery != nullptr && std::strcmp(delivery, "dispatcher") == 0);

    read_port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (read_port_ == nullptr) throw std::runtime_error("Failed to create read IOCP");
    write_port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (write_port_ == nullptr) {
        CloseHandle(read_port_);
        read_port_ = nullptr;
        throw std::runtime_error("Failed to create write IOCP");
    }

    running_.store(true, std::memory_order_release);
    try {
        read_worker_ = std::thread([this, port = read_port_] { worker_loop(port); });
        write_worker_ = std::thread([this, port = write_port_] { worker_loop(port); });
    } catch (...) {
        // Leave nothing behind: no port open, no worker running, `running` clear.
        stop_workers_and_ports();
        throw;
    }
    start_on_first_open_.store(false);
    // The starting thread is usually the one that runs the loops: its port is made now, with
    // the engine's, rather than on its first loop.
    if (loop_thread_delivery_) (void)thread_port();
    if (start_hook != nullptr) start_hook();
}

std::shared_ptr<ThreadPort> IOCPManager::thread_port() {
    std::lock_guard<std::mutex> guard(dispatchers_mutex_);
    std::shared_ptr<ThreadPort>& port = thread_ports_[std::this_thread::get_id()];
    if (!port) {
        HANDLE handle = platform::create_self_reaped_port();
        if (handle == nullptr) {
            thread_ports_.erase(std::this_thread::get_id());
            return nullptr;
        }
        port = std::make_shared<ThreadPort>();
        port->port = handle;
        port->descriptor = platform::self_reaped_port_descriptor(handle);
    }
    return port;
}

void IOCPManager::stop() {
    if (!running()) return;
    cancel_all();
    wait_for_path_requests();
    stop_workers_and_ports();

    // Dispatchers hold Python references: destroyed with the interpreter lock, which the
    // caller holds. The results still queued in them, among them those of the operations
    // cancel_all just cancelled, are handed to their loops first: a future whose result was
    // already there must not wait for ever. (A closed loop's are released.)
    std::unordered_map<PyObject*, std::shared_ptr<LoopServices>> dispatchers;
    {
        std::lock_guard<std::mutex> guard(dispatchers_mutex_);
        dispatchers.swap(dispatchers_);
    }
    close_thread_ports(dispatchers);
    for (auto& entry : dispatchers) entry.second->dispatcher->hand_over_queued();
    dispatchers.clear();

    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
    {
        std::unique_lock<std::shared_mutex> guard(sessions_lock_);
        sessions.swap(sessions_);
    }
    sessions.clear();
}

void IOCPManager::wait_for_path_requests() {
    // Their calls are short (a stat, a rename), so a small budget lets them end and settle their
    // futures; one that outlasts it (a sendfile into a pipe nobody reads) is dropped with its port.
    constexpr std::uint32_t stop_budget_ms = 500;
    // Those of loops' own ports come to no worker: this thread takes them.
    wait_with_gil_released(
        [this] {
            for (const auto& port : thread_port_snapshot()) reap_own_port(*port, nullptr);
            return path_requests_in_flight_.load() <= 0;
        },
        stop_budget_ms);
}

void IOCPManager::stop_workers_and_ports() {
    running_.store(false, std::memory_order_release);
    // One wake-up per port is enough: each port has exactly one worker.
    if (read_port_ != nullptr) PostQueuedCompletionStatus(read_port_, 0, 0, nullptr);
    if (write_port_ != nullptr) PostQueuedCompletionStatus(write_port_, 0, 0, nullptr);
    // The workers take the interpreter lock to finish their last batch, and closing a port
    // waits for the transfers its provider still runs: neither may wait with the lock held.
    GilReleaseIfHeld released;
    if (read_worker_.joinable()) read_worker_.join();
    if (write_worker_.joinable()) write_worker_.join();
    if (read_port_ != nullptr) CloseHandle(read_port_);
    read_port_ = nullptr;
    if (write_port_ != nullptr) CloseHandle(write_port_);
    write_port_ = nullptr;
}

void IOCPManager::worker_loop(HANDLE port) {
    std::uint32_t batch = GlobalConfig::instance().iocp_batch_size();
    if (batch == 0) batch = 1;
    if (batch > 256) batch = 256;
    std::vector<OVERLAPPED_ENTRY> entries(batch);

    // One Python thread state for the worker's whole life. Making one for every batch (as
    // PyGILState_Ensure does on a thread without one) maps and unmaps the interpreter's frame
    // stack each time, and unmapping interrupts every other core.
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* const thread_state = PyEval_SaveThread();

    // Results dequeued but not yet handed on wait at the front of `entries` (see
    // process_entries); the worker goes on dequeuing after them.
    HeldResults held;
    while (running()) {
        ULONG removed = 0;
        const std::uint32_t timeout = std::min(next_timeout(), time_until_due(entries.data(), held));
        GetQueuedCompletionStatusEx(port, entries.data() + held.count, batch - held.count, &removed, timeout, FALSE);
        process_entries(entries.data(), batch, held, removed, false, thread_state);
    }

    // Entries still queued are processed rather than dropped with the port, which would leak
    // their records and leave their futures pending. Then records still waiting out their
    // grace period are freed: no entry will name them any more once the worker has left. A
    // thread still issuing meanwhile cannot keep the worker here: it takes what is queued now,
    // a bounded number of batches.
    for (int round = 0; round < 1024; ++round) {
        ULONG removed = 0;
        GetQueuedCompletionStatusEx(port, entries.data() + held.count, batch - held.count, &removed, 0, FALSE);
        if (removed == 0 && held.count == 0) break;
        process_entries(entries.data(), batch, held, removed, true, thread_state);
    }
    retire_list.reclaim_all(reclaim);
    restore_thread(thread_state);  // the engine is stopping: no file operation hands it over
    PyGILState_Release(gil);
}

void IOCPManager::process_entries(OVERLAPPED_ENTRY* entries, ULONG capacity, HeldResults& held, ULONG count,
                                  bool finishing, PyThreadState* thread_state) {
    // Wake-up packets carry no key and no OVERLAPPED; every other entry is a transfer's, and
    // settling it needs the interpreter lock. (Transfers that finished inside the call queue
    // no entry: their issuing thread settled them.)
    ULONG with_results = held.count;
    for (ULONG i = held.count; i < held.count + count; ++i) {
        if (entries[i].lpOverlapped == nullptr || entries[i].lpCompletionKey == 0) continue;
        OverlappedOp::from(entries[i].lpOverlapped)->dispatcher->result_held();
        entries[with_results++] = entries[i];
    }
    if (held.count == 0 && with_results > 0) held.since = monotonic_ns();
    held.count = with_results;

    retire_list.sweep(monotonic_ns(), reclaim);

    // A loop is handed its results in batches, and takes none of them before that. Results
    // that would only wait in their dispatcher's queue wait here instead, where they need no
    // interpreter lock: taking it while the loop thread runs costs both threads a hand-over
    // (let_waiting_workers_run), and one per handful of completions can keep a busy loop
    // waiting for this thread most of the time.
    if (!finishing && with_results < capacity && time_until_due(entries, held) != 0 && next_timeout() != 0) return;
    take_interpreter_lock(thread_state);
    for (ULONG i = 0; i < with_results; ++i) {
        OverlappedOp::from(entries[i].lpOverlapped)->dispatcher->result_let_go();
        complete(OverlappedOp::from(entries[i].lpOverlapped), entries[i].dwNumberOfBytesTransferred,
                 static_cast<std::int32_t>(entries[i].Internal));
    }
    held.count = 0;
    flush_dispatchers();
    release_interpreter_lock();
}

std::uint32_t IOCPManager::time_until_due(const OVERLAPPED_ENTRY* entries, const HeldResults& held) {
    if (held.count == 0) return INFINITE;
    // Their loops, with how many each; there is rarely more than one.
    struct OfLoop {
        LoopDispatcher* dispatcher;
        std::uint32_t held;
    };
    std::array<OfLoop, 8> loops;
    std::size_t loop_count = 0;
    for (ULONG i = 0; i < held.count; ++i) {
        const OverlappedOp& record = *OverlappedOp::from(entries[i].lpOverlapped);
        // A read to the end issues its next transfer from its completion, and a failed or
        // short transfer gives back the range it did not move: neither waits.
        if (record.kind == OpKind::read_to_end || entries[i].Internal != 0 ||
            entries[i].dwNumberOfBytesTransferred < record.range.count) {
            return 0;
        }
        auto* found = std::find_if(loops.begin(), loops.begin() + loop_count,
                                   [&](const OfLoop& loop) { return loop.dispatcher == record.dispatcher; });
        if (found != loops.begin() + loop_count) {
            ++found->held;
        } else if (loop_count < loops.size()) {
            loops[loop_count++] = {record.dispatcher, 1};
        } else {
            return 0;  // results of many loops at once: not worth the bookkeeping
        }
    }
    std::uint32_t timeout = INFINITE;
    for (std::size_t k = 0; k < loop_count && timeout != 0; ++k) {
        timeout = std::min(timeout, loops[k].dispatcher->time_until_handed_over(loops[k].held, held.since));
    }
    return timeout;
}

void IOCPManager::take_interpreter_lock(PyThreadState* thread_state) {
    workers_using_lock_.fetch_add(1, std::memory_order_acq_rel);
    restore_thread(thread_state);
}

void IOCPManager::release_interpreter_lock() {
    PyEval_SaveThread();
    if (workers_using_lock_.fetch_sub(1, std::memory_order_seq_cst) == 1) lock_handed_back_.notify();
}

void IOCPManager::let_waiting_workers_run() {
    if (workers_using_lock_.load(std::memory_order_relaxed) == 0) return;
    // Bounded: a worker that has not finished by then gets more time on a later operation.
    // The wait ends the moment the last worker lets go (release_interpreter_lock).
    constexpr auto longest_wait = std::chrono::milliseconds(2);
    lock_handed_back_.wait_released(longest_wait, [this] {
        return workers_using_lock_.load(std::memory_order_seq_cst) == 0;
    });
}

std::uint32_t IOCPManager::next_timeout() {
    std::uint32_t timeout = INFINITE;
    std::lock_guard<std::mutex> guard(dispatchers_mutex_);
    for (auto& entry : dispatchers_) {
        std::uint32_t due = entry.second->dispatcher->time_until_due();
        if (due < timeout) timeout = due;
    }
    return timeout;
}

void IOCPManager::flush_dispatchers() {
    // Shared, not borrowed: flushing calls into Python, which lets go of the interpreter lock,
    // and a loop's first file may forget a closed loop's services meanwhile.
    for (const auto& services : registered_loop_services()) services->dispatcher->flush_if_due();
}

std::vector<std::shared_ptr<LoopServices>> IOCPManager::registered_loop_services() {
    std::vector<std::shared_ptr<LoopServices>> snapshot;
    std::lock_guard<std::mutex> guard(dispatchers_mutex_);
    snapshot.reserve(dispatchers_.size());
    for (auto& entry : dispatchers_) snapshot.push_back(entry.second);
    return snapshot;
}

std::shared_ptr<LoopServices> IOCPManager::get_dispatcher(PyObject* loop) {
    {
        std::lock_guard<std::mutex> guard(dispatchers_mutex_);
        auto found = dispatchers_.find(loop);
        if (found != dispatchers_.end()) return found->second;
    }
    forget_closed_loops();
    GlobalConfig& config = GlobalConfig::instance();
    auto created = std::make_shared<LoopServices>();
    created->dispatcher = std::make_unique<LoopDispatcher>(loop, config.iocp_batch_size(), default_max_wait_ms);
    created->dispatcher->set_adaptive(config.adaptive_batch());
    created->dispatcher->set_target_latency_us(config.adaptive_target_latency_us());
    created->budget = std::make_unique<CooperativeBudget>(loop);
    if (loop_thread_delivery_) give_own_port(created, loop);
    if (py_globals.c_future_type != nullptr) {
        created->future_arguments = Py_BuildValue("{s:O}", "loop", loop);
        if (created->future_arguments == nullptr) PyErr_Clear();  // its futures are made the general way
    }

    std::lock_guard<std::mutex> guard(dispatchers_mutex_);
    // Services that lost a race to register are destroyed by the caller, outside the lock.
    return dispatchers_.try_emplace(loop, std::move(created)).first->second;
}

void IOCPManager::give_own_port(const std::shared_ptr<LoopServices>& services, PyObject* loop) {
    std::shared_ptr<ThreadPort> port = thread_port();
    if (!port) return;  // the loop's files go through the engine's ports
    // The callback holds the services weakly: the loop's selector keeps it for as long as the
    // loop runs, and the services go with the loop's last file. A fork child that runs the
    // parent's loop finds the parent's engine in it, whose ring it must not touch.
    std::weak_ptr<LoopServices> weak = services;
    auto reaper = [weak](bool at_turn_end) {
        return nb::cpp_function([weak, at_turn_end] {
                   std::shared_ptr<LoopServices> alive = weak.lock();
                   if (!alive || alive->engine != existing()) return;
                   if (at_turn_end) alive->reap_posted = false;
                   IOCPManager::instance().reap_own_port(*alive->own_port, alive->dispatcher.get());
               })
            .release()
            .ptr();
    };
    PyObject* on_readable = nullptr;
    PyObject* at_turn_end;
    try {
        on_readable = reaper(false);
        at_turn_end = reaper(true);
    } catch (const std::exception&) {
        PyErr_Clear();
        Py_XDECREF(on_readable);
        return;
    }
    // A loop without add_reader (a proactor) raises NotImplementedError or has no such method;
    // its files complete on the engine's ports.
    PyObject* call_soon = PyObject_GetAttrString(loop, "call_soon");
    PyObject* added =
        call_soon == nullptr ? nullptr : PyObject_CallMethod(loop, "add_reader", "iO", port->descriptor, on_readable);
    Py_DECREF(on_readable);
    if (added == nullptr) {
        PyErr_Clear();
        Py_XDECREF(call_soon);
        Py_DECREF(at_turn_end);
        return;
    }
    Py_DECREF(added);
    Py_INCREF(loop);
    services->reading_loop = loop;
    services->call_soon = call_soon;
    services->reap_callback = at_turn_end;
    services->own_port = std::move(port);
    services->engine = this;
}

void IOCPManager::submit_at_turn_end(LoopServices& services) {
    if (services.reap_posted || !platform::self_reaped_port_holds_unsubmitted(services.own_port->port)) return;
    PyObject* posted = PyObject_CallOneArg(services.call_soon, services.reap_callback);
    if (posted == nullptr) {
        // A loop that refuses callbacks (closing, or asyncio's debug mode on a thread not its
        // own): the transfers go in now, and what the reap finds goes through dispatchers.
        PyErr_Clear();
        IOCPManager::instance().reap_own_port(*services.own_port, nullptr);
        return;
    }
    Py_DECREF(posted);
    services.reap_posted = true;
}

void LoopServices::detach_reader() {
    if (reading_loop == nullptr || !may_release_references()) return;
    // Before the descriptor closes: a selector that still listed its number would take a new
    // descriptor of that number for the old one (add_reader of a number it knows only swaps
    // the callback) and never watch it.
    if (engine == IOCPManager::existing() && own_port->port != nullptr && !dispatcher->loop_closed()) {
        PyObject* removed = PyObject_CallMethod(reading_loop, "remove_reader", "i", own_port->descriptor);
        if (removed == nullptr) PyErr_Clear();
        Py_XDECREF(removed);
    }
    Py_CLEAR(reading_loop);
    Py_CLEAR(call_soon);
    Py_CLEAR(reap_callback);
}

void IOCPManager::reap_own_port(ThreadPort& port, const LoopDispatcher* running) {
    if (port.port == nullptr) return;
    // The loops whose results were queued, kept alive until they are handed them: settling a
    // record lets go of its session, which may be the last owner of its loop's services.
    std::vector<std::shared_ptr<LoopServices>> loops;
    std::array<OVERLAPPED_ENTRY, 128> entries;
    for (;;) {
        ULONG removed = 0;
        GetQueuedCompletionStatusEx(port.port, entries.data(), entries.size(), &removed, 0, FALSE);
        for (ULONG i = 0; i < removed; ++i) {
            if (entries[i].lpOverlapped == nullptr || entries[i].lpCompletionKey == 0) continue;
            OverlappedOp* record = OverlappedOp::from(entries[i].lpOverlapped);
            const std::shared_ptr<LoopServices>& services =
                record->session ? record->session->services : record->path_call->services;
            if (std::find(loops.begin(), loops.end(), services) == loops.end()) loops.push_back(services);
            complete(record, entries[i].dwNumberOfBytesTransferred, static_cast<std::int32_t>(entries[i].Internal),
                     &port);
        }
        if (removed < entries.size()) break;
    }
    port.retired.sweep(monotonic_ns(), reclaim);
    for (const auto& services : loops) {
        if (services->dispatcher.get() == running)
            services->dispatcher->drain_here();
        else
            services->dispatcher->schedule_drain();
    }
}

std::vector<std::shared_ptr<ThreadPort>> IOCPManager::thread_port_snapshot() {
    std::vector<std::shared_ptr<ThreadPort>> snapshot;
    std::lock_guard<std::mutex> guard(dispatchers_mutex_);
    for (const auto& entry : thread_ports_) snapshot.push_back(entry.second);
    return snapshot;
}

void IOCPManager::reap_own_port_of(const Session& session) {
    if (session.services && session.services->own_port && session.services->engine == this)
        reap_own_port(*session.services->own_port, nullptr);
}

void IOCPManager::close_thread_ports(const std::unordered_map<PyObject*, std::shared_ptr<LoopServices>>& loops) {
    for (const auto& entry : loops) entry.second->detach_reader();
    std::unordered_map<std::thread::id, std::shared_ptr<ThreadPort>> ports;
    {
        std::lock_guard<std::mutex> guard(dispatchers_mutex_);
        ports.swap(thread_ports_);
    }
    for (auto& entry : ports) {
        ThreadPort& port = *entry.second;
        // Results that came after the waits for them go to their loops with the rest.
        reap_own_port(port, nullptr);
        // Gone for every reaper before the interpreter lock is let go of: a cancellation on
        // another thread must not dequeue from a handle being freed.
        HANDLE handle = std::exchange(port.port, nullptr);
        {
            // Closing waits for the transfers the kernel still runs.
            GilReleaseIfHeld released;
            CloseHandle(handle);
        }
        port.retired.reclaim_all(reclaim);
    }
}

void IOCPManager::forget_closed_loops() {
    // Asked without the registry lock: is_closed() is Python.
    std::vector<std::shared_ptr<LoopServices>> forgotten = registered_loop_services();
    std::erase_if(forgotten, [](const auto& services) { return !services->dispatcher->loop_closed(); });
    if (forgotten.empty()) return;
    {
        std::lock_guard<std::mutex> guard(dispatchers_mutex_);
        std::erase_if(dispatchers_, [&](const auto& entry) {
            return std::find(forgotten.begin(), forgotten.end(), entry.second) != forgotten.end();
        });
    }
    // Files still open on a closed loop keep its services alive; what they queue is released
    // at once. The last reference is dropped here, outside the lock: it releases Python objects.
    for (const auto& services : forgotten) services->dispatcher->forget_closed_loop();
}

void IOCPManager::post_completion(const Session& session, OverlappedOp& record, DWORD bytes) {
    record.overlapped.Internal = ERROR_SUCCESS;
    record.overlapped.InternalHigh = bytes;
    // The port outlives every file bound to it while the engine runs; a port closed meanwhile
    // (the engine stopping) drops the entry with the transfers it cancels.
    PostQueuedCompletionStatus(session.port, bytes, static_cast<ULONG_PTR>(session.id), &record.overlapped);
}

void IOCPManager::complete(OverlappedOp* record, std::uint32_t bytes, std::int32_t status,
                           ThreadPort* from_own_port) {
    OpState expected = OpState::in_flight;
    if (!record->completed.compare_exchange_strong(expected, OpState::claimed)) {
        // A stray second entry for a record whose completion was processed; never one for a
        // record the platform refused, which was freed at once.
        TORVANE_ASSERT(expected == OpState::claimed, "a completion came for a refused record");
        return;
    }

    // A read to the end issues its next transfer for as long as data comes, and stays pending.
    if (record->kind == OpKind::read_to_end && read_on_to_end(*record, bytes, status)) return;
    // A path operation has no file.
    if (record->session)
        record->session->finish_pending(record->finishes_before_close());
    else
        finish_path_request();

    if (record->session && (status != 0 || bytes < record->range.count)) {
        // A transfer that moved less than it took (a failure after part of the range, such as a
        // full disk; a read cancelled, or one that met the end of a stream or of a file cut
        // short meanwhile): the position and the known size end after the bytes moved, so the
        // next read goes on from there and the next write leaves no hole.
        const TakenRange& range = record->range;
        if (record->kind == OpKind::read && range.position_after >= 0) {
            give_back_read_range(*record->session, range.start + bytes, range.position_after);
        } else {
            range.give_back_unmoved(*record->session, bytes);
        }
    }
    PyObject* callable =
        PyObject_GetAttr(record->future, status == 0 ? py_globals.str_set_result : py_globals.str_set_exception);
    // A future without the method cannot be settled: reported, it stays pending.
    if (callable == nullptr) PyErr_WriteUnraisable(record->future);
    PyObject* value = status == 0                    ? record->success_value(bytes)
                      : record->kind == OpKind::path ? record->path_call->error_value()
                                                     : new_os_error(record->session->error_style, status, 0,
                                                                    "I/O operation failed", nullptr);
    if (value == nullptr && callable != nullptr) {
        // The result could not be built (out of memory): the future gets that error rather
        // than staying pending.
        Py_DECREF(callable);
        callable = PyObject_GetAttr(record->future, py_globals.str_set_exception);
        value = take_pending_exception();
    }
    // The transfer is over and the position accounted for: a cancel() waiting for it returns,
    // and gives back what the read moved. The record is retired below, so the future lets go
    // of it here.
    if (is_transfer_future(record->future)) {
        if (status == 0 && value != nullptr && gives_back_when_cancelled(*record, bytes)) {
            hold_for_give_back(record->future, *record, bytes, value);
        }
        mark_transfer_settled(record->future);
    }

    // The dispatcher of the loop the operation was issued on, kept alive by the record's
    // session, also after the file was closed and its loop forgotten.
    LoopDispatcher* destination = record->dispatcher;
    const bool last_in_flight = destination->operation_finished();
    if (callable != nullptr && value != nullptr) {
        if ((destination->enqueue(callable, value) || last_in_flight) && from_own_port == nullptr)
            destination->schedule_drain();
    } else {
        // Undeliverable: what went wrong last (the result that could not be made for a future
        // without the method, or the method missing after it could not be) is reported, and
        // the worker goes on with no error set.
        Py_XDECREF(callable);
        Py_XDECREF(value);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(record->future);
    }
    // The transfer is over: its buffer (or the caller's view) can be let go now. Only the bare
    // record waits out the grace period, for a stray second entry to find and ignore.
    record->destroy();
    if (from_own_port != nullptr)
        from_own_port->retired.retire(record, monotonic_ns(), reclaim);
    else
        retire(record);
}

}  // namespace torvane
