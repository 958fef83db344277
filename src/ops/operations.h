// src/ops/operations.h: the file operations behind AsyncFile's methods, and the path
// operation behind torvane.os.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

namespace torvane {

struct PathCall;

namespace ops {

// ---- File operations (read.cpp, write.cpp, position.cpp) -----------------------------------
// Each works on the file whose session is `id` and returns a new reference to a future of the
// loop the file was opened on, or null with a Python error set. A file without a session gets
// a future of the running loop failed with ValueError("File not open."), a closed one a future
// failed with ValueError("I/O operation on closed file."). Interpreter lock held, on the thread
// that called the Python method.
PyObject* read(std::uint64_t id, std::int64_t size);
PyObject* read_at(std::uint64_t id, std::int64_t offset, std::int64_t size);
PyObject* readinto(std::uint64_t id, PyObject* target);
PyObject* write_at(std::uint64_t id, const Py_buffer& view, std::int64_t offset);
PyObject* seek(std::uint64_t id, std::int64_t offset, std::int32_t whence);
PyObject* tell(std::uint64_t id);
PyObject* truncate(std::uint64_t id, std::int64_t size);
PyObject* flush(std::uint64_t id);
// fsync (`data_only`: fdatasync) through the file's port: resolves with None once the data
// of every write completed before the call is on the device, fails with the error
// otherwise. The loop's thread never waits for the device.
PyObject* sync(std::uint64_t id, bool data_only);

// The position read or set at once, without a future: how the package's line reading moves
// it past the lines it found in what it read ahead. False with ValueError set ("File not
// open." / "I/O operation on closed file.") on a file that is not open.
bool position_now(std::uint64_t id, std::int64_t& position);
bool set_position_now(std::uint64_t id, std::int64_t position);
// How many writes and truncations were issued through the file so far (Session::changes_issued),
// at once; false with ValueError set as above.
bool changes_now(std::uint64_t id, std::uint64_t& changes);

// What Python's files say of an operation on a closed file.
constexpr const char* closed_file_message = "I/O operation on closed file.";
// A future of the running loop already failed with ValueError(closed_file_message): what a
// file of the POSIX error style gives once it is closed and its session gone, as Python's
// closed files answer (operation_checks.cpp). New reference, or null with an error set.
PyObject* closed_file_future();

// ---- Path operations (path_ops.cpp) ---------------------------------------------------------
// Issues `call` (taken over) on the engine's port and returns a new future of `loop` that
// it resolves with PathCall::result_value or fails with PathCall::error_value. Null with
// an error set when it cannot be issued (the engine not running). Interpreter lock held.
PyObject* path_operation(std::unique_ptr<PathCall> call, PyObject* loop);

}  // namespace ops
}  // namespace torvane
