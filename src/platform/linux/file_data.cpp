// src/platform/linux/file_data.cpp: telling files whose size marks the end of their data from those
// read until a read meets the end.
#include "platform/file_data.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include "platform/linux/errors.h"
#include "platform/linux/objects.h"

namespace torvane::platform {
namespace {

// File systems whose regular files are made by the kernel as they are read: their size is 0
// or a page, whatever they hold.
bool sizes_say_nothing(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

win::BOOL describe_file_data(win::HANDLE handle, FileData* data) {
    File* file = file_from_handle(handle);
    if (file == nullptr) return fail_code(win::ERROR_INVALID_HANDLE);
    if (data == nullptr) return fail_code(win::ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return fail_errno(-errno);
    data->size = st.st_size;
    if (file->stream())
        data->end = DataEnd::at_empty_read;
    // A file that holds blocks is stored somewhere; only one without any may be made by the
    // kernel as it is read, which spares regular files with data the second call.
    else if (!S_ISREG(st.st_mode) || (st.st_blocks == 0 && sizes_say_nothing(file->fd())))
        data->end = DataEnd::at_end_of_file;
    else
        data->end = DataEnd::at_size;
    return win::TRUE;
}

}  // namespace torvane::platform
