// src/platform/last_error.cpp: the per-thread last error of the Windows-shaped calls.
#include "platform/win32.h"

namespace torvane::win {

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

}  // namespace torvane::win
