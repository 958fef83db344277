// src/engine/path_call.h: what a path operation's record carries besides the OVERLAPPED: the
// platform request, the paths it names, the names to put in its error, and its loop.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32.h"

namespace torvane {

struct LoopServices;

// Owned by its record (OverlappedOp::path_call) and destroyed with the record's references,
// with the interpreter lock held.
struct PathCall {
    PathCall() = default;
    ~PathCall();
    PathCall(const PathCall&) = delete;
    PathCall& operator=(const PathCall&) = delete;

    win::PATH_REQUEST request;
    // The bytes request.path / path2 point into, when the operation names them.
    std::string path, path2;
    bool has_path = false, has_path2 = false;
    // The objects the caller named the paths with, for the error (os puts them there as given);
    // new references, or null.
    PyObject* filename = nullptr;
    PyObject* filename2 = nullptr;
    // Keeps the loop's dispatcher, through which the result is delivered, alive.
    std::shared_ptr<LoopServices> services;
    // Work of an open file on a worker (PATH_CALL; IOCPManager::issue_file_work): a handle of
    // the call's own, which its routine closes there, since that close may be the file's last
    // and free its blocks; the destructor closes it when the routine never ran. `size` is the
    // new end of a truncation.
    win::HANDLE handle = win::INVALID_HANDLE_VALUE;
    std::int64_t size = 0;
    // A truncation's file counts its cuts in flight here (Session::cuts_in_flight); the routine
    // lowers the count once the cut is made, or the destructor when the routine never ran.
    std::atomic<std::int32_t>* cuts_in_flight = nullptr;

    // The future's result: for PATH_STAT a tuple (mode, ino, dev, nlink, uid, gid, size,
    // atime_ns, mtime_ns, ctime_ns, blksize, blocks, rdev); for PATH_LIST_DIRECTORY a list of
    // bytes names; for PATH_SCAN_DIRECTORY a list of (name, ino, kind, target_kind, errno)
    // tuples, PATH_DIRECTORY_ENTRY's fields after the bytes name; for PATH_READ_LINK bytes; for
    // PATH_COPY_FILE and PATH_SEND_FILE the bytes moved; for PATH_OPEN_FILE the descriptor;
    // for PATH_FILE_SYSTEM a tuple of PATH_FILE_SYSTEM_DATA's fields; else None. New
    // reference, or null with an error set.
    PyObject* result_value() const;
    // The OSError of the failed call, as os raises it: its errno, strerror and file names.
    PyObject* error_value() const;
};

}  // namespace torvane
