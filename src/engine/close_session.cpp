// src/engine/close_session.cpp: closing one file: cancel, bounded wait, close, unregister.
#include "engine/iocp_manager.h"
#include "pyglue/future_helpers.h"

namespace torvane {

PyObject* IOCPManager::close_session(std::uint64_t id) {
    std::shared_ptr<Session> session = find_session(id);
    if (!session) {
        // Already closed (or closed by cleanup): a future of the running loop, done with None.
        PyObject* future = running_loop_future();
        if (future == nullptr) return nullptr;
        return resolve_future_with_none(future);
    }
    PyObject* future = session->new_future();
    if (future == nullptr) return nullptr;

    std::uint8_t expected = 1;
    if (!session->open_flag.compare_exchange_strong(expected, 0)) {
        return resolve_future_with_none(future);  // another closer has the file and finishes it
    }
    if (session->handle.load() != win::INVALID_HANDLE_VALUE) {
        // Writes in flight land before the handle closes; reads are cancelled. Operations still
        // outstanding when the wait runs out are delivered later, through the dispatcher of the
        // loop they were issued on.
        finish_writes_and_cancel_the_rest(*session, session->close_timeout);
        close_session_handle(*session);
    }
    remove_session(id);
    return resolve_future_with_none(future);
}

}  // namespace torvane
