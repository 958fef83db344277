// src/module/path_functions.cpp: the module function behind torvane.os: one platform path
// request, issued on the running loop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <cstring>
#include <memory>
#include <optional>

#include "engine/path_call.h"
#include "module/bindings.h"
#include "ops/operations.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace torvane {

namespace {

// A path as the system takes it; os refuses one with a null byte inside the same way.
bool take_path(const std::optional<nb::bytes>& given, std::string& out) {
    // With no path, `out` stays as it was and has_path becomes false, so path_operation never sets
    // the request's pointer for it.
    if (!given) return false;
    const char* bytes = given->c_str();
    const std::size_t size = given->size();
    // The path travels on as a C string (c_str() in path_operation), so b"a\0b" would name the
    // file "a" if it got through.
    if (std::memchr(bytes, '\0', size) != nullptr) throw nb::value_error("embedded null byte");
    // The copy belongs to the PathCall, so the request doesn't depend on the caller's bytes object
    // staying alive.
    out.assign(bytes, size);
    return true;
}

}  // namespace

// The bound function gathers its arguments in a heap-allocated PathCall, finds the running loop
// and hands both to path_operation. Nothing is issued until that last step, so a bad path or a
// missing loop raises at once instead of failing a future.
void bind_path_functions(nb::module_& m) {
    m.def(
        "_path_request",
        [](std::uint32_t operation, std::optional<nb::bytes> path, std::optional<nb::bytes> path2, nb::handle filename,
           nb::handle filename2, std::uint32_t mode, std::uint32_t flags, int in_fd, int out_fd, std::int64_t offset,
           std::uint64_t count, int dir_fd, int dir_fd2) {
            auto call = std::make_unique<PathCall>();
            call->has_path = take_path(path, call->path);
            call->has_path2 = take_path(path2, call->path2);
            // The numbers are passed on without a check here; the binding layer has already
            // refused what doesn't fit the parameter types, such as a count of -1.
            call->request.operation = operation;
            call->request.mode = mode;
            call->request.flags = flags;
            call->request.in_fd = in_fd;
            call->request.out_fd = out_fd;
            call->request.offset = offset;
            call->request.count = count;
            call->request.dir_fd = dir_fd;
            call->request.dir_fd2 = dir_fd2;
            // The argument is only borrowed for this call, so the PathCall gets a reference of its
            // own: release() hands over the raw pointer without dropping the count.
            if (!filename.is_none()) call->filename = nb::borrow(filename).release().ptr();
            if (!filename2.is_none()) call->filename2 = nb::borrow(filename2).release().ptr();
            // Null when no loop runs in this thread; asyncio has then set RuntimeError, which the
            // next line carries on.
            nb::object loop = nb::steal(PyObject_CallNoArgs(py_globals.get_running_loop));
            if (!loop.is_valid()) throw nb::python_error();
            // The PathCall is given away here even if issuing fails, so `call` must not be used
            // below.
            PyObject* future = ops::path_operation(std::move(call), loop.ptr());
            if (future == nullptr) throw nb::python_error();
            // path_operation returned a new reference; borrowing it instead would leak the future.
            return nb::steal(future);
        },
        "operation"_a, "path"_a = nb::none(), "path2"_a = nb::none(), "filename"_a = nb::none(),
        "filename2"_a = nb::none(), "mode"_a = 0, "flags"_a = 0, "in_fd"_a = -1, "out_fd"_a = -1, "offset"_a = -1,
        "count"_a = 0, "dir_fd"_a = win::PATH_CURRENT_DIRECTORY, "dir_fd2"_a = win::PATH_CURRENT_DIRECTORY,
        nb::sig("def _path_request(operation: int, path: bytes | None = None, path2: bytes | None = None, "
                "filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, "
                "out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) "
                "-> asyncio.Future[typing.Any]"),
        "One platform path request on the running loop, for torvane.os; not for direct use.\n\n"
        "Returns a future of the running loop that resolves with the request's result and fails\n"
        "with the OSError os would raise (errno, strerror, filename, filename2).");
}

}  // namespace torvane
