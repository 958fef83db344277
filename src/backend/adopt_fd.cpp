// src/backend/adopt_fd.cpp: adopting a C runtime descriptor: reopen its file for overlapped
// I/O with the descriptor's own access and modes, or duplicate its handle when the file
// cannot be reopened.
#include <stdexcept>

#include "backend/io_backend.h"
#include "backend/opening.h"
#include "engine/iocp_manager.h"
#include "platform/file_modes.h"
#include "pyglue/os_errors.h"

namespace torvane {

using namespace win;

namespace {

constexpr const char* reopen_failed = "Failed to reopen fd with OVERLAPPED flag";

// `code`'s errno is the thread's last errno when `code` is still the last error.
[[noreturn]] void raise_error(ErrorStyle errors, DWORD code, const char* message) {
    const int err = GetLastError() == code ? GetLastErrno() : 0;
    raise_os_error(errors, static_cast<std::int32_t>(code), err, message, nullptr);
}

// Gives the reopened file what the mode's disposition asks of an existing file: 'x' refuses
// it, 'w' empties it (through the new handle's own file pointer, still at 0). Returns
// ERROR_SUCCESS or the code of the failure.
DWORD apply_disposition(HANDLE reopened, DWORD disposition) {
    switch (disposition) {
        case CREATE_NEW: return ERROR_FILE_EXISTS;
        case CREATE_ALWAYS:
        case TRUNCATE_EXISTING: return SetEndOfFile(reopened) ? ERROR_SUCCESS : GetLastError();
        default: return ERROR_SUCCESS;
    }
}

// A handle sharing the open file of `source` (its offset), and that offset in `offset`; or
// INVALID_HANDLE_VALUE for a file without offsets (a pipe, a socket). Raises when no handle
// can be made; `made` is closed first.
HANDLE share_offset(HANDLE source, LARGE_INTEGER& offset, HANDLE made, ErrorStyle errors) {
    HANDLE process = GetCurrentProcess();
    HANDLE shared = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(process, source, process, &shared, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const DWORD code = GetLastError();
        const int err = GetLastErrno();
        CloseHandle(made);
        raise_os_error(errors, static_cast<std::int32_t>(code), err, "Failed to duplicate handle from fd", nullptr);
    }
    if (SetFilePointerEx(shared, LARGE_INTEGER{}, &offset, FILE_CURRENT)) return shared;
    CloseHandle(shared);
    return INVALID_HANDLE_VALUE;
}

// Hands the file of session `id` what adopting as open() adds: the handle whose offset follows
// the position, which starts at `offset` (at the end in append mode, where it already is), and
// the descriptor to close with the file.
void adopt_as_open(std::uint64_t id, HANDLE offset_handle, const LARGE_INTEGER& offset, std::int32_t closed_with_file,
                   bool append) {
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(id);
    if (!session) return;
    session->descriptor_closed_with_file = closed_with_file;
    std::lock_guard<std::mutex> guard(session->mutex);
    session->offset_handle = offset_handle;
    session->move_position_locked(append || offset_handle == INVALID_HANDLE_VALUE ? session->position : offset.QuadPart);
}

}  // namespace

WindowsIOBackend::WindowsIOBackend(std::int32_t fd, const std::string& mode, bool owns_fd, ErrorStyle errors,
                                   bool as_open) {
    errors_ = errors;
    // Nothing touches the descriptor before the loop and the mode are known good.
    OpenStart start = begin_open(mode, errors, as_open);
    // From here on a descriptor handed over goes whatever happens, as it would with the reopen.
    // Adopted as open() adopts it, it stays open when the adoption fails and goes with the file.
    auto close_if_owned = [&] {
        if (owns_fd && !as_open) crt::_close(fd);
    };
    try {
        // Before the reopen, which may truncate the file.
        IOCPManager::instance().require_running();
    } catch (const std::runtime_error&) {
        close_if_owned();
        throw;
    }
    // open() takes a descriptor's file as it is: its mode neither empties nor refuses it.
    const DWORD disposition = as_open ? OPEN_EXISTING : disposition_for_reopen(start.mode);

    const std::intptr_t os_handle = crt::_get_osfhandle(fd);
    auto source = reinterpret_cast<HANDLE>(os_handle);
    if (source == INVALID_HANDLE_VALUE || source == nullptr) raise_error(errors, GetLastError(), "Failed to get handle from fd");

    // torvane's handle gets the descriptor's access, never more. A mode that writes needs a
    // descriptor open for writing and is refused before anything changes. A mode does not
    // narrow the access: with one that only reads, a read-write descriptor stays writable and
    // writes through a read-only one fail with access denied.
    const platform::FileModes modes = platform::file_modes(source);
    if (modes.unbuffered) {
        // O_DIRECT transfers need buffers, offsets and lengths aligned to the device's blocks;
        // torvane's use the caller's memory, at any offset and of any length.
        close_if_owned();
        throw std::invalid_argument(
            "O_DIRECT descriptors cannot be adopted: torvane's transfers are not aligned to the device's blocks");
    }
    if (start.mode.writable && (modes.access & GENERIC_WRITE) == 0) {
        close_if_owned();
        raise_error(errors, ERROR_ACCESS_DENIED, reopen_failed);
    }
    // Every write through an O_APPEND descriptor lands at the end, whatever its offset: the
    // file can only be in append mode.
    if (modes.appends) start.mode.append = true;

    // A reopen gives the file an open file of torvane's own (its own offset and status flags,
    // untouched by whatever the caller does with its descriptor later), keeping the
    // descriptor's O_APPEND, O_SYNC and O_DSYNC. Where the file cannot be reopened as itself
    // (pipes, sockets, devices; permissions that changed since the descriptor was opened),
    // a duplicate shares the caller's open file instead, and the disposition is not applied.
    HANDLE handle = ReOpenFile(source, modes.access, open_share_mode, open_flags);
    if (handle != INVALID_HANDLE_VALUE) {
        close_if_owned();
        const DWORD code = apply_disposition(handle, disposition);
        if (code != ERROR_SUCCESS) {
            CloseHandle(handle);
            raise_error(errors, code, reopen_failed);
        }
    } else if (const DWORD code = GetLastError(); code != ERROR_NOT_SUPPORTED) {
        close_if_owned();
        raise_error(errors, code, reopen_failed);
    } else {
        // The duplicate stays valid after the caller's descriptor is closed.
        HANDLE process = GetCurrentProcess();
        const bool duplicated = DuplicateHandle(process, source, process, &handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
        const DWORD failure = duplicated ? ERROR_SUCCESS : GetLastError();
        close_if_owned();
        if (!duplicated) raise_error(errors, failure, "Failed to duplicate handle from fd");
    }

    LARGE_INTEGER offset{};
    const HANDLE offset_handle = as_open ? share_offset(source, offset, handle, errors) : INVALID_HANDLE_VALUE;

    // Adopted files never share pooled handles.
    const HandleKey key{{}, modes.access, disposition};
    try {
        session_id_ = finish_open(handle, start, key);
    } catch (...) {
        if (offset_handle != INVALID_HANDLE_VALUE) CloseHandle(offset_handle);
        throw;
    }
    if (as_open) adopt_as_open(session_id_, offset_handle, offset, owns_fd ? fd : -1, start.mode.append);
}

}  // namespace torvane
