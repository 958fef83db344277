// src/backend/io_backend.h: the per-file backend behind AsyncFile.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "pyglue/os_errors.h"

namespace torvane {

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
    // fsync / fdatasync through the port (ops::sync).
    virtual PyObject* sync(bool data_only) = 0;
    virtual PyObject* close() = 0;
    virtual PyObject* tell() = 0;
    virtual PyObject* truncate(std::int64_t size) = 0;
    virtual PyObject* readinto(PyObject* target) = 0;
    virtual std::int32_t fileno() = 0;
    virtual void close_impl() = 0;
    // The position at once, without a future (ops::position_now, ops::set_position_now):
    // false with ValueError set on a file that is not open.
    virtual bool position_now(std::int64_t& position) = 0;
    virtual bool set_position_now(std::int64_t position) = 0;
    virtual bool changes_now(std::uint64_t& changes) = 0;  // ops::changes_now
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
    bool position_now(std::int64_t& position) override;
    bool set_position_now(std::int64_t position) override;
    bool changes_now(std::uint64_t& changes) override;

    std::uint64_t session_id() const { return session_id_; }

private:
    std::uint64_t session_id_ = 0;  // 0: no session (closed)
};

}  // namespace torvane
