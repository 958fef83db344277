// src/pyglue/os_errors.cpp: turning Windows error codes into Python exceptions.
#include "pyglue/os_errors.h"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "pyglue/py_globals.h"

namespace torvane {
namespace {

constexpr std::size_t error_text_capacity = 512;  // 511 bytes of text and the terminator

// Falls back on the interpreter's own class when the cache could not be filled at load.
PyObject* cached_or(PyObject* cached, PyObject* builtin) { return cached != nullptr ? cached : builtin; }

// The length of the longest prefix of text[0, len) that does not end inside a multi-byte
// UTF-8 sequence.
std::size_t whole_utf8_prefix(const char* text, std::size_t len) {
    std::size_t lead = len;
    while (lead > 0 && len - lead < 4 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead == 0) {
        return len;
    }
    --lead;  // the byte that starts the last sequence
    const auto first = static_cast<unsigned char>(text[lead]);
    const std::size_t needed = first < 0x80            ? 1
                               : (first & 0xE0) == 0xC0 ? 2
                               : (first & 0xF0) == 0xE0 ? 3
                               : (first & 0xF8) == 0xF0 ? 4
                                                        : 1;
    return len - lead < needed ? lead : len;
}

}  // namespace

PyObject* exception_class_for_error(std::int32_t code) {
    switch (code) {
        case 2:   // ERROR_FILE_NOT_FOUND
        case 3:   // ERROR_PATH_NOT_FOUND
            return cached_or(py_globals.file_not_found_error, PyExc_FileNotFoundError);
        case 5:   // ERROR_ACCESS_DENIED
        case 19:  // ERROR_WRITE_PROTECT
        case 32:  // ERROR_SHARING_VIOLATION
            return cached_or(py_globals.permission_error, PyExc_PermissionError);
        case 80:  // ERROR_FILE_EXISTS
            return cached_or(py_globals.file_exists_error, PyExc_FileExistsError);
        default:
            return cached_or(py_globals.os_error, PyExc_OSError);
    }
}

namespace {

// The Windows-style text for `code` naming `path`, cut to fit `formatted`.
const char* windows_text(std::int32_t code, const char* message, const char* path, char (&formatted)[error_text_capacity]) {
    if (path == nullptr) return message;
    int written;
    switch (code) {
        case 2:
        case 3:
            written = std::snprintf(formatted, sizeof formatted, "No such file or directory: '%s'", path);
            break;
        case 5:
            written = std::snprintf(formatted, sizeof formatted, "Permission denied: '%s'", path);
            break;
        case 80:
            written = std::snprintf(formatted, sizeof formatted, "File exists: '%s'", path);
            break;
        default:
            written = std::snprintf(formatted, sizeof formatted, "%s: '%s'", message, path);
            break;
    }
    // A cut text must still decode: drop a partial character at the cut.
    if (written >= static_cast<int>(sizeof formatted)) {
        formatted[whole_utf8_prefix(formatted, sizeof formatted - 1)] = '\0';
    }
    return formatted;
}

PyObject* new_posix_error(int err, const char* path) {
    if (path == nullptr) return new_errno_error(err, nullptr, nullptr);
    PyObject* filename = PyUnicode_DecodeFSDefault(path);
    if (filename == nullptr) return nullptr;
    PyObject* exception = new_errno_error(err, filename, nullptr);
    Py_DECREF(filename);
    return exception;
}

// `cls`(code, the Windows-style text).
PyObject* new_windows_error(PyObject* cls, std::int32_t code, const char* message, const char* path) {
    char formatted[error_text_capacity];
    return PyObject_CallFunction(cls, "is", static_cast<int>(code), windows_text(code, message, path, formatted));
}

}  // namespace

int errno_for_error(std::int32_t code) {
    switch (code) {
        case 2: return ENOENT;     // ERROR_FILE_NOT_FOUND
        case 3: return ENOENT;     // ERROR_PATH_NOT_FOUND: also ENOTDIR
        case 4: return EMFILE;     // ERROR_TOO_MANY_OPEN_FILES: also ENFILE
        case 5: return EACCES;     // ERROR_ACCESS_DENIED: also EPERM, EISDIR
        case 6: return EBADF;      // ERROR_INVALID_HANDLE
        case 8: return ENOMEM;     // ERROR_NOT_ENOUGH_MEMORY
        case 19: return EROFS;     // ERROR_WRITE_PROTECT
        case 32: return ETXTBSY;   // ERROR_SHARING_VIOLATION
        case 80: return EEXIST;    // ERROR_FILE_EXISTS
        case 87: return EINVAL;    // ERROR_INVALID_PARAMETER
        case 112: return ENOSPC;   // ERROR_DISK_FULL: also EDQUOT
        case 131: return EINVAL;   // ERROR_NEGATIVE_SEEK
        case 206: return ENAMETOOLONG;  // ERROR_FILENAME_EXCED_RANGE
        case 223: return EFBIG;    // ERROR_FILE_TOO_LARGE
        case 995: return ECANCELED;  // ERROR_OPERATION_ABORTED
        default: return EIO;       // ERROR_IO_DEVICE, ERROR_GEN_FAILURE and the rest
    }
}

PyObject* new_os_error(ErrorStyle style, std::int32_t code, int err, const char* message, const char* path) {
    if (style == ErrorStyle::posix) return new_posix_error(err != 0 ? err : errno_for_error(code), path);
    return new_windows_error(exception_class_for_error(code), code, message, path);
}

PyObject* new_plain_os_error(std::int32_t code, const char* message) {
    return new_windows_error(cached_or(py_globals.os_error, PyExc_OSError), code, message, nullptr);
}

PyObject* new_errno_error(int err, PyObject* filename, PyObject* filename2) {
    PyObject* cls = cached_or(py_globals.os_error, PyExc_OSError);
    if (filename2 != nullptr) {
        return PyObject_CallFunction(cls, "isOOO", err, std::strerror(err), filename, Py_None, filename2);
    }
    if (filename != nullptr) return PyObject_CallFunction(cls, "isO", err, std::strerror(err), filename);
    return PyObject_CallFunction(cls, "is", err, std::strerror(err));
}

void raise_os_error(ErrorStyle style, std::int32_t code, int err, const char* message, const char* path) {
    PyObject* exception = new_os_error(style, code, err, message, path);
    if (exception == nullptr) {
        throw nanobind::python_error();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
    throw nanobind::python_error();
}

void raise_windows_error(std::int32_t code, const char* message, const char* path) {
    raise_os_error(ErrorStyle::windows, code, 0, message, path);
}

}  // namespace torvane
