// src/platform/file_data.h: what a reader must know of a file's data that the Windows-shaped
// calls do not tell: where it ends. Linux-only, like provider.h.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace torvane::platform {

// Where the data of an open file ends, which decides how far a read may go.
enum class DataEnd : std::uint8_t {
    // A regular file of a disk or memory file system: at its size, which only writes change.
    at_size,
    // Offsets, but a size that tells nothing of the data: files of procfs, sysfs and their
    // kin (size 0 or one page whatever they hold), character and block devices (/dev/zero).
    // A read at an offset meets end of file where the data ends.
    at_end_of_file,
    // No offsets: pipes, FIFOs, sockets, terminals. A read ends with what one system call
    // returned (ReadFile), and the data ends with a read that returns nothing.
    at_empty_read,
};

struct FileData {
    DataEnd end = DataEnd::at_size;
    std::int64_t size = 0;  // the size now, as GetFileSizeEx reports it
};

// Describes the data of `file` with one fstat and, for a regular file that holds no blocks,
// one fstatfs (the file system's type tells procfs and sysfs from disk file systems). FALSE with the last
// error when fstat fails, ERROR_INVALID_HANDLE for a handle that is not a file. Any thread.
win::BOOL describe_file_data(win::HANDLE file, FileData* data);

}  // namespace torvane::platform
