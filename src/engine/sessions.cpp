// src/engine/sessions.cpp: the registry of open files: associating a handle, lookups, removal,
// and cancelling every file at shutdown or when a signal ends the process.
#include <stdexcept>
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

}  // namespace

void cancel_and_wait(Session& session, std::uint32_t budget_ms) {
    if (session.pending_count.load() <= 0) return;
    CancelIoEx(session.handle.load(), nullptr);
    // The completions of a loop's own port come to no worker: the waiting thread takes them.
    IOCPManager& engine = IOCPManager::instance();
    wait_with_gil_released(
        [&] {
            engine.reap_own_port_of(session);
            return session.pending_count.load() <= 0;
        },
        budget_ms);
}

bool refused_as_interrupted(const Session& session) {
    return IOCPManager::instance().interrupted.load(std::memory_order_relaxed) ||
           session.open_flag.load(std::memory_order_acquire) == 0;
}

void close_session_handle(Session& session) {
    TORVANE_ASSERT(session.open_flag.load() == 0, "a file's handle closed by one that did not claim its closing");
    TORVANE_ASSERT(session.handle.load() != INVALID_HANDLE_VALUE, "a file's handle closed twice");
    if (session.close_handle_on_close) {
        if (!session.key.key_text.empty()) HandlePool::instance().evict(session.key);
        CloseHandle(session.handle.load());
    }
    session.handle.store(INVALID_HANDLE_VALUE);
}

std::uint64_t IOCPManager::associate(HANDLE handle, PyObject* loop, PyObject* create_future, bool append,
                                     const HandleKey& key, bool close_handle_on_close, ErrorStyle errors) {
    auto session = std::make_shared<Session>();
    session->id = next_session_id.fetch_add(1);
    session->error_style = errors;
    session->handle.store(handle);
    session->loop = loop;  // the caller's reference passes to the session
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
    for (auto& session : open_files) {
        if (!take_over_closing(*session)) continue;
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
