// src/module/async_file_binding.cpp: the AsyncFile class: each instance owns one open file
// through its backend, and every method forwards to one backend slot.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/io_backend.h"
#include "module/bindings.h"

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

    IOBackendBase& backend() { return *holder->io_backend; }
};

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
            [](PyAsyncFile* self, const std::string& path, const std::string& mode) {
                auto holder = std::make_unique<BackendHolder>();
                holder->io_backend = std::make_unique<WindowsIOBackend>(path, mode);
                new (self) PyAsyncFile{std::move(holder)};
            },
            "path"_a, "mode"_a = "rb")
        .def(
            "__init__",
            [](PyAsyncFile* self, std::int32_t fd, const std::string& mode, bool owns_fd) {
                auto holder = std::make_unique<BackendHolder>();
                holder->io_backend = std::make_unique<WindowsIOBackend>(fd, mode, owns_fd);
                new (self) PyAsyncFile{std::move(holder)};
            },
            "fd"_a, "mode"_a = "rb", "owns_fd"_a = false)
        .def("read", [](PyAsyncFile& self, std::int64_t size) { return forward(self.backend().read(size)); },
             "size"_a = -1)
        .def(
            "read_at",
            [](PyAsyncFile& self, std::int64_t offset, std::int64_t size) {
                return forward(self.backend().read_at(offset, size));
            },
            "offset"_a, "size"_a = -1)
        .def("write",
             [](PyAsyncFile& self, nb::handle data) {
                 return with_simple_view(data, [&](const Py_buffer& view) { return self.backend().write_at(view, -1); });
             })
        .def(
            "write_at",
            [](PyAsyncFile& self, std::int64_t offset, nb::handle data) {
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
        .def("close", [](PyAsyncFile& self) { return forward(self.backend().close()); })
        .def("tell", [](PyAsyncFile& self) { return forward(self.backend().tell()); })
        .def(
            "truncate", [](PyAsyncFile& self, std::int64_t size) { return forward(self.backend().truncate(size)); },
            "size"_a)
        .def(
            "readinto", [](PyAsyncFile& self, nb::handle buf) { return forward(self.backend().readinto(buf.ptr())); },
            "buf"_a)
        .def("fileno", [](PyAsyncFile& self) { return self.backend().fileno(); })
        .def("_close_impl", [](PyAsyncFile& self) { self.backend().close_impl(); });
}

}  // namespace torvane
