// src/pyglue/os_errors.h: the one mapping from Windows error codes to Python exceptions, in
// the two styles a file can raise them.
#pragma once

#include <Python.h>

#include <cstdint>

namespace torvane {

// How a file's failures reach Python. `windows`: AsyncFile's own errors, the class chosen by
// the Windows code and that code as errno. `posix`: as Python's open() and os raise them,
// OSError(errno, os.strerror(errno)[, filename]), whose class follows from the errno
// (FileNotFoundError, IsADirectoryError, ...), and io.UnsupportedOperation for a transfer
// the file's access refuses. Chosen per file when it opens; the package opens in `posix`.
enum class ErrorStyle : std::uint8_t { windows, posix };

// The errno a Windows code stands for when the errno itself was not kept: one-to-one where
// one errno maps to the code; for a code several share, the usual one (ERROR_ACCESS_DENIED
// EACCES, ERROR_PATH_NOT_FOUND ENOENT, ERROR_DISK_FULL ENOSPC, ERROR_TOO_MANY_OPEN_FILES
// EMFILE, ERROR_GEN_FAILURE and unknown codes EIO). Pure.
int errno_for_error(std::int32_t code);

// A new OSError for a failure with Windows `code` and, where the platform kept it, the errno
// `err` (0: unknown, then errno_for_error(code) stands in), in `style`. `windows`: the
// class of exception_class_for_error called with (code, message), or with the text of
// raise_windows_error when `path` is given. `posix`: OSError(errno, strerror(errno)) with
// `path` as filename when given (UTF-8). Returns null with the Python error set if it cannot
// be made. Needs the interpreter lock; `path` may be nullptr.
PyObject* new_os_error(ErrorStyle style, std::int32_t code, int err, const char* message, const char* path);

// OSError(code, message) in the windows style, OSError called whatever class
// exception_class_for_error gives `code` (OSError itself still picks a subclass for a code that
// is also an errno it knows, as 2 is ENOENT): what a transfer the system refused at once and a
// failed flush, seek or truncate raise in that style (a refused write's ERROR_ACCESS_DENIED is
// an OSError there, where an open's is a PermissionError). Null with the Python error set if it
// cannot be made. Needs the interpreter lock.
PyObject* new_plain_os_error(std::int32_t code, const char* message);

// OSError(err, strerror(err)) as os raises it, its class following from the errno, naming
// `filename`, and for a failure between two paths also `filename2` (both borrowed, null:
// none), in os's order: (err, strerror, filename, None, filename2) when `filename2` is given,
// else (err, strerror, filename) when `filename` is. Null with the Python error set if it
// cannot be made. Needs the interpreter lock.
PyObject* new_errno_error(int err, PyObject* filename, PyObject* filename2);

// Raises new_os_error(...) by throwing nanobind::python_error; never returns.
[[noreturn]] void raise_os_error(ErrorStyle style, std::int32_t code, int err, const char* message, const char* path);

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
