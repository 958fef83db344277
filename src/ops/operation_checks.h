// src/ops/operation_checks.h: the checks every file operation starts with.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "engine/session.h"

namespace torvane {

// Looks the session up, refuses a closed file, and makes the operation's future on the loop
// the file was opened on. On success returns the session and sets `future` (new reference).
// Otherwise returns null and `future` is what the operation returns: a future already failed
// with "File not open." or "I/O operation on closed file.", or null with a Python error set.
std::shared_ptr<Session> begin_operation(std::uint64_t id, PyObject*& future);

}  // namespace torvane
