// src/platform/linux/errors.cpp: the errno to Windows error code table.
#include "platform/linux/errors.h"

#include <cerrno>

namespace torvane::platform {

// A missing directory on the way to a file reaches this table as ENOTDIR (the opener tells
// the two ENOENT cases apart before translating), so ENOENT alone means "file not found".
win::DWORD error_from_errno(int err) {
    if (err < 0) err = -err;
    switch (err) {
        case 0: return win::ERROR_SUCCESS;
        case ENOENT: return win::ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return win::ERROR_PATH_NOT_FOUND;
        case EACCES: return win::ERROR_ACCESS_DENIED;
        case EPERM: return win::ERROR_ACCESS_DENIED;
        case EISDIR: return win::ERROR_ACCESS_DENIED;
        case EBADF: return win::ERROR_INVALID_HANDLE;
        case ENOMEM: return win::ERROR_NOT_ENOUGH_MEMORY;
        case EROFS: return win::ERROR_WRITE_PROTECT;
        case ETXTBSY: return win::ERROR_SHARING_VIOLATION;
        case EEXIST: return win::ERROR_FILE_EXISTS;
        case EINVAL: return win::ERROR_INVALID_PARAMETER;
        case ENOSPC: return win::ERROR_DISK_FULL;
        case EDQUOT: return win::ERROR_DISK_FULL;
        case EMFILE: return win::ERROR_TOO_MANY_OPEN_FILES;
        case ENFILE: return win::ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG: return win::ERROR_FILENAME_EXCED_RANGE;
        case EFBIG: return win::ERROR_FILE_TOO_LARGE;
        case ECANCELED: return win::ERROR_OPERATION_ABORTED;
        case EIO: return win::ERROR_IO_DEVICE;
        default: return win::ERROR_GEN_FAILURE;
    }
}

win::BOOL fail_errno(int negative_errno) { return fail_translated(error_from_errno(negative_errno), negative_errno); }

win::BOOL fail_translated(win::DWORD code, int err) {
    win::SetLastError(code);
    win::SetLastErrno(err < 0 ? -err : err);
    return win::FALSE;
}

win::BOOL fail_code(win::DWORD code) {
    win::SetLastError(code);
    return win::FALSE;
}

}  // namespace torvane::platform
