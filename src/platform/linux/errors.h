// src/platform/linux/errors.h: turning Linux errno values into Windows error codes.
#pragma once

#include "platform/win32.h"

namespace torvane::platform {

// The Windows code for a Linux errno value (positive or negative). The one table of the layer.
win::DWORD error_from_errno(int err);

// Sets the calling thread's last error from a negative errno and returns FALSE, so that a
// failing call can end with `return fail_errno(-ENOENT);`.
win::BOOL fail_errno(int negative_errno);

// Sets the calling thread's last error to `code` and returns FALSE.
win::BOOL fail_code(win::DWORD code);

// Sets the calling thread's last error to `code` and, beside it, the errno `err` (positive
// or negative) it stands for; returns FALSE. For a code chosen otherwise than by the table.
win::BOOL fail_translated(win::DWORD code, int err);

}  // namespace torvane::platform
