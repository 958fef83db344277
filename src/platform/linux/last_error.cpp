// src/platform/linux/last_error.cpp: the per-thread last error of the Windows-shaped calls.
#include "platform/win32.h"

namespace torvane::win {

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
thread_local int last_errno = 0;  // the errno behind last_error, or 0
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) {
    last_error = code;
    last_errno = 0;
}

int GetLastErrno() { return last_errno; }
void SetLastErrno(int err) { last_errno = err; }

}  // namespace torvane::win
