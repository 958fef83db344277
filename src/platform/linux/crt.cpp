// src/platform/linux/crt.cpp: the C runtime descriptor calls: borrowed handles for descriptors,
// descriptors for handles, and _close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/linux/errors.h"
#include "platform/linux/objects.h"
#include "platform/win32.h"

namespace torvane::platform {
namespace {

// The borrowed handle of each descriptor that _get_osfhandle was asked about.
// An entry lives until _close of its descriptor, or until _get_osfhandle finds that the
// descriptor now names another open file (it was closed behind our back and its number
// reused); then the old handle is released. Locking: mutex guards the map.
struct BorrowedHandles {
    struct Entry {
        File* file;  // the table's reference
        dev_t device;
        ino_t inode;
    };
    std::mutex mutex;
    std::unordered_map<int, Entry> entries;
};

BorrowedHandles& borrowed() {
    static auto* table = new BorrowedHandles;  // never destroyed: usable during process exit
    return *table;
}

}  // namespace
}  // namespace torvane::platform

namespace torvane::crt {

using platform::File;

std::intptr_t _get_osfhandle(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        platform::fail_code(win::ERROR_INVALID_HANDLE);
        return -1;
    }
    win::DWORD access = platform::descriptor_access(fd);
    auto& table = platform::borrowed();
    File* released = nullptr;
    File* file;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.entries.find(fd);
        if (it != table.entries.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
            it->second.file->access() == access) {
            return reinterpret_cast<std::intptr_t>(it->second.file);
        }
        file = new File(fd, access, false, false);
        if (it != table.entries.end()) {
            released = it->second.file;
            it->second = {file, st.st_dev, st.st_ino};
        } else {
            table.entries.emplace(fd, platform::BorrowedHandles::Entry{file, st.st_dev, st.st_ino});
        }
    }
    if (released != nullptr) released->release();
    return reinterpret_cast<std::intptr_t>(file);
}

int _open_osfhandle(std::intptr_t handle, int /*flags*/) {
    File* file = platform::file_from_handle(reinterpret_cast<win::HANDLE>(handle));
    if (file == nullptr) {
        platform::fail_code(win::ERROR_INVALID_HANDLE);
        errno = EBADF;
        return -1;
    }
    int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) platform::fail_errno(-errno);
    return fd;
}

int _close(int fd) {
    File* released = nullptr;
    {
        auto& table = platform::borrowed();
        std::lock_guard lock(table.mutex);
        auto it = table.entries.find(fd);
        if (it != table.entries.end()) {
            released = it->second.file;
            table.entries.erase(it);
        }
    }
    if (released != nullptr) released->release();
    return ::close(fd) == 0 ? 0 : -1;
}

}  // namespace torvane::crt
