// src/platform/file_modes.h: Linux-only: what an open file handle allows and how transfers
// through it behave, read from its descriptor. Windows reports these through
// NtQueryInformationFile, which this layer does not provide; the engine asks here when it
// adopts a C runtime descriptor, whose open mode it did not choose.
#pragma once

#include "platform/win32.h"

namespace torvane::platform {

struct FileModes {
    win::DWORD access = 0;    // the GENERIC_READ / GENERIC_WRITE bits the handle has
    bool appends = false;     // O_APPEND: every write lands at the file's end, whatever its offset
    bool unbuffered = false;  // O_DIRECT: transfers must be aligned to the device's blocks
};

// The modes of `file` as its descriptor has them now (whoever shares the open file may still
// change O_APPEND and O_DIRECT). All empty when `file` is not a file handle or its descriptor
// cannot be asked. Any thread.
FileModes file_modes(win::HANDLE file);

}  // namespace torvane::platform
