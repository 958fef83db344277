// src/engine/path_call.cpp: what a path request's record carries and the Python values of its
// outcome: the result of each operation, the OSError of a failure.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/path_call.h"
#include "pyglue/gil_release.h"
#include "pyglue/os_errors.h"

namespace torvane {

using namespace win;

namespace {

PyObject* names_list(const char* data, std::size_t size) {
    PyObject* names = PyList_New(0);
    if (names == nullptr) return nullptr;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::strlen(data + at);
        PyObject* name = PyBytes_FromStringAndSize(data + at, static_cast<Py_ssize_t>(length));
        if (name == nullptr || PyList_Append(names, name) != 0) {
            Py_XDECREF(name);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(name);
        at += length + 1;
    }
    return names;
}

// PATH_SCAN_DIRECTORY's block as a list of (name, ino, kind, target_kind, errno) tuples.
PyObject* entries_list(const char* data, std::size_t size) {
    PyObject* entries = PyList_New(0);
    if (entries == nullptr) return nullptr;
    for (std::size_t at = 0; at + sizeof(PATH_DIRECTORY_ENTRY) < size;) {
        PATH_DIRECTORY_ENTRY head;
        std::memcpy(&head, data + at, sizeof head);
        at += sizeof head;
        const std::size_t length = std::strlen(data + at);
        PyObject* name = PyBytes_FromStringAndSize(data + at, static_cast<Py_ssize_t>(length));
        // "N" takes over the name's reference, also when the tuple cannot be made.
        PyObject* entry = name == nullptr ? nullptr
                                          : Py_BuildValue("(NKIIi)", name, static_cast<unsigned long long>(head.ino),
                                                          head.kind, head.target_kind, head.error);
        if (entry == nullptr || PyList_Append(entries, entry) != 0) {
            Py_XDECREF(entry);
            Py_DECREF(entries);
            return nullptr;
        }
        Py_DECREF(entry);
        at += length + 1;
    }
    return entries;
}

}  // namespace

PathCall::~PathCall() {
    std::free(request.data);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (cuts_in_flight != nullptr) cuts_in_flight->fetch_sub(1, std::memory_order_release);
    if (!may_release_references()) return;
    Py_XDECREF(filename);
    Py_XDECREF(filename2);
}

PyObject* PathCall::result_value() const {
    switch (request.operation) {
        case PATH_STAT: {
            const PATH_STAT_DATA& s = request.stat;
            return Py_BuildValue("(IKKIIIKLLLIKK)", s.mode, static_cast<unsigned long long>(s.ino),
                                 static_cast<unsigned long long>(s.dev), s.nlink, s.uid, s.gid,
                                 static_cast<unsigned long long>(s.size), static_cast<long long>(s.atime_ns),
                                 static_cast<long long>(s.mtime_ns), static_cast<long long>(s.ctime_ns), s.blksize,
                                 static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.rdev));
        }
        case PATH_LIST_DIRECTORY: return names_list(request.data, request.data_size);
        case PATH_SCAN_DIRECTORY: return entries_list(request.data, request.data_size);
        case PATH_READ_LINK: return PyBytes_FromStringAndSize(request.data, static_cast<Py_ssize_t>(request.data_size));
        case PATH_COPY_FILE:
        case PATH_SEND_FILE:
        case PATH_OPEN_FILE: return PyLong_FromUnsignedLongLong(request.count);
        case PATH_FILE_SYSTEM: {
            PATH_FILE_SYSTEM_DATA s{};
            if (request.data_size == sizeof s) std::memcpy(&s, request.data, sizeof s);
            return Py_BuildValue("(KKKKKKKKKKK)", s.block_size, s.fragment_size, s.blocks, s.blocks_free,
                                 s.blocks_available, s.files, s.files_free, s.files_available, s.flags, s.name_max,
                                 s.id);
        }
        default: Py_RETURN_NONE;
    }
}

PyObject* PathCall::error_value() const {
    const int err = request.error != 0 ? request.error : EIO;
    // A copy names the file its failure is about, or both when it failed between them.
    const bool copy = request.operation == PATH_COPY_FILE;
    PyObject* first = copy && request.failed_path == 2 ? filename2 : filename;
    PyObject* second = !copy || request.failed_path == 3 ? filename2 : nullptr;
    // A descriptor that could not even be duplicated for a listing names no file, as dup's
    // own error does not.
    const bool listing = request.operation == PATH_LIST_DIRECTORY || request.operation == PATH_SCAN_DIRECTORY;
    if (listing && (request.flags & PATH_OF_DESCRIPTOR) != 0 && request.failed_path == 0) first = nullptr;
    return new_errno_error(err, first, second);
}

}  // namespace torvane
