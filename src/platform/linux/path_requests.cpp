// src/platform/linux/path_requests.cpp: QueuePathRequest: the checks every provider shares, the
// blocking calls a worker makes, and the entry a path request ends with.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/linux/errors.h"
#include "platform/linux/path_work.h"
#include "platform/linux/ports.h"

namespace torvane::platform {

// The reference taken here pairs with the release in the destructor, so the port stays alive for
// as long as any PathWork points at it, even if everyone else has let go of it.
PathWork::PathWork(Port* port_, win::PATH_REQUEST* request_, win::ULONG_PTR key_, win::OVERLAPPED* ov_)
    : port(port_), request(request_), key(key_), ov(ov_) {
    port->retain();
}

PathWork::~PathWork() { port->release(); }

// Requests hand dir_fd and dir_fd2 to the *at calls unchanged, so the constant callers use for the
// current directory has to equal the kernel's.
static_assert(win::PATH_CURRENT_DIRECTORY == AT_FDCWD);

namespace {
// Means that the request names its object by dir_fd alone. well_formed lets the flag through only
// for the operations listed with it in flags_taken, and then insists on a null path.
bool of_descriptor(const win::PATH_REQUEST& request) { return (request.flags & win::PATH_OF_DESCRIPTOR) != 0; }
}  // namespace

// With PATH_OF_DESCRIPTOR the request's own path is null, so statx gets a string of its own here.
// It must be used together with statx_flags, whose AT_EMPTY_PATH makes the call act on dir_fd
// itself.
const char* statx_path(const win::PATH_REQUEST& request) { return of_descriptor(request) ? "" : request.path; }

int statx_flags(const win::PATH_REQUEST& request) {
    return AT_STATX_SYNC_AS_STAT | ((request.flags & win::PATH_NO_FOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) |
           (of_descriptor(request) ? AT_EMPTY_PATH : 0);
}

// linkat's default is the reverse of stat's: without a flag it links a symbolic link itself, so
// following is what has to be asked for.
int link_flags(const win::PATH_REQUEST& request) {
    return (request.flags & win::PATH_FOLLOW) != 0 ? AT_SYMLINK_FOLLOW : 0;
}

void store_status(const struct statx& status, win::PATH_STAT_DATA& out) {
    // Folds seconds and nanoseconds into one signed count: 2 s and 5 ns give 2,000,000,005. Times
    // before 1970 work too, since tv_nsec counts forward from tv_sec: -1 s and 500,000,000 ns give
    // -500,000,000.
    auto ns = [](const statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    out.mode = status.stx_mode;
    out.nlink = status.stx_nlink;
    out.uid = status.stx_uid;
    out.gid = status.stx_gid;
    out.blksize = status.stx_blksize;
    out.ino = status.stx_ino;
    out.size = status.stx_size;
    out.blocks = status.stx_blocks;
    // statx reports device numbers as major and minor halves; makedev joins them into the single
    // value that stat would give.
    out.dev = makedev(status.stx_dev_major, status.stx_dev_minor);
    out.rdev = makedev(status.stx_rdev_major, status.stx_rdev_minor);
    out.atime_ns = ns(status.stx_atime);
    out.mtime_ns = ns(status.stx_mtime);
    out.ctime_ns = ns(status.stx_ctime);
}

namespace {

// Appends to the request's block of data; false when memory runs out.
bool append_data(win::PATH_REQUEST& request, const char* bytes, std::size_t size) {
    // The result goes to a separate variable because a failed realloc leaves the old block valid:
    // request.data and data_size then still describe what was gathered before. The block comes
    // from the malloc family, so it has to be released with free.
    void* grown = std::realloc(request.data, request.data_size + size);
    if (grown == nullptr) return false;
    request.data = static_cast<char*>(grown);
    std::memcpy(request.data + request.data_size, bytes, size);
    request.data_size += size;
    return true;
}

// The kinds and inode of the entry `entry` of the open directory `directory`.
win::PATH_DIRECTORY_ENTRY describe_entry(DIR* directory, const dirent& entry) {
    win::PATH_DIRECTORY_ENTRY described{};
    described.ino = entry.d_ino;
    // DTTOIF shifts the directory entry's type into the file type bits of a mode: DT_DIR, 4,
    // becomes 0x4000, which is S_IFDIR. DT_UNKNOWN is 0 and gives kind 0.
    described.kind = DTTOIF(entry.d_type) & S_IFMT;
    struct stat status{};
    // Some file systems don't report types in their directory entries, so a stat call is made for
    // these alone; the other entries other than links cost no extra system call.
    if (entry.d_type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(directory), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry may have been removed since readdir returned it. Its kind stays 0 and the
            // error travels in the record, so one such entry doesn't end the whole scan.
            described.error = errno;
            return described;
        }
        described.kind = status.st_mode & S_IFMT;
    }
    described.target_kind = described.kind;
    if (described.kind == S_IFLNK) {
        // Cleared first, so a link whose target can't be reached reads as kind S_IFLNK,
        // target_kind 0 and the reason in error, for example ENOENT for a dangling link.
        described.target_kind = 0;
        if (::fstatat(::dirfd(directory), entry.d_name, &status, 0) == 0)
            described.target_kind = status.st_mode & S_IFMT;
        else
            described.error = errno;
    }
    return described;
}

// The directory a listing reads: `path` opened, or a duplicate of the descriptor (closedir
// closes it; the caller's stays open). Null with errno.
DIR* open_listed(win::PATH_REQUEST& request) {
    if (!of_descriptor(request)) return ::opendir(request.path);
    // failed_path tells the two steps apart, since both report through errno: 0 if duplicating the
    // descriptor fails, 1 from fdopendir on.
    request.failed_path = 0;
    const int duplicate = ::fcntl(request.dir_fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return nullptr;
    request.failed_path = 1;
    DIR* directory = ::fdopendir(duplicate);
    if (directory == nullptr) {
        // fdopendir takes over the descriptor only on success, so it is closed here after a
        // failure. close may change errno, which the caller reads, hence the saved copy.
        const int error = errno;
        ::close(duplicate);
        errno = error;
    }
    return directory;
}

// PATH_LIST_DIRECTORY, and PATH_SCAN_DIRECTORY when `described`.
int list_directory(win::PATH_REQUEST& request, bool described) {
    DIR* directory = open_listed(request);
    if (directory == nullptr) return errno;
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Without this reset, an errno left by describe_entry for an earlier entry would look like
        // a read error.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        // Skips exactly "." and ".."; names such as ".a" or "..." are kept.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool stored = true;
        if (described) {
            const win::PATH_DIRECTORY_ENTRY head = describe_entry(directory, *entry);
            stored = append_data(request, reinterpret_cast<const char*>(&head), sizeof head);
        }
        if (!stored || !append_data(request, name, std::strlen(name) + 1)) {
            error = ENOMEM;
            break;
        }
    }
    // The duplicate shares the caller's position: put it back at the start, so the next
    // listing of the descriptor sees every entry again.
    if (of_descriptor(request)) ::rewinddir(directory);
    ::closedir(directory);
    return error;
}

// Stores the link's target without a terminating NUL; data_size alone gives its length.
int read_link(win::PATH_REQUEST& request) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = ::readlinkat(request.dir_fd, request.path, buffer.data(), buffer.size());
        if (length < 0) return errno;
        // readlinkat cuts a long target short without an error, so a completely filled buffer may
        // hold only part of it. A target of 255 bytes is accepted at once; one of 256 fills the
        // buffer and is read again with 1024.
        if (static_cast<std::size_t>(length) < buffer.size())
            return append_data(request, buffer.data(), static_cast<std::size_t>(length)) ? 0 : ENOMEM;
        buffer.resize(buffer.size() * 4);
    }
}

// Moves data from `in` to `out` with read and write, through a buffer of its own.
ssize_t read_and_write(int in, int out, std::size_t most) {
    // Each thread keeps its 64 KiB buffer between calls, so a long copy allocates it once. A call
    // moves at most that much, whatever `most` says.
    static thread_local std::vector<char> buffer(1 << 16);
    const ssize_t got = ::read(in, buffer.data(), std::min(most, buffer.size()));
    // An interrupted read also returns here; nothing has been consumed, so copy_descriptor can
    // simply call again.
    if (got <= 0) return got;
    // The bytes have already left `in`, so they must all be written before returning: short writes
    // continue where they stopped, and EINTR is retried here, as a fresh call would read the next
    // piece and lose this one.
    for (ssize_t written = 0; written < got;) {
        const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        written += put;
    }
    return got;
}

// Moves everything from `in` to `out`: copy_file_range where the file systems allow it (the
// kernel copies, or shares the blocks), else sendfile, else read and write. Files whose size
// tells nothing (procfs, devices such as /dev/null) refuse the first two or report their end
// at once although data comes, so until a byte has moved, a way that refuses or meets the end
// hands over to the next; read and write then has the last word.
int copy_descriptor(int in, int out, std::uint64_t& copied) {
    constexpr std::size_t piece = 1 << 30;
    enum Way { ranges, send, plain } way = ranges;
    for (;;) {
        ssize_t moved = way == ranges ? ::copy_file_range(in, nullptr, out, nullptr, piece, 0)
                        : way == send ? ::sendfile(out, in, nullptr, piece)
                                      : read_and_write(in, out, piece);
        if (moved < 0 && errno == EINTR) continue;
        // A procfs file may give 0 from copy_file_range and 0 from sendfile, then real data from
        // read. A truly empty file gives 0 all three times and ends as a success. Once a byte has
        // moved, 0 means the end and an error is final. Errors not listed, such as ENOSPC, are
        // returned at once, since another way would meet them too.
        if (way != plain && copied == 0 &&
            (moved == 0 || (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                          errno == EOPNOTSUPP || errno == EBADF)))) {
            way = way == ranges ? send : plain;
            continue;
        }
        if (moved < 0) return errno;
        if (moved == 0) return 0;
        copied += static_cast<std::uint64_t>(moved);
    }
}

int copy_file(win::PATH_REQUEST& request) {
    request.count = 0;
    // failed_path is set ahead of each step, so an early return already names the culprit: 1 for
    // the source, 2 for the destination, 3 for the transfer between them.
    request.failed_path = 1;
    int in = ::open(request.path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // A directory opens for reading but has no data: refused before `path2` is touched.
    struct stat status{};
    if (::fstat(in, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(in);
        return EISDIR;
    }
    request.failed_path = 2;
    int out = ::open(request.path2, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        int error = errno;
        ::close(in);
        return error;
    }
    int error = copy_descriptor(in, out, request.count);
    if (error != 0) request.failed_path = 3;
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts. An earlier
    // error takes precedence, being the first cause.
    if (::close(out) != 0 && error == 0) {
        error = errno;
        request.failed_path = 2;
    }
    return error;
}

// request.count is the most to send on entry and the number sent on success, which can be smaller;
// the requester has to queue the rest itself.
int send_file(win::PATH_REQUEST& request) {
    off_t offset = static_cast<off_t>(request.offset);
    const std::size_t count = static_cast<std::size_t>(request.count);
    ssize_t sent;
    do {
        // With an offset, sendfile reads from there and leaves in_fd's file position alone; a
        // negative offset reads from that position and advances it. The kernel updates only the
        // local copy, so request.offset keeps its value.
        sent = ::sendfile(request.out_fd, request.in_fd, request.offset >= 0 ? &offset : nullptr, count);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;
    request.count = static_cast<std::uint64_t>(sent);
    return 0;
}

int access_path(const win::PATH_REQUEST& request) {
    const int flags = ((request.flags & win::PATH_NO_FOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) |
                      ((request.flags & win::PATH_EFFECTIVE_IDS) != 0 ? AT_EACCESS : 0);
    return ::faccessat(request.dir_fd, request.path, static_cast<int>(request.mode), flags) == 0 ? 0 : errno;
}

int file_system(win::PATH_REQUEST& request) {
    struct statvfs status{};
    const int result = of_descriptor(request) ? ::fstatvfs(request.dir_fd, &status) : ::statvfs(request.path, &status);
    if (result != 0) return errno;
    // The values are matched to the structure's fields by position, so their order here has to
    // follow its declaration.
    const win::PATH_FILE_SYSTEM_DATA stored{status.f_bsize, status.f_frsize, status.f_blocks, status.f_bfree,
                                            status.f_bavail, status.f_files, status.f_ffree, status.f_favail,
                                            status.f_flag, status.f_namemax, status.f_fsid};
    return append_data(request, reinterpret_cast<const char*>(&stored), sizeof stored) ? 0 : ENOMEM;
}

int open_file(win::PATH_REQUEST& request) {
    const win::DWORD asked = request.flags;
    auto has = [asked](win::DWORD flag) { return (asked & flag) != 0; };
    const bool reads = has(win::PATH_OPEN_READ), writes = has(win::PATH_OPEN_WRITE);
    // Asking for neither reading nor writing opens read-only. O_CLOEXEC is added to whatever was
    // asked, so the descriptor isn't inherited across exec.
    const int flags = (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY) |
                      (has(win::PATH_OPEN_CREATE) ? O_CREAT : 0) | (has(win::PATH_OPEN_EXCLUSIVE) ? O_EXCL : 0) |
                      (has(win::PATH_OPEN_TRUNCATE) ? O_TRUNC : 0) | (has(win::PATH_OPEN_APPEND) ? O_APPEND : 0) |
                      (has(win::PATH_NO_FOLLOW) ? O_NOFOLLOW : 0) | O_CLOEXEC;
    int fd;
    do {
        fd = ::openat(request.dir_fd, request.path, flags, static_cast<mode_t>(request.mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // The new descriptor travels back in count and stays open; closing it is up to whoever
    // receives the request's result.
    request.count = static_cast<std::uint64_t>(fd);
    return 0;
}

}  // namespace

// Two conventions meet here: cases that break leave -1 and errno for the last line to translate,
// while those that return already yield 0 or a positive errno.
int run_path_request(win::PATH_REQUEST& request) {
    int result = 0;
    switch (request.operation) {
        case win::PATH_STAT: {
            struct statx status{};
            result = ::statx(request.dir_fd, statx_path(request), statx_flags(request), statx_mask, &status);
            if (result == 0) store_status(status, request.stat);
            break;
        }
        case win::PATH_RENAME: result = ::renameat(request.dir_fd, request.path, request.dir_fd2, request.path2); break;
        case win::PATH_UNLINK: result = ::unlinkat(request.dir_fd, request.path, 0); break;
        case win::PATH_RMDIR: result = ::unlinkat(request.dir_fd, request.path, AT_REMOVEDIR); break;
        case win::PATH_MKDIR: result = ::mkdirat(request.dir_fd, request.path, static_cast<mode_t>(request.mode)); break;
        case win::PATH_LINK:
            result = ::linkat(request.dir_fd, request.path, request.dir_fd2, request.path2, link_flags(request));
            break;
        // `path` is the text stored in the link and isn't resolved here; dir_fd2 and path2 say
        // where the link is created.
        case win::PATH_SYMLINK: result = ::symlinkat(request.path, request.dir_fd2, request.path2); break;
        // The routine's return value is taken as the request's error, so it has to follow the same
        // rule: 0 or a positive errno.
        case win::PATH_CALL: return request.routine(request.context);
        case win::PATH_LIST_DIRECTORY: return list_directory(request, false);
        case win::PATH_SCAN_DIRECTORY: return list_directory(request, true);
        case win::PATH_READ_LINK: return read_link(request);
        case win::PATH_COPY_FILE: return copy_file(request);
        case win::PATH_SEND_FILE: return send_file(request);
        case win::PATH_ACCESS: return access_path(request);
        case win::PATH_FILE_SYSTEM: return file_system(request);
        case win::PATH_OPEN_FILE: return open_file(request);
        default: return EINVAL;
    }
    return result < 0 ? errno : 0;
}

win::OVERLAPPED_ENTRY path_entry(PathWork& work, int error) {
    const win::DWORD status = error == 0 ? win::ERROR_SUCCESS : error_from_errno(error);
    work.request->error = error;
    work.ov->Internal = status;
    // Path requests report no byte count through the OVERLAPPED; amounts are found in the
    // request's own count and data_size.
    work.ov->InternalHigh = 0;
    win::OVERLAPPED_ENTRY entry{};
    entry.lpCompletionKey = work.key;
    entry.lpOverlapped = work.ov;
    entry.Internal = status;
    return entry;
}

namespace {

// The flags each operation takes.
win::DWORD flags_taken(win::DWORD operation) {
    switch (operation) {
        case win::PATH_STAT: return win::PATH_NO_FOLLOW | win::PATH_OF_DESCRIPTOR;
        case win::PATH_LINK: return win::PATH_FOLLOW;
        case win::PATH_LIST_DIRECTORY:
        case win::PATH_SCAN_DIRECTORY:
        case win::PATH_FILE_SYSTEM: return win::PATH_OF_DESCRIPTOR;
        case win::PATH_ACCESS: return win::PATH_NO_FOLLOW | win::PATH_EFFECTIVE_IDS;
        case win::PATH_OPEN_FILE:
            return win::PATH_NO_FOLLOW | win::PATH_OPEN_READ | win::PATH_OPEN_WRITE | win::PATH_OPEN_CREATE |
                   win::PATH_OPEN_EXCLUSIVE | win::PATH_OPEN_TRUNCATE | win::PATH_OPEN_APPEND;
        default: return 0;
    }
}

bool well_formed(const win::PATH_REQUEST& request) {
    if ((request.flags & ~flags_taken(request.operation)) != 0) return false;
    // The flag check above has already limited this to operations that take a descriptor. AT_FDCWD
    // is negative and so is refused here, although it is valid as the base of a path.
    if (of_descriptor(request)) return request.path == nullptr && request.dir_fd >= 0;
    switch (request.operation) {
        case win::PATH_STAT:
        case win::PATH_UNLINK:
        case win::PATH_RMDIR:
        case win::PATH_MKDIR:
        case win::PATH_LIST_DIRECTORY:
        case win::PATH_SCAN_DIRECTORY:
        case win::PATH_READ_LINK:
        case win::PATH_ACCESS:
        case win::PATH_FILE_SYSTEM:
        case win::PATH_OPEN_FILE: return request.path != nullptr;
        case win::PATH_RENAME:
        case win::PATH_LINK:
        case win::PATH_SYMLINK:
        case win::PATH_COPY_FILE: return request.path != nullptr && request.path2 != nullptr;
        case win::PATH_CALL: return request.routine != nullptr;
        case win::PATH_SEND_FILE: return request.in_fd >= 0 && request.out_fd >= 0;
        default: return false;
    }
}

}  // namespace
}  // namespace torvane::platform

namespace torvane::win {

BOOL QueuePathRequest(HANDLE port_handle, PATH_REQUEST* request, ULONG_PTR key, OVERLAPPED* ov) {
    platform::Port* port = platform::port_from_handle(port_handle);
    if (port == nullptr || port->closed()) return platform::fail_code(ERROR_INVALID_HANDLE);
    if (request == nullptr || ov == nullptr || !platform::well_formed(*request))
        return platform::fail_code(ERROR_INVALID_PARAMETER);
    // These fields are set before the work is handed over: a worker may finish it before
    // start_path even returns, and writing them afterwards would overwrite the result.
    request->error = 0;
    ov->Internal = ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    auto* work = new (std::nothrow) platform::PathWork(port, request, key, ov);
    if (work == nullptr) return platform::fail_code(ERROR_NOT_ENOUGH_MEMORY);
    // The port may close after the check above, so start_path has the final say. False means it
    // didn't take the work, which is still ours to delete; after true, the work belongs to the
    // port and may already be gone.
    if (!port->start_path(work)) {
        delete work;
        return platform::fail_code(ERROR_INVALID_HANDLE);
    }
    // Acceptance is reported the way overlapped calls do it, through ERROR_IO_PENDING; the outcome
    // arrives later as an entry on the port. Until then the request and the OVERLAPPED must stay
    // valid, as the work holds only pointers to them.
    return platform::fail_code(ERROR_IO_PENDING);
}

}  // namespace torvane::win
