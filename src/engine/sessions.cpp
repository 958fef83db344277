// src/engine/sessions.cpp: the registry of open files: associating a handle, lookups, removal,
// and cancelling every file at shutdown or when a signal ends the process.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/global_config.h"
#include "core/handle_pool.h"
#include "dispatch/loop_dispatcher.h"
#include "engine/iocp_manager.h"
#include "platform/file_data.h"
#include "platform/provider.h"
#include "pyglue/gil_release.h"
#include "pyglue/os_errors.h"

namespace torvane {

using namespace win;

namespace {

constexpr std::uint32_t cancel_all_budget_ms = 500;
constexpr DWORD access_mask = GENERIC_READ | GENERIC_WRITE;

// Ids are unique for the life of the process, across the engines a fork child makes: a file
// the child inherited keeps its parent's id, which must never name one of the child's files.
std::atomic<std::uint64_t> next_session_id{1};

// The longest pause of a wait for `session`'s transfers. The completions of a loop's own port
// come to no worker: the waiting thread reaps them, and a stream's transfer goes on one piece
// (a pipe's buffer) per reap, so such a wait looks every millisecond.
std::uint32_t longest_pause_ms(const Session& session) {
    return session.services && session.services->own_port ? 1 : 32;
}

}  // namespace

std::uint32_t wait_for_writes(Session& session, std::uint32_t budget_ms) {
    IOCPManager& engine = IOCPManager::instance();
    return waited_with_gil_released(
        [&] {
            engine.reap_own_port_of(session);
            return session.pending_writes.load() <= 0;
        },
        budget_ms, longest_pause_ms(session));
}

void finish_writes_and_cancel_the_rest(Session& session, std::uint32_t budget_ms) {
    const std::uint32_t waited = wait_for_writes(session, budget_ms);
    cancel_and_wait(session, budget_ms > waited ? budget_ms - waited : 0);
}

void cancel_and_wait(Session& session, std::uint32_t budget_ms) {
    if (session.pending_count.load() <= 0) return;
    CancelIoEx(session.handle.load(), nullptr);
    IOCPManager& engine = IOCPManager::instance();
    wait_with_gil_released(
        [&] {
            engine.reap_own_port_of(session);
            return session.pending_count.load() <= 0;
        },
        budget_ms, longest_pause_ms(session));
}

bool refused_as_interrupted(const Session& session) {
    return IOCPManager::instance().interrupted.load(std::memory_order_relaxed) ||
           session.open_flag.load(std::memory_order_acquire) == 0;
}

std::int64_t learn_real_size(Session& session) {
    if (session.cuts_in_flight.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> guard(session.mutex);
        return session.file_size;  // a cut not yet made: the real size is the old one
    }
    win::LARGE_INTEGER size{};
    const bool looked = win::GetFileSizeEx(session.handle.load(), &size);
    std::lock_guard<std::mutex> guard(session.mutex);
    if (looked) session.file_size = std::max(session.file_size, size.QuadPart);
    return session.file_size;
}

void give_back_read_range(Session& session, std::int64_t start, std::int64_t end) {
    // A read cancelled long ago, after which the file was read on, is given up on.
    constexpr std::size_t most_ranges_kept = 64;
    std::lock_guard<std::mutex> guard(session.mutex);
    auto& ranges = session.cancelled_ranges;
    if (session.position != end) {
        // Reads issued together and cancelled in turn leave one range, not one each.
        for (auto& range : ranges) {
            if (range.second == start || range.first == end) {
                range = {std::min(range.first, start), std::max(range.second, end)};
                return;
            }
        }
        if (ranges.size() == most_ranges_kept) ranges.erase(ranges.begin());
        ranges.emplace_back(start, end);
        return;
    }
    session.move_position_locked(start);
    for (auto before = ranges.begin(); before != ranges.end();) {
        if (before->second != session.position) {
            ++before;
            continue;
        }
        session.move_position_locked(before->first);
        ranges.erase(before);
        before = ranges.begin();
    }
}

HANDLE release_session_handle(Session& session) {
    TORVANE_ASSERT(session.open_flag.load() == 0, "a file's handle closed by one that did not claim its closing");
    TORVANE_ASSERT(session.handle.load() != INVALID_HANDLE_VALUE, "a file's handle closed twice");
    HANDLE owned = INVALID_HANDLE_VALUE;
    if (session.close_handle_on_close) {
        if (!session.key.key_text.empty()) HandlePool::instance().evict(session.key);
        owned = session.handle.load();
    }
    session.handle.store(INVALID_HANDLE_VALUE);
    // Taken under the mutex: a completion that outlived close()'s wait may still move the
    // position, and must find no handle rather than a closed one. Closing these two is cheap:
    // the file's own handle, closed after them, holds the file.
    HANDLE offset_handle = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        std::swap(offset_handle, session.offset_handle);
    }
    if (offset_handle != INVALID_HANDLE_VALUE) CloseHandle(offset_handle);
    if (session.descriptor_closed_with_file >= 0) {
        crt::_close(session.descriptor_closed_with_file);
        session.descriptor_closed_with_file = -1;
    }
    return owned;
}

void close_session_handle(Session& session) {
    HANDLE owned = release_session_handle(session);
    if (owned != INVALID_HANDLE_VALUE) CloseHandle(owned);
}

std::uint64_t IOCPManager::associate(HANDLE handle, PyObject* loop, PyObject* create_future, bool append,
                                     const HandleKey& key, bool close_handle_on_close, ErrorStyle errors) {
    auto session = std::make_shared<Session>();
    session->id = next_session_id.fetch_add(1);
    session->error_style = errors;
    session->handle.store(handle);
    session->loop = loop;  // the caller's reference passes to the session
    session->loop_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);  // the loop runs here
    // Checked again: cleanup() may have run since the caller's check (another thread).
    require_running();
    session->services = get_dispatcher(loop);
    session->dispatcher = session->services->dispatcher.get();
    session->budget = session->services->budget.get();
    Py_INCREF(create_future);
    session->create_future = create_future;
    if (is_stock_create_future(loop, create_future)) session->future_arguments = session->services->future_arguments;
    session->append = append;
    session->key = key;
    session->close_handle_on_close = close_handle_on_close;
    GlobalConfig& config = GlobalConfig::instance();
    session->buffer_size = config.buffer_size();
    session->close_timeout = config.close_timeout_ms();

    // A file opened for writing alone completes on the write port; everything else on the read
    // port, so a busy writer never delays the completions of readers.
    // A loop with an own port takes all of its files' completions on its thread.
    HANDLE port = session->services->own_port                             ? session->services->own_port->port
                  : (key.desired_access & access_mask) == GENERIC_WRITE ? write_port_
                                                                          : read_port_;
    if (CreateIoCompletionPort(handle, port, static_cast<ULONG_PTR>(session->id), 0) == nullptr) {
        const DWORD code = GetLastError();
        raise_os_error(errors, static_cast<std::int32_t>(code), GetLastErrno(), "Failed to associate handle with IOCP",
                       nullptr);
    }
    session->port = port;
    // A transfer that finishes inside the call is settled by the issuing thread, which frees
    // its record at once: the port has nothing to hand over for it. Without this mode an
    // entry would name a freed record, so a handle that refuses it is not used.
    if (!SetFileCompletionNotificationModes(handle,
                                            FILE_SKIP_SET_EVENT_ON_HANDLE | FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
        DWORD code = GetLastError();
        raise_windows_error(static_cast<std::int32_t>(code), "Failed to set the handle's completion modes", nullptr);
    }
    // Requests up to the session's buffer size may finish on the calling thread; larger ones
    // always run in the platform's workers, so a big read never stalls the event loop.
    platform::set_inline_limit(handle, session->buffer_size);

    platform::FileData data;
    if (platform::describe_file_data(handle, &data)) {
        session->file_size = data.size;
        session->data_end = data.end;
    }
    session->open_flag.store(1, std::memory_order_release);

    std::uint64_t id = session->id;
    std::unique_lock<std::shared_mutex> guard(sessions_lock_);
    sessions_.emplace(id, std::move(session));
    return id;
}

std::shared_ptr<Session> IOCPManager::find_session(std::uint64_t id) const {
    std::shared_lock<std::shared_mutex> guard(sessions_lock_);
    auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

void IOCPManager::remove_session(std::uint64_t id) {
    std::shared_ptr<Session> removed;
    {
        std::unique_lock<std::shared_mutex> guard(sessions_lock_);
        auto found = sessions_.find(id);
        if (found == sessions_.end()) return;
        removed = std::move(found->second);
        sessions_.erase(found);
    }
    // `removed` is dropped here, outside the lock: a session's destruction releases Python
    // references.
}

bool IOCPManager::has_sessions() const {
    std::shared_lock<std::shared_mutex> guard(sessions_lock_);
    return !sessions_.empty();
}

bool IOCPManager::has_operations_in_flight() const {
    std::shared_lock<std::shared_mutex> guard(sessions_lock_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& entry) { return entry.second->pending_count.load() > 0; });
}

std::vector<std::shared_ptr<Session>> IOCPManager::registered_sessions() const {
    std::vector<std::shared_ptr<Session>> snapshot;
    std::shared_lock<std::shared_mutex> guard(sessions_lock_);
    snapshot.reserve(sessions_.size());
    for (auto& entry : sessions_) snapshot.push_back(entry.second);
    return snapshot;
}

namespace {

// Elects the caller as the session's closer: false when a close already has it.
bool take_over_closing(Session& session) {
    std::uint8_t expected = 1;
    if (!session.open_flag.compare_exchange_strong(expected, 0)) return false;
    return session.handle.load() != INVALID_HANDLE_VALUE;
}

}  // namespace

void IOCPManager::cancel_all() {
    // Nothing registered: nothing to close and no Python reference to drop, so the
    // interpreter is left alone. The console handler may call this while the interpreter
    // finalises, after the exit hook has emptied the registry.
    if (!has_sessions()) return;
    // Python threads issue operations on a file's handle while they hold the interpreter lock,
    // so handles closed under that lock are never pulled from beneath an operation being
    // issued. A caller without it takes it for the whole pass; each wait releases it around
    // its sleeps, so the workers can process the cancelled operations meanwhile. Dropping the
    // sessions at the end releases Python references too.
    const bool has_gil = PyGILState_Check();
    PyGILState_STATE gil{};
    if (!has_gil) gil = PyGILState_Ensure();

    std::vector<std::shared_ptr<Session>> open_files = registered_sessions();
    std::vector<Session*> closing;
    std::uint32_t writes_budget_ms = 0;
    for (auto& session : open_files) {
        if (!take_over_closing(*session)) continue;
        closing.push_back(session.get());
        writes_budget_ms = std::max(writes_budget_ms, session->close_timeout);
    }
    // Every file's writes in flight finish first, in one wait that the longest of their close
    // timeouts bounds (no file takes new ones once it is closing); then the rest is cancelled.
    // This thread reaps the loops' own ports for them (longest_pause_ms).
    std::uint32_t longest_pause = 32;
    for (const Session* session : closing) longest_pause = std::min(longest_pause, longest_pause_ms(*session));
    waited_with_gil_released(
        [&] {
            for (const Session* session : closing) reap_own_port_of(*session);
            return std::all_of(closing.begin(), closing.end(),
                               [](const Session* session) { return session->pending_writes.load() <= 0; });
        },
        writes_budget_ms, longest_pause);
    for (Session* session : closing) {
        cancel_and_wait(*session, cancel_all_budget_ms);
        close_session_handle(*session);
    }
    std::vector<std::shared_ptr<Session>> registered;
    {
        std::unique_lock<std::shared_mutex> guard(sessions_lock_);
        registered.reserve(sessions_.size());
        for (auto& entry : sessions_) registered.push_back(std::move(entry.second));
        sessions_.clear();
    }
    open_files.clear();
    registered.clear();
    if (!has_gil) PyGILState_Release(gil);
}

void IOCPManager::close_all_before_the_end() {
    if (!has_sessions()) return;
    // Taken and never given back: a Python thread that ran after the first close, or after the
    // engine was marked interrupted, would meet closed files or refused reads and could end
    // the process its own way (a traceback, status 1) before the signal does. The waits of
    // cancel_all would hand it the lock, so nothing here waits for the cancelled operations;
    // the kernel ends them with the process. The registry is left as it is, since dropping
    // sessions could run Python code.
    if (!PyGILState_Check()) PyGILState_Ensure();
    interrupted.store(true);
    for (auto& session : registered_sessions()) {
        if (!take_over_closing(*session)) continue;
        CancelIoEx(session->handle.load(), nullptr);
        close_session_handle(*session);
    }
}

}  // namespace torvane
