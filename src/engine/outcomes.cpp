// src/engine/outcomes.cpp: settling an operation's future with what is known before the
// operation returns, and failing a transfer the system refused at once.
#include "engine/outcomes.h"

#include <cerrno>

#include "dispatch/cooperative_budget.h"
#include "engine/overlapped_op.h"
#include "pyglue/future_helpers.h"
#include "pyglue/os_errors.h"
#include "pyglue/py_globals.h"

namespace torvane {

PyObject* settle_now(Session& session, PyObject* future, PyObject* value) {
    session.budget->settle(future, value);
    return future;
}

PyObject* fail_now(Session& session, PyObject* future, PyObject* exception) {
    session.budget->settle_failure(future, exception);
    return future;
}

PyObject* fail_refused_transfer(Session& session, PyObject* future, OpKind kind, std::uint32_t code, int err) {
    const bool write = kind == OpKind::write;
    if (session.error_style == ErrorStyle::windows) {
        const bool flush = kind == OpKind::sync || kind == OpKind::data_sync;
        const char* call = write ? "WriteFile failed" : flush ? "FlushBuffersOverlapped failed" : "ReadFile failed";
        return fail_now(session, future, new_plain_os_error(static_cast<std::int32_t>(code), call));
    }
    if (code == win::ERROR_ACCESS_DENIED && err == 0) {
        // The mode was checked at the call, so it is the file's own access that refuses (an
        // adopted descriptor opened for less than the mode): read(2) and write(2) say EBADF.
        err = EBADF;
    }
    return fail_now(session, future, new_os_error(ErrorStyle::posix, static_cast<std::int32_t>(code), err, nullptr, nullptr));
}

}  // namespace torvane
