// src/pyglue/os_errors.h: the one mapping from Windows error codes to Python exceptions.
#pragma once

#include <Python.h>

#include <cstdint>

namespace torvane {

// Borrowed reference to the exception class for `code`: FileNotFoundError for 2 and 3,
// PermissionError for 5, 19 and 32, FileExistsError for 80, OSError for every other code.
// Needs the interpreter lock.
PyObject* exception_class_for_error(std::int32_t code);

// Raises the exception for `code` by throwing nanobind::python_error; never returns. With
// a `path` the text names it ("No such file or directory: '<path>'" for 2 and 3,
// "Permission denied: '<path>'" for 5, "File exists: '<path>'" for 80, else
// "<message>: '<path>'"), cut to at most 511 bytes at a whole UTF-8 character; without one
// the text is `message`. The exception is the class called with (code, text), so errno and
// strerror are set; if that call fails, its own error is raised instead.
// Needs the interpreter lock; `path` may be nullptr.
[[noreturn]] void raise_windows_error(std::int32_t code, const char* message, const char* path);

}  // namespace torvane
