// src/pyglue/os_errors.cpp: turning Windows error codes into Python exceptions.
#include "pyglue/os_errors.h"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdio>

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

void raise_windows_error(std::int32_t code, const char* message, const char* path) {
    PyObject* cls = exception_class_for_error(code);

    char formatted[error_text_capacity];
    const char* text = message;
    if (path != nullptr) {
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
        text = formatted;
    }

    PyObject* exception = PyObject_CallFunction(cls, "is", static_cast<int>(code), text);
    if (exception == nullptr) {
        throw nanobind::python_error();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
    throw nanobind::python_error();
}

}  // namespace torvane
