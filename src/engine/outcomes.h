// src/engine/outcomes.h: settling an operation's future with what is known before the
// operation returns, and failing a transfer the system refused at once.
#pragma once

#include <Python.h>

#include <cstdint>

#include "engine/overlapped_op.h"
#include "engine/session.h"

namespace torvane {

// Every outcome an operation knows before it returns goes to its future through the loop's
// cooperative budget, so that no loop of awaits on futures that are already done (reads at
// the end of a file, seeks, refusals) keeps the event loop from running its other tasks.
// Both take over their last argument (null: the pending Python error) and return `future`.
PyObject* settle_now(Session& session, PyObject* future, PyObject* value);
PyObject* fail_now(Session& session, PyObject* future, PyObject* exception);

// Fails `future` as a transfer the system refused with `code` at once (`err`: the errno
// behind it where the platform kept it, else 0). In the windows style: a plain OSError with
// the code and the call's name ("ReadFile failed", "WriteFile failed", for a flush
// "FlushBuffersOverlapped failed"). In the posix style: the OSError of the errno, EBADF
// when the file's access refuses the transfer (ERROR_ACCESS_DENIED with no errno), as read(2)
// and write(2) refuse a descriptor opened for less. A transfer at an impossible position is
// refused so (ERROR_NEGATIVE_SEEK) before the call. Returns `future`.
PyObject* fail_refused_transfer(Session& session, PyObject* future, OpKind kind, std::uint32_t code,
                                int err = 0);

}  // namespace torvane
