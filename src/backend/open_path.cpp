// src/backend/open_path.cpp: opening a file by path for overlapped I/O inside the running loop,
// and the steps both constructors share.
#include <stdexcept>
#include <string>

#include "backend/io_backend.h"
#include "backend/opening.h"
#include "core/global_config.h"
#include "core/handle_pool.h"
#include "engine/iocp_manager.h"
#include "platform/file_data.h"
#include "pyglue/os_errors.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {

using namespace win;

OpenStart begin_open(const std::string& mode, ErrorStyle errors, bool as_open) {
    GlobalConfig::instance();
    OpenStart start;
    start.errors = errors;
    start.as_open = as_open;
    start.loop = nb::steal(PyObject_CallNoArgs(py_globals.get_running_loop));
    if (!start.loop.is_valid()) throw nb::python_error();
    start.create_future = nb::steal(PyObject_GetAttr(start.loop.ptr(), py_globals.str_create_future));
    if (!start.create_future.is_valid()) throw nb::python_error();
    start.mode = parse_mode(mode);
    return start;
}

std::uint64_t finish_open(HANDLE handle, OpenStart& start, const HandleKey& key) {
    IOCPManager& engine = IOCPManager::instance();
    std::uint64_t id;
    try {
        // The loop reference passes to the session, also when association fails.
        id = engine.associate(handle, start.loop.release().ptr(), start.create_future.ptr(), start.mode.append, key,
                              true, start.errors);
    } catch (...) {
        if (!key.key_text.empty()) HandlePool::instance().evict(key);
        CloseHandle(handle);
        throw;
    }
    if (std::shared_ptr<Session> session = engine.find_session(id)) {
        session->gathers_large_reads = start.as_open;
        std::lock_guard<std::mutex> guard(session->mutex);
        if (start.mode.append) session->move_position_locked(session->file_size);
    }
    return id;
}

WindowsIOBackend::WindowsIOBackend(const std::string& path, const std::string& mode, ErrorStyle errors,
                                   bool as_open, bool truncate) {
    errors_ = errors;
    OpenStart start = begin_open(mode, errors, as_open);
    // The system sees paths as null-terminated: a path with a null inside would name
    // another file. Refused as Python's own open() refuses it.
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null character");
    const DWORD desired_access = desired_access_by_path(start.mode);
    const DWORD disposition = disposition_by_path(start.mode);

    // Decoded once, for the key and the open (c_str() gives CreateFileW its terminating null).
    const std::u16string wide = decode_utf8_path(path);
    // Only modes that neither create nor truncate may reuse a cached handle.
    HandleKey key{{}, desired_access, disposition};
    HANDLE handle = nullptr;
    // Truncation frees the blocks of the file's old data, which for a big file keeps the kernel
    // busy for tens of milliseconds: left to the caller, the file is opened as one that is
    // created when missing and kept otherwise.
    const DWORD opened_as = !truncate && disposition == CREATE_ALWAYS ? OPEN_ALWAYS : disposition;
    if (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS) {
        key = build_handle_key(std::u16string_view(wide), desired_access, disposition);
        handle = HandlePool::instance().acquire(key);
    }
    if (handle == nullptr) {
        IOCPManager::instance().require_running();
        handle = CreateFileW(wide.c_str(), desired_access, open_share_mode, nullptr, opened_as, open_flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            raise_os_error(errors, static_cast<std::int32_t>(code), GetLastErrno(), "Failed to open file", path.c_str());
        }
    }
    session_id_ = finish_open(handle, start, key);
    if (opened_as != disposition) truncate_if_small(path);
}

void WindowsIOBackend::truncate_if_small(const std::string& path) {
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(session_id_);
    if (!session || session->data_end != platform::DataEnd::at_size || session->file_size >= slow_release_bytes) return;
    // A small regular file frees little: it is truncated here, at once, which also gives an
    // empty one the times an open that truncates does. The handle's pointer is still at 0.
    if (SetEndOfFile(session->handle.load())) {
        std::lock_guard<std::mutex> guard(session->mutex);
        session->file_size = 0;
        return;
    }
    const DWORD code = GetLastError();
    const int err = GetLastErrno();
    close_impl();
    raise_os_error(session->error_style, static_cast<std::int32_t>(code), err, "Failed to open file", path.c_str());
}

}  // namespace torvane
