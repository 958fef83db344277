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
    // style. `as_open`: reads of more than one transfer are gathered from several. Without
    // `truncate`, a mode that truncates (w) opens a big regular file with its contents, for
    // the caller to cut off the loop; a smaller one is truncated at once.
    WindowsIOBackend(const std::string& path, const std::string& mode, ErrorStyle errors, bool as_open,
                     bool truncate = true);
    // Adopts the C runtime descriptor `fd`: reopens its file by final path for overlapped I/O,
    // or duplicates its handle. With `owns_fd` the descriptor is closed during construction
    // (once the mode is known good); otherwise it stays the caller's, untouched.
    // `as_open` adopts it as Python's open() does instead: the mode's disposition is not
    // applied ("w" empties nothing, "x" refuses nothing), the position starts at the
    // descriptor's offset (at the end in append mode) and the descriptor's offset follows it,
    // `owns_fd` closes the descriptor when the file closes (and never on a failed adoption),
    // and large reads are gathered as by path.
    WindowsIOBackend(std::int32_t fd, const std::string& mode, bool owns_fd, ErrorStyle errors, bool as_open);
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
    // After an open that left truncation to the caller: truncates the file at once when it is
    // a regular file too small for its cut to take long. Raises (closing it) as the open
    // would when that fails.
    void truncate_if_small(const std::string& path);
    // `operation(session_id_, arguments...)`; in the POSIX error style a file closed through
    // this backend fails as Python's closed files do instead (ops::closed_file_future).
    template <class Operation, class... Arguments>
    PyObject* operate(Operation operation, Arguments&&... arguments);
    // Whether the file was closed through this backend and answers in the POSIX style; then
    // ValueError(ops::closed_file_message) is set.
    bool refuses_as_closed() const;

    std::uint64_t session_id_ = 0;  // 0: no session (closed)
    ErrorStyle errors_ = ErrorStyle::windows;
};

}  // namespace torvane
