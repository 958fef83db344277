// src/backend/io_backend.h: the per-file backend behind AsyncFile, and the helpers every file
// operation shares (common checks, futures settled before returning, record factories).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "pyglue/os_errors.h"

namespace torvane {

struct OverlappedOp;
struct PathCall;
struct Session;

// The interface AsyncFile's methods call, one virtual slot per method. Slots returning a
// future return a new reference, or null with a Python error set. Called with the
// interpreter lock held, on the thread that called the Python method.
class IOBackendBase {
public:
    virtual ~IOBackendBase() = default;
    virtual PyObject* read(std::int64_t size) = 0;
    virtual PyObject* read_at(std::int64_t offset, std::int64_t size) = 0;
    // `view` is valid only during the call: the data is copied before it returns.
    virtual PyObject* write_at(const Py_buffer& view, std::int64_t offset) = 0;
    virtual PyObject* seek(std::int64_t offset, std::int32_t whence) = 0;
    virtual PyObject* flush() = 0;
    // fsync / fdatasync through the port (IOCPManager::sync).
    virtual PyObject* sync(bool data_only) = 0;
    virtual PyObject* close() = 0;
    virtual PyObject* tell() = 0;
    virtual PyObject* truncate(std::int64_t size) = 0;
    virtual PyObject* readinto(PyObject* target) = 0;
    virtual std::int32_t fileno() = 0;
    virtual void close_impl() = 0;
};

// The completion-port backend: it keeps only the id of its session in the engine.
class WindowsIOBackend final : public IOBackendBase {
public:
    // Opens `path` with `mode` (both UTF-8) inside the running event loop. Raises on failure
    // with nothing left open. The opening's failures and the file's are raised in `errors`'
    // style.
    WindowsIOBackend(const std::string& path, const std::string& mode, ErrorStyle errors);
    // Adopts the C runtime descriptor `fd`: reopens its file by final path for overlapped I/O,
    // or duplicates its handle. With `owns_fd` the descriptor is closed during construction
    // (once the mode is known good); otherwise it stays the caller's, untouched.
    WindowsIOBackend(std::int32_t fd, const std::string& mode, bool owns_fd, ErrorStyle errors);
    // Closes the file synchronously when it is still open.
    ~WindowsIOBackend() override;

    PyObject* read(std::int64_t size) override;
    PyObject* read_at(std::int64_t offset, std::int64_t size) override;
    PyObject* write_at(const Py_buffer& view, std::int64_t offset) override;
    PyObject* seek(std::int64_t offset, std::int32_t whence) override;
    PyObject* flush() override;
    PyObject* sync(bool data_only) override;
    PyObject* close() override;
    PyObject* tell() override;
    PyObject* truncate(std::int64_t size) override;
    PyObject* readinto(PyObject* target) override;
    std::int32_t fileno() override;
    void close_impl() override;

    std::uint64_t session_id() const { return session_id_; }

private:
    std::uint64_t session_id_ = 0;  // 0: no session (closed)
};

// ---- Helpers shared by the file operations -------------------------------------------------

// A new future of the loop running on this thread (for a file without a session, whose own
// loop is no longer known); null with the loop lookup's error outside a running loop.
PyObject* running_loop_future();

// A future of the running loop, already failed with ValueError("File not open.").
PyObject* not_open_future();

// When the session is closed (or closing): a future of its loop already failed with
// ValueError("I/O operation on closed file."); otherwise null with no error set. Also null
// with an error set when the future cannot be made: check PyErr_Occurred().
PyObject* closed_future(Session& session);

// True when reads and writes must be refused with KeyboardInterrupt("interrupted"): the
// engine was interrupted, or the file began closing after the closed check.
bool refused_as_interrupted(const Session& session);

// A record reading into a new bytes object of `size` bytes, its result (kinds read and read to
// the end), or writing from a buffer of its own (kind write): pooled when `size` <=
// `threshold`, else a heap block of exactly `size` bytes. Holds a reference to `future`. Null
// with MemoryError set when no buffer can be had.
OverlappedOp* new_buffer_op(std::uint32_t size, PyObject* future, std::uint8_t kind, std::uint32_t threshold);

// A record flushing the file (kind kSyncOp or kDataSyncOp): no buffer. Holds a reference to
// `future` and its bound set_result. Null with an error set on failure.
OverlappedOp* new_flush_op(PyObject* future, std::uint8_t kind);

// A record of a path operation: takes over `call`. Holds a reference to `future` and its
// bound set_result. Null with an error set on failure (`call` is then deleted).
OverlappedOp* new_path_op(PyObject* future, PathCall* call);

// A record reading straight into the caller's memory; it takes over `view` and a reference to
// `target`. Null with an error set on failure (the view is then released).
OverlappedOp* new_view_op(PyObject* target, const Py_buffer& view, std::uint32_t size, PyObject* future);

}  // namespace torvane
