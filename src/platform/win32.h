// src/platform/win32.h: the Windows-shaped file, completion-port, console and C runtime
// calls that the engine is written against, declared by torvane itself.
//
// On Linux these are implemented in src/platform/ over io_uring (default) or a thread pool.
// Nothing here includes Python.h or knows about asyncio.
//
// Failure convention: a call that fails returns FALSE / NULL / INVALID_HANDLE_VALUE / 0 and
// sets the calling thread's last error, read back with GetLastError() as a Windows code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane::win {

using DWORD = std::uint32_t;
using BOOL = int;
using ULONG = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using WCHAR = char16_t;
using HANDLE = void*;
using LONGLONG = std::int64_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        std::int32_t HighPart;
    } u;
    LONGLONG QuadPart;
};

// The first member of every engine operation record. Offset/OffsetHigh carry the 64-bit file
// offset of the transfer; Internal/InternalHigh belong to the platform while it is in flight.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

// One dequeued completion: the key the file was bound with, the request's OVERLAPPED, its
// status (0 = success, else a Windows error code) in Internal, and the bytes moved.
struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    OVERLAPPED* lpOverlapped;
    ULONG_PTR Internal;
    DWORD dwNumberOfBytesTransferred;
};

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

// Share modes (accepted and ignored: Linux has no share modes).
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags and attributes.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// SetFileCompletionNotificationModes.
constexpr std::uint8_t FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
constexpr std::uint8_t FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;

// SetFilePointerEx.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// DuplicateHandle.
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// MultiByteToWideChar.
constexpr unsigned CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// Console control events.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// Windows error codes produced by this layer.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_NOT_FOUND = 1168;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);

// ---- Errors ------------------------------------------------------------------------------

// The calling thread's last error, as a Windows code.
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- Handles and files -------------------------------------------------------------------

// Opens `path` (UTF-16, null-terminated). Returns a new file handle owning its descriptor,
// or INVALID_HANDLE_VALUE with the last error set. Directories are refused with
// ERROR_ACCESS_DENIED. FILE_FLAG_OVERLAPPED in `flags` makes the handle bindable to a port.
HANDLE CreateFileW(const WCHAR* path, DWORD desired_access, DWORD share_mode, void* security,
                   DWORD creation_disposition, DWORD flags, HANDLE template_file);

// Closes a file handle (and the descriptor it owns) or a completion port. Requests still in
// flight on a file keep running; their entries still reach the port.
BOOL CloseHandle(HANDLE handle);

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
// Truncates or extends the file at the handle's file pointer. Needs GENERIC_WRITE.
BOOL SetEndOfFile(HANDLE file);
// fsync. Needs GENERIC_WRITE.
BOOL FlushFileBuffers(HANDLE file);

// Writes the absolute path of the file into `buffer` (UTF-16, null-terminated, without a
// `\\?\` prefix) and returns its length without the null. Returns the size needed (with the null)
// when it does not fit in `buffer_len`, and 0 when the descriptor has no usable path.
DWORD GetFinalPathNameByHandleW(HANDLE file, WCHAR* buffer, DWORD buffer_len, DWORD flags);

HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD desired_access, BOOL inherit, DWORD options);

// Strict UTF-8 to UTF-16 (with MB_ERR_INVALID_CHARS): an invalid sequence fails with
// ERROR_NO_UNICODE_TRANSLATION. `input_len` -1 means null-terminated (the null is counted
// and converted). With `output_len` 0 returns the number of code units needed.
int MultiByteToWideChar(unsigned code_page, DWORD flags, const char* input, int input_len,
                        WCHAR* output, int output_len);

void Sleep(DWORD milliseconds);

// ---- Overlapped I/O and completion ports ---------------------------------------------------

// `file` INVALID_HANDLE_VALUE and `existing_port` NULL: makes a new port.
// Otherwise binds an overlapped `file` to `existing_port` with `key`, once per handle
// (a second bind fails with ERROR_INVALID_PARAMETER), and returns the port.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR key, DWORD threads);

// Starts a read of `len` bytes at the offset held in `*ov`.
// Pending: returns FALSE with ERROR_IO_PENDING; exactly one entry follows on the bound port.
// Done at once: returns TRUE; the entry still follows. Refused: FALSE with another code, no entry.
// `buf` and `*ov` belong to the transfer until its entry is dequeued, even after CancelIoEx.
// Any thread; never blocks for the device; needs no interpreter lock.
// Without `ov` (a handle that is not overlapped) the read is synchronous at the file pointer.
BOOL ReadFile(HANDLE file, void* buf, DWORD len, DWORD* done, OVERLAPPED* ov);
// As ReadFile, for writes. The bytes are taken from `buf` while the transfer runs.
BOOL WriteFile(HANDLE file, const void* buf, DWORD len, DWORD* done, OVERLAPPED* ov);

// Removes up to `count` entries, waiting at most `timeout_ms` (INFINITE: for ever).
// Returns TRUE with `*removed` >= 1, or FALSE with `*removed` 0 and WAIT_TIMEOUT.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed,
                                 DWORD timeout_ms, BOOL alertable);
// Queues an entry of the caller's own to `port`.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov);
// Cancels every transfer in flight on `file` (`ov` must be NULL); cancelled transfers complete
// with ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND when nothing was in flight.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* ov);
BOOL SetFileCompletionNotificationModes(HANDLE file, std::uint8_t flags);

// ---- Console control events ----------------------------------------------------------------

// Installs `routine` for SIGINT, SIGQUIT, SIGHUP and SIGTERM (as CTRL_C, CTRL_BREAK, CTRL_CLOSE
// and CTRL_SHUTDOWN events). The routine runs on a console thread of the layer, never in the
// signal handler and never with the interpreter lock.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

}  // namespace torvane::win

// ---- C runtime descriptors -----------------------------------------------------------------
namespace torvane::crt {

// A handle referring to the open descriptor `fd` without owning it (synchronous; access from
// fcntl). -1 (INVALID_HANDLE_VALUE as intptr_t) with ERROR_INVALID_HANDLE when `fd` is not open.
std::intptr_t _get_osfhandle(int fd);
// A new descriptor (dup) for the handle's file, owned by the caller.
int _open_osfhandle(std::intptr_t handle, int flags);
int _close(int fd);

}  // namespace torvane::crt
