// src/handles/adopt_fd.cpp: adopting a C runtime descriptor: reopen its file by final path
// for overlapped I/O, or duplicate its handle when no usable path exists.
#include <stdexcept>

#include "bridge/io_backend.h"
#include "engine/iocp_manager.h"
#include "handles/opening.h"
#include "pyglue/os_errors.h"

namespace torvane {

using namespace win;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxPath = 260;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

[[noreturn]] void raise_last_error(const char* message) {
    raise_windows_error(static_cast<std::int32_t>(GetLastError()), message, nullptr);
}

}  // namespace

WindowsIOBackend::WindowsIOBackend(std::int32_t fd, const std::string& mode, bool owns_fd) {
    // Nothing touches the descriptor before the loop and the mode are known good.
    OpenStart start = begin_open(mode);
    try {
        // Before the reopen, which may truncate the file.
        IOCPManager::instance().require_running_for_open();
    } catch (const std::runtime_error&) {
        if (owns_fd) crt::_close(fd);  // handed over: it goes, as it would with the reopen
        throw;
    }
    const DWORD disposition = disposition_for_reopen(start.mode);

    const std::intptr_t os_handle = crt::_get_osfhandle(fd);
    auto source = reinterpret_cast<HANDLE>(os_handle);
    if (source == INVALID_HANDLE_VALUE || source == nullptr) raise_last_error("Failed to get handle from fd");

    WCHAR final_path[kMaxPath];
    const DWORD length = GetFinalPathNameByHandleW(source, final_path, kMaxPath, 0);

    HANDLE handle;
    if (length >= 1 && length <= kMaxPath) {
        // Reopen: the system opens the same file again, for overlapped I/O, with its own handle.
        if (owns_fd) crt::_close(fd);
        std::u16string path(final_path, length < kMaxPath ? length : kMaxPath - 1);
        if (path.rfind(u"\\\\?\\", 0) == 0) path.erase(0, 4);
        handle = CreateFileW(path.c_str(), kReadWrite, kShareAll, nullptr, disposition, FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) raise_last_error("Failed to reopen fd with OVERLAPPED flag");
    } else {
        // No usable path (a pipe, a deleted file, a path too long): duplicate the handle. The
        // duplicate stays valid after the caller's descriptor is closed.
        HANDLE process = GetCurrentProcess();
        bool duplicated = DuplicateHandle(process, source, process, &handle, kReadWrite, FALSE, 0) ||
                          DuplicateHandle(process, source, process, &handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
        const DWORD code = duplicated ? ERROR_SUCCESS : GetLastError();
        if (owns_fd) crt::_close(fd);
        if (!duplicated) raise_windows_error(static_cast<std::int32_t>(code), "Failed to duplicate handle from fd", nullptr);
    }

    // Adopted files are always opened for reading and writing and never share pooled handles.
    const HandleKey key{{}, kReadWrite, disposition};
    session_id_ = finish_open(handle, start, key);
}

}  // namespace torvane
