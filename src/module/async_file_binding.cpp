// src/module/async_file_binding.cpp: the AsyncFile class: each instance owns one open file
// through its backend, and every method forwards to one backend slot.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/io_backend.h"
#include "handles/open_mode.h"
#include "module/bindings.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace torvane {

namespace {

// Owns the file's backend; nothing else holds it.
struct BackendHolder {
    std::unique_ptr<IOBackendBase> io_backend;
};

struct PyAsyncFile {
    std::unique_ptr<BackendHolder> holder;
    // Set only in the POSIX error style, for a mode that does not read (write): such
    // transfers are refused at the call with io.UnsupportedOperation, as Python's files do,
    // also where the native file would answer without asking the system (a read at the end).
    bool refuses_reads = false;
    bool refuses_writes = false;

    IOBackendBase& backend() { return *holder->io_backend; }

    void check_readable() const {
        if (refuses_reads) refuse("File not open for reading");
    }
    void check_writable() const {
        if (refuses_writes) refuse("File not open for writing");
    }

    [[noreturn]] static void refuse(const char* message) {
        PyErr_SetString(py_globals.unsupported_operation, message);
        throw nb::python_error();
    }
};

ErrorStyle error_style(bool posix_errors) { return posix_errors ? ErrorStyle::posix : ErrorStyle::windows; }

// Constructs the file object around an opened backend; `mode` has been parsed by the backend.
void construct(PyAsyncFile* self, std::unique_ptr<IOBackendBase> backend, const std::string& mode, bool posix_errors) {
    auto holder = std::make_unique<BackendHolder>();
    holder->io_backend = std::move(backend);
    new (self) PyAsyncFile{std::move(holder)};
    if (posix_errors) {
        const OpenMode parsed = parse_mode(mode);
        self->refuses_reads = !parsed.readable;
        self->refuses_writes = !parsed.writable;
    }
}

// A slot's result: a new reference, or null with the Python error to raise.
nb::object forward(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

// Runs `slot` with a simple buffer view of `data`, released as soon as the slot returns.
template <class Slot>
nb::object with_simple_view(nb::handle data, Slot&& slot) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    PyObject* result = slot(view);
    PyBuffer_Release(&view);
    return forward(result);
}

}  // namespace

void bind_async_file(nb::module_& m) {
    nb::class_<PyAsyncFile>(m, "AsyncFile")
        .def(
            "__init__",
            [](PyAsyncFile* self, const std::string& path, const std::string& mode, bool posix_errors) {
                construct(self, std::make_unique<WindowsIOBackend>(path, mode, error_style(posix_errors)), mode,
                          posix_errors);
            },
            "path"_a, "mode"_a = "rb", nb::kw_only(), "_posix_errors"_a = false)
        .def(
            "__init__",
            [](PyAsyncFile* self, std::int32_t fd, const std::string& mode, bool owns_fd, bool posix_errors) {
                construct(self, std::make_unique<WindowsIOBackend>(fd, mode, owns_fd, error_style(posix_errors)), mode,
                          posix_errors);
            },
            "fd"_a, "mode"_a = "rb", "owns_fd"_a = false, nb::kw_only(), "_posix_errors"_a = false)
        .def(
            "read",
            [](PyAsyncFile& self, std::int64_t size) {
                self.check_readable();
                return forward(self.backend().read(size));
            },
            "size"_a = -1)
        .def(
            "read_at",
            [](PyAsyncFile& self, std::int64_t offset, std::int64_t size) {
                self.check_readable();
                return forward(self.backend().read_at(offset, size));
            },
            "offset"_a, "size"_a = -1)
        .def("write",
             [](PyAsyncFile& self, nb::handle data) {
                 self.check_writable();
                 return with_simple_view(data, [&](const Py_buffer& view) { return self.backend().write_at(view, -1); });
             })
        .def(
            "write_at",
            [](PyAsyncFile& self, std::int64_t offset, nb::handle data) {
                self.check_writable();
                if (offset < 0) throw nb::value_error("offset must be non-negative");
                return with_simple_view(data, [&](const Py_buffer& view) -> PyObject* {
                    if (offset > INT64_MAX - static_cast<std::int64_t>(view.len)) {
                        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
                        return nullptr;
                    }
                    return self.backend().write_at(view, offset);
                });
            },
            "offset"_a, "data"_a)
        .def(
            "seek",
            [](PyAsyncFile& self, std::int64_t offset, std::int32_t whence) {
                return forward(self.backend().seek(offset, whence));
            },
            "offset"_a, "whence"_a = 0)
        .def("flush", [](PyAsyncFile& self) { return forward(self.backend().flush()); })
        .def(
            "fsync", [](PyAsyncFile& self) { return forward(self.backend().sync(false)); },
            "Writes the file's data and metadata to its device without blocking the event loop.\n\n"
            "Returns a future that resolves with None once the data of every write completed before\n"
            "the call is durable; writes still in flight are not waited for. The future fails with\n"
            "the OSError of the failed fsync (a file that cannot be flushed, such as a pipe: EINVAL),\n"
            "or with ValueError on a closed file.")
        .def(
            "fdatasync", [](PyAsyncFile& self) { return forward(self.backend().sync(true)); },
            "As fsync(), writing the data and only the metadata needed to read it back.\n\n"
            "Returns a future that resolves with None once that is durable; it fails as fsync()'s.")
        .def("close", [](PyAsyncFile& self) { return forward(self.backend().close()); })
        .def("tell", [](PyAsyncFile& self) { return forward(self.backend().tell()); })
        .def(
            "truncate", [](PyAsyncFile& self, std::int64_t size) { return forward(self.backend().truncate(size)); },
            "size"_a)
        .def(
            "readinto",
            [](PyAsyncFile& self, nb::handle buf) {
                self.check_readable();
                return forward(self.backend().readinto(buf.ptr()));
            },
            "buf"_a)
        .def("fileno", [](PyAsyncFile& self) { return self.backend().fileno(); })
        .def("_close_impl", [](PyAsyncFile& self) { self.backend().close_impl(); });
}

}  // namespace torvane
