// src/platform/linux/files.cpp: opening, reopening, closing, sizing, positioning, flushing, naming
// and duplicating file handles, and their modes; GetCurrentProcess and Sleep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_modes.h"
#include "platform/linux/errors.h"
#include "platform/linux/objects.h"
#include "platform/linux/ports.h"
#include "platform/linux/unicode.h"
#include "platform/win32.h"

namespace torvane::platform {
namespace {

ProcessObject current_process;

// open(2) flags for a disposition; -1 for an unknown one.
int creation_flags(win::DWORD disposition) {
    switch (disposition) {
        case win::CREATE_NEW: return O_CREAT | O_EXCL;
        case win::CREATE_ALWAYS: return O_CREAT | O_TRUNC;
        case win::OPEN_ALWAYS: return O_CREAT;
        case win::OPEN_EXISTING: return 0;
        case win::TRUNCATE_EXISTING: return O_TRUNC;
        default: return -1;
    }
}

int access_flags(win::DWORD access) {
    bool read = (access & win::GENERIC_READ) != 0, write = (access & win::GENERIC_WRITE) != 0;
    if (read && write) return O_RDWR;
    return write ? O_WRONLY : O_RDONLY;
}

// Windows tells "the file is missing" from "a directory on the way is missing"; Linux says
// ENOENT for both. Returns -ENOENT when the parent directory exists, -ENOTDIR otherwise.
int classify_missing(const std::string& path) {
    std::string_view trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::size_t slash = trimmed.rfind('/');
    std::string parent(slash == std::string_view::npos ? std::string_view(".") : trimmed.substr(0, slash == 0 ? 1 : slash));
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? -ENOENT : -ENOTDIR;
}

// Opens `path` for a new file handle. Returns the descriptor or a negative errno.
int open_file(const std::string& path, win::DWORD access, win::DWORD disposition) {
    // O_NONBLOCK only for the open itself: opening a FIFO must not wait for its other end.
    int flags = access_flags(access) | creation_flags(disposition) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return -errno;
    struct stat st;
    int checked = ::fstat(fd, &st) == 0 ? 0 : -errno;
    if (checked == 0 && S_ISDIR(st.st_mode)) checked = -EISDIR;
    if (checked != 0) {
        int err = checked;
        ::close(fd);
        return err;
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int err = -errno;
        ::close(fd);
        return err;
    }
    return fd;
}

// The status flags that a reopen keeps: each changes what every transfer through the file
// does (where writes land, when they reach the device, whether they pass the page cache).
constexpr int kept_status_flags = O_APPEND | O_SYNC | O_DSYNC | O_DIRECT;

// What reopen_descriptor returns for a file that cannot be opened again as itself.
constexpr int cannot_reopen = -EOPNOTSUPP;

// A new open file of the regular file that `fd` has open, for `access`, with its own offset
// and `fd`'s kept status flags. Returns the descriptor, -EISDIR for a directory,
// cannot_reopen, or the negative errno of an open that ran out of descriptors or memory.
int reopen_descriptor(int fd, win::DWORD access) {
    int status = ::fcntl(fd, F_GETFL);
    struct stat original;
    if (status < 0 || ::fstat(fd, &original) != 0) return -errno;
    if (S_ISDIR(original.st_mode)) return -EISDIR;
    // A pipe, socket or device opened again is another end or another session, not the same
    // file; an O_PATH descriptor reads and writes nothing, and a reopen would grant both.
    if (!S_ISREG(original.st_mode) || (status & O_PATH) != 0) return cannot_reopen;
    // The link leads to the open file itself, not to what its path names now. The open checks
    // the file's permissions again; a handle without access gets an O_PATH descriptor, which
    // moves no data, rather than one that could read.
    int flags = access == 0 ? O_PATH : access_flags(access) | (status & kept_status_flags);
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    int copy = ::open(link.c_str(), flags | O_CLOEXEC);
    if (copy < 0) {
        // Running out of descriptors or memory is reported as such. Any other failure (no
        // /proc, permissions changed since `fd` was opened, a descriptor passed on by a more
        // privileged process) means that only sharing `fd` can give this access.
        int err = errno;
        return err == EMFILE || err == ENFILE || err == ENOMEM ? -err : cannot_reopen;
    }
    // A /proc that is not the kernel's could lead elsewhere.
    struct stat reopened;
    if (::fstat(copy, &reopened) != 0 || reopened.st_dev != original.st_dev || reopened.st_ino != original.st_ino) {
        ::close(copy);
        return cannot_reopen;
    }
    return copy;
}

// A file handle that this call may use, or nullptr with ERROR_INVALID_HANDLE set.
File* usable_file(win::HANDLE handle) {
    File* file = file_from_handle(handle);
    if (file == nullptr) fail_code(win::ERROR_INVALID_HANDLE);
    return file;
}

}  // namespace

win::DWORD descriptor_access(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_PATH) != 0) return 0;
    switch (fl & O_ACCMODE) {
        case O_RDONLY: return win::GENERIC_READ;
        case O_WRONLY: return win::GENERIC_WRITE;
        case O_RDWR: return win::GENERIC_READ | win::GENERIC_WRITE;
        default: return 0;
    }
}

FileModes file_modes(win::HANDLE handle) {
    File* file = file_from_handle(handle);
    int status = file != nullptr ? ::fcntl(file->fd(), F_GETFL) : -1;
    if (status < 0) return {};
    return {file->access(), (status & O_APPEND) != 0, (status & O_DIRECT) != 0};
}

}  // namespace torvane::platform

namespace torvane::win {

using platform::fail_code;
using platform::fail_errno;
using platform::fail_translated;
using platform::File;

HANDLE CreateFileW(const WCHAR* path, DWORD desired_access, DWORD /*share_mode*/, void* /*security*/,
                   DWORD creation_disposition, DWORD flags, HANDLE /*template_file*/) {
    if (path == nullptr || platform::creation_flags(creation_disposition) < 0 ||
        (creation_disposition == TRUNCATE_EXISTING && (desired_access & GENERIC_WRITE) == 0)) {
        fail_code(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view wide(path);
    if (wide.empty()) {
        fail_code(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string narrow;
    if (!platform::utf16_to_utf8(wide, narrow)) {
        fail_code(ERROR_NO_UNICODE_TRANSLATION);
        return INVALID_HANDLE_VALUE;
    }
    int fd = platform::open_file(narrow, desired_access, creation_disposition);
    if (fd < 0) {
        // A missing directory on the way is ERROR_PATH_NOT_FOUND, and still ENOENT.
        if (fd == -ENOENT) {
            fail_translated(platform::error_from_errno(platform::classify_missing(narrow)), ENOENT);
        } else {
            fail_errno(fd);
        }
        return INVALID_HANDLE_VALUE;
    }
    DWORD access = desired_access & (GENERIC_READ | GENERIC_WRITE);
    return new File(fd, access, (flags & FILE_FLAG_OVERLAPPED) != 0, true);
}

BOOL CloseHandle(HANDLE handle) {
    platform::HandleObject* object = platform::object_from_handle(handle);
    if (object == nullptr) return fail_code(ERROR_INVALID_HANDLE);
    switch (object->kind()) {
        case platform::ObjectKind::file:
            // A borrowed handle belongs to its C runtime descriptor; _close ends it.
            if (!static_cast<File*>(object)->owns_fd()) return fail_code(ERROR_INVALID_HANDLE);
            break;
        case platform::ObjectKind::port:
            static_cast<platform::Port*>(object)->shut_down();
            break;
        case platform::ObjectKind::process:
            return TRUE;
    }
    object->release();
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    File* file = platform::usable_file(handle);
    if (file == nullptr) return FALSE;
    if (size == nullptr) return fail_code(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) return fail_errno(-errno);
    size->QuadPart = st.st_size;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
    File* file = platform::usable_file(handle);
    if (file == nullptr) return FALSE;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) return fail_code(ERROR_INVALID_PARAMETER);
    off_t position = ::lseek(file->fd(), distance.QuadPart, whence);
    if (position < 0) {
        // The only EINVAL of lseek on a seekable file is a position before its start.
        return errno == EINVAL ? fail_code(ERROR_NEGATIVE_SEEK) : fail_errno(-errno);
    }
    if (new_position != nullptr) new_position->QuadPart = position;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
    File* file = platform::usable_file(handle);
    if (file == nullptr) return FALSE;
    if (!file->can_write()) return fail_code(ERROR_ACCESS_DENIED);
    off_t position = ::lseek(file->fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->fd(), position) != 0) return fail_errno(-errno);
    return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS information_class, const void* information,
                                DWORD size) {
    File* file = platform::usable_file(handle);
    if (file == nullptr) return FALSE;
    if (information_class != FileEndOfFileInfo || information == nullptr || size != sizeof(FILE_END_OF_FILE_INFO))
        return fail_code(ERROR_INVALID_PARAMETER);
    const LONGLONG end = static_cast<const FILE_END_OF_FILE_INFO*>(information)->EndOfFile.QuadPart;
    if (end < 0) return fail_code(ERROR_INVALID_PARAMETER);
    if (!file->can_write()) return fail_code(ERROR_ACCESS_DENIED);
    while (::ftruncate(file->fd(), static_cast<off_t>(end)) != 0) {
        if (errno != EINTR) return fail_errno(-errno);
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
    File* file = platform::usable_file(handle);
    if (file == nullptr) return FALSE;
    if (!file->can_write()) return fail_code(ERROR_ACCESS_DENIED);
    while (::fsync(file->fd()) != 0) {
        if (errno != EINTR) return fail_errno(-errno);
    }
    return TRUE;
}

DWORD GetFinalPathNameByHandleW(HANDLE handle, WCHAR* buffer, DWORD buffer_len, DWORD /*flags*/) {
    File* file = platform::usable_file(handle);
    if (file == nullptr) return 0;
    std::string link = "/proc/self/fd/" + std::to_string(file->fd());
    std::string target(4096, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) {
        fail_errno(-errno);
        return 0;
    }
    target.resize(static_cast<std::size_t>(length));
    // Pipes, sockets and anonymous files name themselves without a leading slash; a deleted
    // file keeps its old name with " (deleted)" appended and has no link left.
    struct stat st;
    if (target.empty() || target[0] != '/' || ::fstat(file->fd(), &st) != 0 || st.st_nlink == 0) {
        fail_code(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    std::u16string wide;
    if (!platform::utf8_to_utf16(target, wide)) {
        fail_code(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide.size() + 1 > buffer_len || buffer == nullptr) return static_cast<DWORD>(wide.size() + 1);
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(WCHAR));
    buffer[wide.size()] = u'\0';
    return static_cast<DWORD>(wide.size());
}

HANDLE ReOpenFile(HANDLE original, DWORD desired_access, DWORD /*share_mode*/, DWORD flags) {
    File* file = platform::usable_file(original);
    if (file == nullptr) return INVALID_HANDLE_VALUE;
    DWORD access = desired_access & (GENERIC_READ | GENERIC_WRITE);
    if (!file->allows(access)) {
        fail_code(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = platform::reopen_descriptor(file->fd(), access);
    if (fd < 0) {
        if (fd == platform::cannot_reopen) {
            fail_code(ERROR_NOT_SUPPORTED);
        } else {
            fail_errno(fd);
        }
        return INVALID_HANDLE_VALUE;
    }
    return new File(fd, access, (flags & FILE_FLAG_OVERLAPPED) != 0, true);
}

HANDLE GetCurrentProcess() { return &platform::current_process; }

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD desired_access, BOOL /*inherit*/, DWORD options) {
    if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess())
        return fail_code(ERROR_INVALID_HANDLE);
    File* file = platform::usable_file(source);
    if (file == nullptr) return FALSE;
    // The source goes whatever happens, as DUPLICATE_CLOSE_SOURCE promises.
    struct CloseSource {
        HANDLE handle;
        bool wanted;
        ~CloseSource() {
            if (wanted) CloseHandle(handle);
        }
    } close_source{source, (options & DUPLICATE_CLOSE_SOURCE) != 0};
    if (target == nullptr) return fail_code(ERROR_INVALID_PARAMETER);
    DWORD access = (options & DUPLICATE_SAME_ACCESS) != 0 ? file->access()
                                                           : desired_access & (GENERIC_READ | GENERIC_WRITE);
    // A handle never has more access than its descriptor, so neither has the duplicate.
    if (!file->allows(access)) return fail_code(ERROR_ACCESS_DENIED);
    int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_errno(-errno);
    *target = new File(fd, access, file->overlapped(), true);
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace torvane::win
