// src/module/async_file_binding.cpp: the AsyncFile class: each instance owns one open file
// through its backend, and every method forwards to one backend slot.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/io_backend.h"
#include "core/open_mode.h"
#include "module/bindings.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace torvane {

namespace {

// Owns the file's backend; nothing else holds it.
struct BackendHolder {
    // Filled by construct() before the holder is handed to the file object and not reset
    // afterwards in this code, so the methods use it without a null check.
    std::unique_ptr<IOBackendBase> io_backend;
};

// The C++ state inside each Python AsyncFile instance. It stays an aggregate, which lets
// construct() initialize it with braces from the holder alone and leave both refusal flags at
// their defaults. A constructor or a new first member would change what that brace initialization
// means.
struct PyAsyncFile {
    // Non-null once construct() has run. Ownership runs in one line, from the Python instance to
    // the holder to the backend, so destroying the instance destroys the backend with it.
    std::unique_ptr<BackendHolder> holder;
    // Set only in the POSIX error style, for a mode that does not read (write): such
    // transfers are refused at the call with io.UnsupportedOperation, as Python's files do,
    // also where the native file would answer without asking the system (a read at the end).
    bool refuses_reads = false;
    // The counterpart for a mode that does not write. In the Windows error style both flags stay
    // false, and a transfer that does not fit the mode goes on to the backend, which answers for
    // it.
    bool refuses_writes = false;

    // Dereferences two pointers unchecked, so it requires a finished construct(). A closed file
    // still has its backend: the binding keeps no closed state of its own, and each slot reports
    // that case itself.
    IOBackendBase& backend() { return *holder->io_backend; }

    // Throws out of the call instead of returning a failed future. The reading methods run it
    // before they convert any argument, so on a file that refuses reads, read("x") raises
    // UnsupportedOperation and not the TypeError for a bad size.
    void check_readable() const {
        if (refuses_reads) refuse("File not open for reading");
    }
    // Called before the data's buffer is requested, so a refused write never takes a view that
    // would have to be released.
    void check_writable() const {
        if (refuses_writes) refuse("File not open for writing");
    }

    // The Python error has to be set before the throw, because nb::python_error takes over the
    // error that is current when it is constructed. nanobind raises it again on the way back to
    // Python. Needs the interpreter lock.
    [[noreturn]] static void refuse(const char* message) {
        PyErr_SetString(py_globals.unsupported_operation, message);
        throw nb::python_error();
    }
};

// The Python side passes a plain bool, while the backends take the enum; both constructors convert
// through here so that they agree on the meaning.
ErrorStyle error_style(bool posix_errors) { return posix_errors ? ErrorStyle::posix : ErrorStyle::windows; }

// Constructs the file object around an opened backend; `mode` has been parsed by the backend.
void construct(PyAsyncFile* self, std::unique_ptr<IOBackendBase> backend, const std::string& mode, bool posix_errors) {
    // Allocated while `backend` still owns the opened file. If the allocation throws, the
    // parameter's destructor disposes of the backend and nothing has been written to `self` yet.
    auto holder = std::make_unique<BackendHolder>();
    holder->io_backend = std::move(backend);
    // nanobind hands __init__ raw storage for the instance, so the object has to be created in
    // place. Assigning to *self instead would run a move assignment on members that were never
    // constructed.
    new (self) PyAsyncFile{std::move(holder)};
    // Has to follow the placement new, which sets both flags to false and would wipe out anything
    // stored earlier.
    if (posix_errors) {
        // The mode is parsed a second time because the binding keeps no result of the backend's
        // own parse. A mode that parses as readable but not writable leaves refuses_reads false
        // and sets refuses_writes; one that allows both sets neither.
        const OpenMode parsed = parse_mode(mode);
        self->refuses_reads = !parsed.readable;
        self->refuses_writes = !parsed.writable;
    }
}

// An integer argument converted as Python's own file and os calls convert theirs: TypeError
// for what is not an integer (has no __index__), OverflowError for a value that does not fit.
std::int64_t int64_argument(nb::handle value) {
    // The handle comes in unconverted, so that Python's own conversion picks the exception. With a
    // typed parameter, nanobind would answer each unsuitable value with the same TypeError about
    // incompatible arguments.
    const long long converted = PyLong_AsLongLong(value.ptr());
    // -1 is both a legal value and the error return, so the pending error tells them apart: an
    // argument of -1 passes through as -1, while 2**63 also gives -1 but with OverflowError set.
    if (converted == -1 && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

// Used for `whence`. It goes through long because the C API converts to that type, and then
// narrows in a checked step.
std::int32_t int32_argument(nb::handle value) {
    const long converted = PyLong_AsLong(value.ptr());
    if (converted == -1 && PyErr_Occurred()) throw nb::python_error();
    // Matters where long is 64 bits wide: 2147483648 converts without an error there and is caught
    // here. Where long has 32 bits, PyLong_AsLong has already raised OverflowError and this test
    // cannot be true.
    if (converted < INT32_MIN || converted > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw nb::python_error();
    }
    // Loses nothing, as the range was checked just above.
    return static_cast<std::int32_t>(converted);
}

// A slot's result: a new reference, or null with the Python error to raise.
nb::object forward(PyObject* result) {
    // Null means that the call itself raises, with the error the slot has set. A failure delivered
    // through a future is a non-null result and passes through here like a success.
    if (result == nullptr) throw nb::python_error();
    // Takes over the slot's reference without adding one. Using nb::borrow here would leak one
    // reference for each call.
    return nb::steal(result);
}

// Runs `slot` with a simple buffer view of `data`, released as soon as the slot returns.
template <class Slot>
nb::object with_simple_view(nb::handle data, Slot&& slot) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes and accepts read-only objects. A str fails
    // with TypeError and a memoryview with a step with BufferError; after such a failure there is
    // no view to release.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    // The slot must report failure by returning null with a Python error set. A C++ exception
    // would leave this function past the release below, and a bytearray would then stay locked
    // against resizing.
    PyObject* result = slot(view);
    // Released before forward(), which throws on null. From here on the caller may change or
    // resize its object, so whatever a pending write needs must have been copied or referenced by
    // the backend during the slot.
    PyBuffer_Release(&view);
    return forward(result);
}

}  // namespace

// The class's text is also the stub's (python/_torvane.pyi is generated from the module), so
// each method's documentation says what its future resolves to and what it fails with.
constexpr const char* async_file_doc =
    "A file open for asynchronous I/O on the event loop that was running when it opened.\n"
    "\n"
    "Every method except fileno() returns an asyncio future of that loop.";

constexpr const char* open_path_doc =
    "Open the file at `path` (UTF-8) with `mode`: the letters r, w, a, x and + in any order\n"
    "(b and t are accepted and ignored). Needs a running event loop.\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, FileExistsError, ...) when the file\n"
    "cannot be opened, ValueError for a bad mode or a path with a null character, and\n"
    "RuntimeError outside a running loop or after cleanup(). With `_truncate` false, a mode\n"
    "with w keeps the file's contents, for the caller to truncate.\n"
    "\n"
    "`_as_open` (torvane.open's files) gathers reads of 4 GiB or more from several transfers\n"
    "instead of refusing them with OverflowError.";

constexpr const char* open_fd_doc =
    "Adopt the open descriptor `fd`: a regular file is reopened with torvane's own offset and\n"
    "flags, a pipe, socket or device is duplicated. With `owns_fd` the descriptor is closed\n"
    "during construction. Needs a running event loop.\n"
    "\n"
    "Raises OSError when the descriptor cannot be reopened or duplicated, PermissionError\n"
    "for a writing mode on a descriptor not open for writing, ValueError for a bad mode or an\n"
    "O_DIRECT descriptor, and RuntimeError outside a running loop or after cleanup().\n"
    "\n"
    "`_as_open` (torvane.open's files) adopts it as open() does: nothing is emptied or\n"
    "refused by the mode, the position starts at the descriptor's offset and the offset\n"
    "follows it, `owns_fd` closes the descriptor when the file closes, and large reads are\n"
    "gathered as by path.";

// The failures listed here arrive through the future. A `size` that is no integer, or does not fit
// 64 bits, raises at the call, as does a mode that does not read in the POSIX error style.
constexpr const char* read_doc =
    "Read up to `size` bytes from the position (to the end when `size` is None or < 0); the\n"
    "position moves past what was read.\n"
    "\n"
    "Resolves to bytes, b\"\" at the end of the file. The future fails with ValueError on a\n"
    "closed file, with OSError when the system refuses the transfer (errno 995 when close()\n"
    "cancelled it; ECANCELED for torvane.open's files) and with KeyboardInterrupt after Ctrl+C.";

constexpr const char* read_at_doc =
    "Read up to `size` bytes at `offset` (to the end when `size` < 0); the position stays.\n"
    "\n"
    "Resolves to bytes, b\"\" at or past the end. The future fails with ValueError on a closed\n"
    "file, with io.UnsupportedOperation on a pipe, socket or terminal, with OSError when the\n"
    "system refuses the transfer (errno 995 when close() cancelled it; ECANCELED for\n"
    "torvane.open's files) and with KeyboardInterrupt after Ctrl+C.";

constexpr const char* readinto_doc =
    "Read into the writable buffer `buf` from the position; the position moves past what was\n"
    "read.\n"
    "\n"
    "Resolves to the number of bytes stored, 0 at the end of the file. Raises TypeError at once\n"
    "when `buf` is not a writable buffer. The future fails with ValueError on a closed file\n"
    "and with OSError when the system refuses the transfer (errno 995 when close() cancelled\n"
    "it; ECANCELED for torvane.open's files).";

constexpr const char* write_doc =
    "Write `data` (any object with the buffer protocol) at the position, at the file's real\n"
    "end in append mode; the position moves past it. The data is copied before the call\n"
    "returns, except a bytes object larger than buffer_size, which cannot change and is held\n"
    "until the write is over.\n"
    "\n"
    "Resolves to the number of bytes written. Raises TypeError at once when `data` is not a\n"
    "buffer and OverflowError when it exceeds 4 GiB - 1. The future fails with ValueError on a\n"
    "closed file, with OSError when the system refuses the transfer (errno 131 for a position\n"
    "before the start of the file, errno 995 when close() cancelled it; EINVAL and ECANCELED\n"
    "for torvane.open's files) and with KeyboardInterrupt after Ctrl+C.";

// The ValueError for a negative offset and the OverflowError for the end of the range are raised
// by the binding below, before the backend is called.
constexpr const char* write_at_doc =
    "Write `data` at `offset`; the position stays. The data is copied before the call returns\n"
    "(a bytes object larger than buffer_size is held instead).\n"
    "\n"
    "Resolves to the number of bytes written. Raises ValueError at once for a negative offset\n"
    "or in append mode, OverflowError when offset + len(data) passes 2^63 - 1 or the data\n"
    "exceeds 4 GiB - 1, and TypeError when `data` is not a buffer. The future fails with\n"
    "ValueError on a closed file, with OSError when the system refuses the transfer (errno 995\n"
    "when close() cancelled it; ECANCELED for torvane.open's files) and with KeyboardInterrupt\n"
    "after Ctrl+C.";

constexpr const char* seek_doc =
    "Move the position to `offset` from the start (`whence` 0), the position (1) or the end\n"
    "(2).\n"
    "\n"
    "Resolves (already done) to the new position. The future fails with ValueError on a\n"
    "closed file or for another `whence`.";

constexpr const char* tell_doc =
    "Resolves (already done) to the position. The future fails with ValueError on a closed\n"
    "file.";

constexpr const char* truncate_doc =
    "Cut or extend the file to `size` bytes; the position stays.\n"
    "\n"
    "Resolves (already done) to None. The future fails with ValueError on a closed file or\n"
    "for a negative `size`, and with OSError when the system refuses the change. A file of the\n"
    "torvane package that this cuts by 1 MiB or more is cut on a worker instead: the size and\n"
    "position change at once, the future resolves once the file is cut, and a write issued\n"
    "meanwhile waits for the cut.";

constexpr const char* flush_doc =
    "Write the file's data through to the disk.\n"
    "\n"
    "Resolves (already done) to None. The future fails with ValueError on a closed file and\n"
    "with OSError when the system refuses the flush.";

constexpr const char* fsync_doc =
    "Writes the file's data and metadata to its device without blocking the event loop.\n"
    "\n"
    "Returns a future that resolves with None once the data of every write completed before\n"
    "the call is durable; writes still in flight are not waited for. The future fails with\n"
    "the OSError of the failed fsync (a file that cannot be flushed, such as a pipe: EINVAL),\n"
    "or with ValueError on a closed file.";

constexpr const char* fdatasync_doc =
    "As fsync(), writing the data and only the metadata needed to read it back.\n"
    "\n"
    "Returns a future that resolves with None once that is durable; it fails as fsync()'s.";

constexpr const char* close_doc =
    "Let the writes in flight finish, cancel the reads in flight, wait up to close_timeout_ms\n"
    "in all and close the file. Every outstanding operation still settles: with its result, or\n"
    "with OSError errno 995 (ECANCELED for torvane.open's files) when it was cancelled.\n"
    "\n"
    "Resolves (already done) to None; for a file of the torvane package that holds 1 MiB or\n"
    "more, once a worker has closed it.";

constexpr const char* fileno_doc =
    "Return at once a new descriptor for the file, which the caller owns and closes; -1 when\n"
    "the file is closed or no descriptor can be made.";

constexpr const char* close_impl_doc = "Close the file at once, without a future (used at exit).";

// Registers the class and its methods on the module. Most integer and buffer arguments arrive as
// untyped handles, so nb::sig spells out the signatures for the generated stub. Those strings are
// plain text that nothing checks against the lambdas: a changed parameter, default or name has to
// be changed in both places.
void bind_async_file(nb::module_& m) {
    nb::class_<PyAsyncFile>(m, "AsyncFile", async_file_doc)
        .def(
            "__init__",
            [](PyAsyncFile* self, const std::string& path, const std::string& mode, bool posix_errors, bool as_open,
               bool truncate) {
                // The backend argument opens the file before construct() is entered, so an
                // exception from opening leaves the instance unconstructed. This overload is tried
                // first and takes a str; an integer does not convert to std::string and falls
                // through to the descriptor overload.
                construct(self,
                          std::make_unique<WindowsIOBackend>(path, mode, error_style(posix_errors), as_open, truncate),
                          mode, posix_errors);
            },
            "path"_a, "mode"_a = "rb", nb::kw_only(), "_posix_errors"_a = false, "_as_open"_a = false,
            "_truncate"_a = true,
            nb::sig("def __init__(self, path: str, mode: str = 'rb', *, _posix_errors: bool = False, "
                    "_as_open: bool = False, _truncate: bool = True) -> None"),
            open_path_doc)
        .def(
            "__init__",
            [](PyAsyncFile* self, std::int32_t fd, const std::string& mode, bool owns_fd, bool posix_errors,
               bool as_open) {
                // `fd` is a typed parameter, unlike the integers of the methods, because its type
                // has to select the overload. A value beyond 32 bits therefore matches neither
                // overload and gives TypeError, not OverflowError.
                construct(self,
                          std::make_unique<WindowsIOBackend>(fd, mode, owns_fd, error_style(posix_errors), as_open),
                          mode, posix_errors);
            },
            "fd"_a, "mode"_a = "rb", "owns_fd"_a = false, nb::kw_only(), "_posix_errors"_a = false,
            "_as_open"_a = false,
            nb::sig("def __init__(self, fd: int, mode: str = 'rb', owns_fd: bool = False, *, _posix_errors: bool = False, "
                    "_as_open: bool = False) -> None"),
            open_fd_doc)
        .def(
            "read",
            [](PyAsyncFile& self, nb::handle size) {
                self.check_readable();
                // None, which the argument's none() lets in, becomes -1. Other negative sizes are
                // passed on unchanged, and the backend reads them as "to the end" too.
                return forward(self.backend().read(size.is_none() ? -1 : int64_argument(size)));
            },
            "size"_a.none() = nb::int_(-1), nb::sig("def read(self, size: int | None = -1) -> asyncio.Future[bytes]"),
            read_doc)
        .def(
            "read_at",
            [](PyAsyncFile& self, nb::handle offset, nb::handle size) {
                self.check_readable();
                // Unlike write_at(), a negative offset is not refused here but left to the
                // backend. C++ does not fix the order of the two conversions, so when both
                // arguments are bad either error may be the one raised.
                return forward(self.backend().read_at(int64_argument(offset), int64_argument(size)));
            },
            "offset"_a, "size"_a = nb::int_(-1), nb::sig("def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]"),
            read_at_doc)
        .def(
            "write",
            [](PyAsyncFile& self, nb::handle data) {
                self.check_writable();
                // Both kinds of write share one backend slot; an offset of -1 tells it to write at
                // the position and move it.
                return with_simple_view(data, [&](const Py_buffer& view) { return self.backend().write_at(view, -1); });
            },
            nb::sig("def write(self, data: typing_extensions.Buffer, /) -> asyncio.Future[int]"), write_doc)
        .def(
            "write_at",
            [](PyAsyncFile& self, nb::handle offset_argument, nb::handle data) {
                self.check_writable();
                // Converted before the buffer is requested, so a bad offset raises without
                // touching `data`.
                const std::int64_t offset = int64_argument(offset_argument);
                // Besides refusing a meaningless offset, this keeps -1 from reaching the slot,
                // where it would turn a positioned write into one at the current position.
                if (offset < 0) throw nb::value_error("offset must be non-negative");
                // The return type is spelled out because the lambda returns nullptr in one place
                // and a PyObject* in another, which cannot be deduced as one type.
                return with_simple_view(data, [&](const Py_buffer& view) -> PyObject* {
                    // Written as a subtraction because offset + view.len could overflow a signed
                    // integer, while view.len is never negative. With 10 bytes, an offset of
                    // INT64_MAX - 10 ends exactly at the limit and is accepted; INT64_MAX - 9 is
                    // refused.
                    if (offset > INT64_MAX - static_cast<std::int64_t>(view.len)) {
                        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
                        // Returns null instead of throwing, so that with_simple_view releases the
                        // buffer before the error is raised.
                        return nullptr;
                    }
                    return self.backend().write_at(view, offset);
                });
            },
            "offset"_a, "data"_a,
            nb::sig("def write_at(self, offset: int, data: typing_extensions.Buffer) -> asyncio.Future[int]"),
            write_at_doc)
        .def(
            "seek",
            [](PyAsyncFile& self, nb::handle offset, nb::handle whence) {
                // Only the width of `whence` is checked here: 7 goes to the backend, which fails
                // the future with ValueError, while 2**31 raises OverflowError at the call.
                return forward(self.backend().seek(int64_argument(offset), int32_argument(whence)));
            },
            "offset"_a, "whence"_a = nb::int_(0), nb::sig("def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]"),
            seek_doc)
        .def(
            "flush", [](PyAsyncFile& self) { return forward(self.backend().flush()); },
            nb::sig("def flush(self) -> asyncio.Future[None]"), flush_doc)
        .def(
            "fsync", [](PyAsyncFile& self) { return forward(self.backend().sync(false)); },
            nb::sig("def fsync(self) -> asyncio.Future[None]"), fsync_doc)
        .def(
            "fdatasync", [](PyAsyncFile& self) { return forward(self.backend().sync(true)); },
            nb::sig("def fdatasync(self) -> asyncio.Future[None]"), fdatasync_doc)
        .def(
            "close", [](PyAsyncFile& self) { return forward(self.backend().close()); },
            nb::sig("def close(self) -> asyncio.Future[None]"), close_doc)
        .def(
            "tell", [](PyAsyncFile& self) { return forward(self.backend().tell()); },
            nb::sig("def tell(self) -> asyncio.Future[int]"), tell_doc)
        .def(
            "truncate",
            [](PyAsyncFile& self, nb::handle size) { return forward(self.backend().truncate(int64_argument(size))); },
            "size"_a, nb::sig("def truncate(self, size: int) -> asyncio.Future[None]"), truncate_doc)
        .def(
            "readinto",
            [](PyAsyncFile& self, nb::handle buf) {
                self.check_readable();
                // Hands over the object itself and not a view from with_simple_view, which would
                // be released on return, while the transfer may still be storing into the buffer.
                // Holding the buffer until then is up to the backend.
                return forward(self.backend().readinto(buf.ptr()));
            },
            "buf"_a, nb::sig("def readinto(self, buf: typing_extensions.Buffer) -> asyncio.Future[int]"), readinto_doc)
        .def(
            "fileno", [](PyAsyncFile& self) { return self.backend().fileno(); }, fileno_doc)
        .def(
            "_close_impl", [](PyAsyncFile& self) { self.backend().close_impl(); }, close_impl_doc)
        .def(
            "_position",
            [](PyAsyncFile& self) {
                // Filled through a reference, with success reported apart from it, so that no
                // position has to double as an error value. The initial 0 never reaches Python on
                // failure, because the throw comes first.
                std::int64_t position = 0;
                if (!self.backend().position_now(position)) throw nb::python_error();
                return position;
            },
            "The position now, without a future; for torvane's line reading, not for direct use.")
        .def(
            "_set_position",
            [](PyAsyncFile& self, nb::handle position) {
                // False means that the backend has set the Python error, which is raised directly;
                // there is no future here to carry it.
                if (!self.backend().set_position_now(int64_argument(position))) throw nb::python_error();
            },
            "position"_a, nb::sig("def _set_position(self, position: int) -> None"),
            "Sets the position at once, without a future; for torvane's line reading, not for direct use.")
        .def(
            "_changes",
            [](PyAsyncFile& self) {
                // Same protocol as _position: a count on success, otherwise the error that the
                // backend set. A caller can compare two of these counts to tell whether the file
                // was changed through this object in between.
                std::uint64_t changes = 0;
                if (!self.backend().changes_now(changes)) throw nb::python_error();
                return changes;
            },
            "How many writes and truncations were issued through the file, at once; for torvane's line reading.");
}

}  // namespace torvane
