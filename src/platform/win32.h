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
// The OVERLAPPED offset of a WriteFile that appends at the end of the file.
constexpr std::uint64_t FILE_WRITE_TO_END_OF_FILE = 0xFFFFFFFFFFFFFFFFull;

// SetFileCompletionNotificationModes.
constexpr std::uint8_t FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
constexpr std::uint8_t FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;

// FlushBuffersOverlapped.
constexpr DWORD FLUSH_FLAGS_FILE_DATA_ONLY = 0x1;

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
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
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

// The calling thread's last error, as a Windows code. Each thread has its own; a call that
// succeeds may leave it unchanged.
DWORD GetLastError();
void SetLastError(DWORD code);

// Beside the last error, the system's errno it was translated from (positive), or 0 when the
// code stands for no errno (a check of the layer's own). SetLastError clears it; a failure
// translated from an errno sets it after the code. Kept so that callers that raise errors the
// POSIX way can name the errno itself where several share one code.
int GetLastErrno();
void SetLastErrno(int err);

// ---- Handles and files -------------------------------------------------------------------
// Every call below may run on any thread, needs no interpreter lock, and blocks only where
// it says so. A handle must not be closed while another thread still passes it to a call.

// Opens `path` (UTF-16, null-terminated; converted strictly, an invalid sequence fails with
// ERROR_NO_UNICODE_TRANSLATION). `desired_access` holds GENERIC_READ and/or GENERIC_WRITE
// (neither: a handle that can do neither); the share mode, security and template are ignored.
// Dispositions CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING (the
// last needs GENERIC_WRITE); new files get mode 0666 less the umask. FILE_FLAG_OVERLAPPED in
// `flags` makes the handle bindable to a port.
// Success: a new file handle that owns its close-on-exec descriptor; CloseHandle frees it.
// Failure: INVALID_HANDLE_VALUE with the last error set; a directory is refused with
// ERROR_ACCESS_DENIED; a missing file is ERROR_FILE_NOT_FOUND when its directory exists and
// ERROR_PATH_NOT_FOUND otherwise. Nothing stays open after a failure.
// Opening a FIFO never waits for its other end.
HANDLE CreateFileW(const WCHAR* path, DWORD desired_access, DWORD share_mode, void* security,
                   DWORD creation_disposition, DWORD flags, HANDLE template_file);

// Closes a file handle or a completion port; the handle is invalid afterwards.
// A file: its requests still in flight keep running and their entries still reach the port;
// the descriptor closes when the last of them has ended. A borrowed handle (_get_osfhandle)
// is refused with ERROR_INVALID_HANDLE: _close ends it.
// A port: threads waiting on it return FALSE with ERROR_ABANDONED_WAIT_0; requests that have
// not started are dropped and those running cancelled as by CancelIoEx; the call blocks until
// every transfer of the port has stopped touching its buffer (a pool worker ends the system
// call it is in on a regular file, and is interrupted in one waiting on a stream), then drops
// every entry. Buffers and OVERLAPPEDs of its requests are the callers' again when it
// returns. Files bound to it refuse new requests with ERROR_INVALID_HANDLE.
// GetCurrentProcess's handle closes as a no-op.
BOOL CloseHandle(HANDLE handle);

// The file's size (fstat). FALSE with the last error on failure.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Moves the handle's file pointer (FILE_BEGIN, FILE_CURRENT, FILE_END) and stores the new
// position in `*new_position` when given. A position before the start fails with
// ERROR_NEGATIVE_SEEK. Overlapped transfers neither use nor move the pointer.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
// Truncates or extends the file at the handle's file pointer. Needs GENERIC_WRITE, else
// ERROR_ACCESS_DENIED.
BOOL SetEndOfFile(HANDLE file);
// SetFileInformationByHandle's classes; only FileEndOfFileInfo is provided.
enum FILE_INFO_BY_HANDLE_CLASS { FileEndOfFileInfo = 6 };
struct FILE_END_OF_FILE_INFO {
    LARGE_INTEGER EndOfFile;
};
// With FileEndOfFileInfo and a FILE_END_OF_FILE_INFO of `size` bytes: truncates or extends the
// file to `EndOfFile` (ftruncate; blocks until done, which for a cut of a big file is the
// time the kernel takes to free its blocks), without the file pointer. Needs GENERIC_WRITE,
// else ERROR_ACCESS_DENIED; another class or size, or a negative end, fails with
// ERROR_INVALID_PARAMETER.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information_class, const void* information,
                                DWORD size);
// Writes the file's data to its device (fsync; blocks until done). Needs GENERIC_WRITE, else
// ERROR_ACCESS_DENIED.
BOOL FlushFileBuffers(HANDLE file);

// Writes the absolute path of the file into `buffer` (UTF-16, null-terminated, without a
// `\\?\` prefix) and returns its length without the null. Returns the size needed (with the
// null) when it does not fit in `buffer_len`, and 0 with ERROR_PATH_NOT_FOUND when the
// descriptor has no usable path (pipes, sockets, anonymous or deleted files). `flags` is
// ignored.
DWORD GetFinalPathNameByHandleW(HANDLE file, WCHAR* buffer, DWORD buffer_len, DWORD flags);

// Opens the file of `original` again: a new file handle over a new open file of the same
// file (through /proc/self/fd, so always the file `original` has open, even when its path has
// since been renamed, removed or taken by another file), with its own file pointer at 0 and
// FILE_FLAG_OVERLAPPED from `flags`. `desired_access` (GENERIC_READ and/or GENERIC_WRITE) may
// not exceed `original`'s access; the new file keeps the O_APPEND, O_SYNC, O_DSYNC and
// O_DIRECT of `original`'s descriptor (an O_DIRECT file needs transfers aligned to the
// device's blocks, else they fail with ERROR_INVALID_PARAMETER). A handle asked with neither
// access can be sized but moves no data. `share_mode` is ignored.
// Success: a new file handle that owns its close-on-exec descriptor; CloseHandle frees it.
// Failure: INVALID_HANDLE_VALUE with the last error: ERROR_INVALID_HANDLE when `original` is
// not a file; ERROR_ACCESS_DENIED for access beyond `original`'s, and for a directory;
// ERROR_NOT_SUPPORTED when the file cannot be opened again as itself with that access (a
// pipe, socket or device; an O_PATH descriptor; /proc not mounted; permissions of the file
// that now refuse the access), where a duplicate (DuplicateHandle) is what remains; or the
// code of the failed open (ERROR_TOO_MANY_OPEN_FILES...). Nothing stays open after a failure.
HANDLE ReOpenFile(HANDLE original, DWORD desired_access, DWORD share_mode, DWORD flags);

// A pseudo handle for this process, valid for its life; only DuplicateHandle uses it.
HANDLE GetCurrentProcess();
// Makes `*target`, a new file handle over a new descriptor (dup) of the same open file, with
// `desired_access` (or the source's with DUPLICATE_SAME_ACCESS) and the source's overlapped
// mode; it is not bound to a port. The caller owns it (CloseHandle). Access beyond `source`'s
// fails with ERROR_ACCESS_DENIED. The duplicate shares the open file with `source`: its
// offset and its status flags (O_APPEND, O_DIRECT, O_NONBLOCK...), whoever changes them.
// DUPLICATE_CLOSE_SOURCE closes `source` whatever the outcome. Both processes must be
// GetCurrentProcess(); `inherit` is ignored (descriptors stay close-on-exec).
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD desired_access, BOOL inherit, DWORD options);

// UTF-8 (`code_page` CP_UTF8 only) to UTF-16. With MB_ERR_INVALID_CHARS an invalid sequence
// (overlong form, encoded surrogate, beyond U+10FFFF, truncated) fails with
// ERROR_NO_UNICODE_TRANSLATION; without it each becomes U+FFFD. `input_len` -1 means
// null-terminated (the null is counted and converted); 0 fails with ERROR_INVALID_PARAMETER.
// Returns the code units written, or with `output_len` 0 the number needed; a buffer too
// small fails with ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(unsigned code_page, DWORD flags, const char* input, int input_len,
                        WCHAR* output, int output_len);

// Blocks the calling thread for `milliseconds` (INFINITE: for ever).
void Sleep(DWORD milliseconds);

// ---- Overlapped I/O and completion ports ---------------------------------------------------
// Entries are queued in the order their requests end. A port has a ring of its own (io_uring)
// or worker threads of its own (thread pool); see platform/provider.h. Any number of threads
// may submit to a port and dequeue from it at once.

// `file` INVALID_HANDLE_VALUE and `existing_port` NULL: makes a new port on the active
// provider with the settings of configure_ports; CloseHandle frees it. NULL with the last
// error when the provider cannot make one.
// Otherwise binds `file` to `existing_port` (a new port when NULL) with `key`, once per
// handle, and returns the port: a second bind fails with ERROR_INVALID_PARAMETER. A handle
// opened without FILE_FLAG_OVERLAPPED may be bound too (a duplicate of a C runtime
// descriptor); its transfers with an OVERLAPPED then run through the port like any other's.
// `threads` is ignored.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR key, DWORD threads);

// Starts a read of `len` bytes at the 64-bit offset held in `*ov`, on a handle bound to a port.
// Pending: returns FALSE with ERROR_IO_PENDING; exactly one entry follows on the bound port.
// Done at once: returns TRUE with the count in `*done`; the entry still follows, unless the
// handle skips the port on success (SetFileCompletionNotificationModes): then none comes, and
// `buf` and `*ov` are the caller's again on return. The caller already has the result, so the
// entry does not hurry: a dequeue that starts afterwards finds it at once, but a thread
// already waiting may be woken for it only about a millisecond later (sooner when many such
// entries wait), which spares a wake-up per cached read.
// Refused: FALSE with another code, no entry: ERROR_ACCESS_DENIED without GENERIC_READ,
// ERROR_NEGATIVE_SEEK for an offset of 2^63 or more, ERROR_INVALID_PARAMETER on a handle
// that is not bound, ERROR_INVALID_HANDLE when its port was closed.
// The entry carries the bind key, `ov`, the status (0 or a code of the errno table; an
// aborted request ERROR_OPERATION_ABORTED) and the bytes moved. A read moves all `len` bytes
// unless it meets end of file (status 0, fewer bytes; a read at or past the end: 0 bytes),
// or, on a pipe or socket, ends with what one system call returned; a failure after some
// bytes moved reports the failure with those bytes.
// `buf` and `*ov` belong to the transfer until its entry is dequeued, even after CancelIoEx
// or CloseHandle of the file; the layer writes ov->Internal / InternalHigh (status, bytes).
// Any thread; needs no interpreter lock. The calling thread copies at most the handle's
// inline limit (set_inline_limit) of data itself: a read only data the page cache already
// holds, a write only into the page cache of a regular file; everything else runs in the
// kernel or the pool's workers. A read never blocks for the device; such a write can wait
// for the kernel's dirty-page throttling or journal, and a slow one sends writes to the
// workers for a while (see transfer.h).
// Without `ov` (a handle opened without FILE_FLAG_OVERLAPPED; an overlapped one refuses with
// ERROR_INVALID_PARAMETER) the read is synchronous at the file pointer, which moves past the
// bytes read; with `ov` on such a handle it is synchronous at the offset in `*ov`.
BOOL ReadFile(HANDLE file, void* buf, DWORD len, DWORD* done, OVERLAPPED* ov);
// As ReadFile, for writes (ERROR_ACCESS_DENIED without GENERIC_WRITE). The bytes are taken
// from `buf` while the transfer runs; a write always moves all `len` bytes or fails.
// At the offset FILE_WRITE_TO_END_OF_FILE (Offset and OffsetHigh both 0xFFFFFFFF) the bytes
// go to the end of the file as it is when they are written (O_APPEND), so other writers' data
// is never overwritten; a file's writes to its end land in the order they were issued (one
// waits for the one before it). CancelIoEx aborts those still waiting.
BOOL WriteFile(HANDLE file, const void* buf, DWORD len, DWORD* done, OVERLAPPED* ov);

// This layer's own extension: FlushFileBuffers as an overlapped request through the file's
// port, so that the calling thread never waits for the device. `flags` 0 writes the file's
// data and metadata to the device (fsync); FLUSH_FLAGS_FILE_DATA_ONLY its data and only the
// metadata needed to read it back (fdatasync). Any access will do, as for fsync(2).
// Pending: always FALSE with ERROR_IO_PENDING (never done at once); exactly one entry
// follows on the bound port, with 0 bytes and status 0 once the data is on the device, else
// the code of the errno table (a file system that cannot flush this file: ERROR_INVALID_PARAMETER
// for EINVAL; ERROR_IO_DEVICE for EIO...).
// What it covers: the data of every write whose entry was queued before the call, that is
// every write the caller has the result of. A write still in flight when the flush is issued
// runs beside it and may or may not be covered.
// Refused: FALSE with another code, no entry: ERROR_INVALID_HANDLE for a handle that is not a
// file or whose port was closed; ERROR_INVALID_PARAMETER without `ov`, with unknown flags, or
// on a handle that is not bound.
// CancelIoEx aborts it (ERROR_OPERATION_ABORTED) while it has not started; once it runs, it
// ends as the system call does. `*ov` belongs to it until its entry is dequeued.
// Any thread; needs no interpreter lock; never blocks.
BOOL FlushBuffersOverlapped(HANDLE file, DWORD flags, OVERLAPPED* ov);

// Removes up to `count` (>= 1) entries into `entries`, waiting at most `timeout_ms`
// (0: not at all; INFINITE: for ever). Returns TRUE with `*removed` >= 1, or FALSE with
// `*removed` 0 and WAIT_TIMEOUT (or ERROR_ABANDONED_WAIT_0 when the port is closed meanwhile).
// `alertable` is ignored. Any number of threads may wait on one port.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed,
                                 DWORD timeout_ms, BOOL alertable);
// Queues an entry of the caller's own to `port` (status 0; `ov` may be NULL and is passed
// through untouched). Wakes a waiting thread. Never blocks.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov);
// Cancels the transfer of `file` started with `ov`, or with `ov` NULL every transfer in flight
// on `file`: requests that have not started (a write to the end waiting for its turn among
// them) complete with ERROR_OPERATION_ABORTED, and so do running ones where they can stop: in
// the kernel when it can cancel them (a transfer waiting for the other end of a pipe, a read
// waiting for data, one its worker has not begun), before the next system call of a transfer
// made of several (a read of a regular file takes at most 16 MiB a call), a call waiting on a
// pipe, FIFO, terminal or socket being interrupted (linux/interrupt.h).
// An aborted transfer reports the bytes it moved before it stopped. One past the point of
// cancelling (a regular file's last system call) completes normally. Each still queues
// exactly one entry. FALSE with ERROR_NOT_FOUND when nothing was in flight on `file`, or when
// the transfer of `ov` is not (any longer) in flight: its entry is queued or about to be, or it
// finished inside the call that started it. Never blocks.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* ov);
// Sets modes of `file`, which stay for the handle's life (a mode given once cannot be taken
// back by a later call without it). FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: a ReadFile or
// WriteFile that returns TRUE (done at once, a transfer of 0 bytes included) queues no entry,
// so the caller, which has its result, settles it and frees its OVERLAPPED itself; pending
// transfers and refusals are unchanged. FILE_SKIP_SET_EVENT_ON_HANDLE is accepted (Linux
// signals no handle events anyway). Any other bit: FALSE with ERROR_INVALID_PARAMETER,
// changing nothing; a handle that is not a file: ERROR_INVALID_HANDLE.
BOOL SetFileCompletionNotificationModes(HANDLE file, std::uint8_t flags);

// ---- Path requests (this layer's own extension) -------------------------------------------
// File-system calls that name paths rather than an open file (stat, rename, unlink, mkdir...)
// or do some other blocking work, as requests through a port: the calling thread never
// waits for the file system, and the result comes as an entry like a transfer's. On the
// io_uring provider the calls the kernel has in its ring (statx, renameat, unlinkat,
// mkdirat, linkat, symlinkat) go there; the rest, and everything on the thread-pool
// provider, runs on a pool worker.

// PATH_REQUEST operations.
constexpr DWORD PATH_STAT = 1;     // the file's status into `stat`; PATH_NO_FOLLOW: of a link itself
constexpr DWORD PATH_RENAME = 2;   // renames `path` to `path2`, replacing a file there (rename(2))
constexpr DWORD PATH_UNLINK = 3;   // removes the file `path` (not a directory)
constexpr DWORD PATH_RMDIR = 4;    // removes the empty directory `path`
constexpr DWORD PATH_MKDIR = 5;    // makes the directory `path` with `mode` (less the umask)
constexpr DWORD PATH_LINK = 6;     // makes `path2` a new hard link to `path`'s file
constexpr DWORD PATH_SYMLINK = 7;  // makes `path2` a symbolic link holding `path` (text: no `dir_fd`)
constexpr DWORD PATH_CALL = 8;     // runs `routine(context)` on a worker
// These store a block of the layer's in `data` (malloc'd; the caller frees it with std::free,
// also after a failure, when it may be set) of `data_size` bytes.
// `failed_path` of a listing with PATH_OF_DESCRIPTOR is 0 when the descriptor could not be
// duplicated (the failure is about no file), else 1.
constexpr DWORD PATH_LIST_DIRECTORY = 9;  // the names in directory `path` but . and .., each null-terminated
constexpr DWORD PATH_READ_LINK = 10;      // what the symbolic link `path` holds (no null)
// Copies the data of the file `path` into `path2`, created (mode 0666 less the umask) or
// truncated; `count` is set to the bytes copied. A failure names the path it is about in
// `failed_path`: 1 `path`, 2 `path2`, 3 both (while copying between them); a directory
// `path` fails with EISDIR before `path2` is touched.
constexpr DWORD PATH_COPY_FILE = 11;
// sendfile(2): up to `count` bytes from descriptor `in_fd` (at `offset`, or from its position
// when `offset` is -1) to `out_fd`; `count` is set to the bytes sent by the one call.
constexpr DWORD PATH_SEND_FILE = 12;
// As PATH_LIST_DIRECTORY, each name preceded by a PATH_DIRECTORY_ENTRY (unaligned): what a
// directory scan needs to tell the kinds of its entries apart without a call per entry.
constexpr DWORD PATH_SCAN_DIRECTORY = 13;
// faccessat(2): whether `path` may be used as `mode` (F_OK, R_OK, W_OK, X_OK) asks; fails with
// the errno that says why not. PATH_NO_FOLLOW: of a final symbolic link itself;
// PATH_EFFECTIVE_IDS: by the effective user and group rather than the real ones.
constexpr DWORD PATH_ACCESS = 14;
// statvfs(2) of the file system holding `path` (fstatvfs of `dir_fd` with PATH_OF_DESCRIPTOR),
// stored as a PATH_FILE_SYSTEM_DATA in `data`.
constexpr DWORD PATH_FILE_SYSTEM = 15;
// open(2) of `path`, close-on-exec, as the PATH_OPEN_* flags ask (and PATH_NO_FOLLOW: not
// through a final symbolic link); a file it creates gets `mode` less the umask. `count` is set
// to the descriptor, which the caller owns.
constexpr DWORD PATH_OPEN_FILE = 16;
// PATH_REQUEST flags.
constexpr DWORD PATH_NO_FOLLOW = 0x1;  // PATH_STAT, PATH_ACCESS, PATH_OPEN_FILE: of a final symbolic link itself
constexpr DWORD PATH_FOLLOW = 0x2;     // PATH_LINK: links what a symbolic link `path` leads to
// PATH_STAT, PATH_LIST_DIRECTORY, PATH_SCAN_DIRECTORY, PATH_FILE_SYSTEM: of the open file `dir_fd` itself, with
// no `path`. A listing reads a duplicate of the descriptor from its position, then rewinds it
// to the start (the position is the caller's too).
constexpr DWORD PATH_OF_DESCRIPTOR = 0x4;
constexpr DWORD PATH_EFFECTIVE_IDS = 0x8;  // PATH_ACCESS: as the effective ids
// PATH_OPEN_FILE: for reading, for writing (both: O_RDWR), creating the file when it is
// missing, failing when it is there (with PATH_OPEN_CREATE), cutting it to 0 bytes, appending.
constexpr DWORD PATH_OPEN_READ = 0x10;
constexpr DWORD PATH_OPEN_WRITE = 0x20;
constexpr DWORD PATH_OPEN_CREATE = 0x40;
constexpr DWORD PATH_OPEN_EXCLUSIVE = 0x80;
constexpr DWORD PATH_OPEN_TRUNCATE = 0x100;
constexpr DWORD PATH_OPEN_APPEND = 0x200;

// The directory descriptor of a path request that has none: relative paths are taken from the
// current directory (Linux's AT_FDCWD).
constexpr int PATH_CURRENT_DIRECTORY = -100;

// What PATH_STAT stores: statx's fields, times in nanoseconds since the epoch.
struct PATH_STAT_DATA {
    std::uint32_t mode, nlink, uid, gid, blksize;
    std::uint64_t ino, size, blocks, dev, rdev;
    std::int64_t atime_ns, mtime_ns, ctime_ns;
};

// What PATH_FILE_SYSTEM stores: statvfs's fields.
struct PATH_FILE_SYSTEM_DATA {
    std::uint64_t block_size, fragment_size, blocks, blocks_free, blocks_available;
    std::uint64_t files, files_free, files_available, flags, name_max, id;
};

// What PATH_SCAN_DIRECTORY stores before each name. The kinds are S_IFMT bits (S_IFDIR,
// S_IFLNK...), 0 when unknown. The directory's own record of the kind is taken; where it has
// none, the entry is looked at with lstat. For a symbolic link, `target_kind` is the kind of
// what it leads to (stat); for anything else it is `kind`. `error` is the errno of the lstat or
// stat that failed, leaving a kind 0, or 0.
struct PATH_DIRECTORY_ENTRY {
    std::uint64_t ino;
    std::uint32_t kind, target_kind;
    std::int32_t error;
};

// One path request. The paths are the system's bytes (as Python's os.fsencode gives them),
// null-terminated. A relative `path` is taken from the directory open as `dir_fd`, a relative
// `path2` from `dir_fd2` (the *at calls' descriptors, passed as given: an absolute path ignores
// its own, a bad one fails with EBADF or ENOTDIR as the call does). `error` is written before
// the entry is queued: 0, or the errno of the failed call (the entry's status is its code).
struct PATH_REQUEST {
    DWORD operation = 0;
    DWORD flags = 0;
    DWORD mode = 0;
    const char* path = nullptr;
    const char* path2 = nullptr;
    int dir_fd = PATH_CURRENT_DIRECTORY;
    int dir_fd2 = PATH_CURRENT_DIRECTORY;
    // PATH_CALL: blocking work of the caller's own; returns 0 or a positive errno. Runs on a
    // worker thread without the interpreter lock; it must not wait for the port's dequeuers.
    int (*routine)(void* context) = nullptr;
    void* context = nullptr;
    int in_fd = -1;
    int out_fd = -1;
    std::int64_t offset = -1;
    std::uint64_t count = 0;
    PATH_STAT_DATA stat{};
    char* data = nullptr;
    std::size_t data_size = 0;
    int failed_path = 0;
    int error = 0;
};

// Starts `*request` on `port`. Pending: FALSE with ERROR_IO_PENDING (never done at once);
// exactly one entry follows with `key`, `ov`, 0 bytes and status 0 or the code of
// `request->error`. Refused, no entry: ERROR_INVALID_HANDLE when `port` is not a port or is
// closed; ERROR_INVALID_PARAMETER for a null `request` or `ov`, an unknown operation or
// flag, a flag the operation does not take, a path (both for RENAME, LINK, SYMLINK,
// COPY_FILE; none with PATH_OF_DESCRIPTOR), routine or descriptor missing.
// `*request`, its paths and `*ov` belong to the request until its entry is dequeued, and until
// CloseHandle of the port returns when it is closed meanwhile (its entry is then dropped):
// CloseHandle waits for a call that is running. Not cancellable: each call ends as its
// system calls do (a sendfile to a pipe nobody reads never does).
// Any thread; needs no interpreter lock.
BOOL QueuePathRequest(HANDLE port, PATH_REQUEST* request, ULONG_PTR key, OVERLAPPED* ov);

// ---- Console control events ----------------------------------------------------------------

// Adds `routine` for the console events of SIGINT, SIGQUIT, SIGHUP and SIGTERM (CTRL_C,
// CTRL_BREAK, CTRL_CLOSE and CTRL_SHUTDOWN) and starts the console thread. A signal raises
// events only while the layer has claimed it (platform/console.h). The routine runs on the
// console thread, never in the signal handler and never with the interpreter lock.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

}  // namespace torvane::win

// ---- C runtime descriptors -----------------------------------------------------------------
namespace torvane::crt {

// A handle referring to the open descriptor `fd` without owning it: synchronous (not
// bindable), with the access the descriptor's open mode allows. The same handle comes back
// while `fd` stays open; the layer owns it and frees it at _close(fd), or when a later call
// finds that `fd` now names another open file (it was closed by other means and its number
// reused), so the handle must not be used past either. CloseHandle refuses it.
// -1 (INVALID_HANDLE_VALUE as intptr_t) with ERROR_INVALID_HANDLE when `fd` is not open.
std::intptr_t _get_osfhandle(int fd);
// A new close-on-exec descriptor (dup) for the handle's file, owned by the caller: closing it
// never closes the handle. `flags` is ignored. -1 with ERROR_INVALID_HANDLE (errno EBADF)
// for a handle that is not a file.
int _open_osfhandle(std::intptr_t handle, int flags);
// Ends the borrowed handle of `fd`, if any, and closes `fd`. 0, or -1 with errno.
int _close(int fd);

}  // namespace torvane::crt
