// src/core/open_mode.h: mode strings parsed into flags, and the CreateFileW arguments
// derived from them.
#pragma once

#include <string_view>

#include "platform/win32.h"

namespace torvane {

// The flags of a mode string. Letters may appear in any order and repeat; every other
// character is ignored. Matching is byte-wise and case-sensitive.
struct OpenMode {
    bool readable = false;  // open with GENERIC_READ: 'r' or '+'
    bool writable = false;  // open with GENERIC_WRITE: 'w', 'a', 'x' or '+'
    bool append = false;    // plain writes go to the end of the file: exactly when has_a
    bool plus = false;
    bool has_r = false;
    bool has_w = false;
    bool has_a = false;
    bool has_x = false;

    bool operator==(const OpenMode&) const = default;
};

// Parses `mode` (UTF-8). Throws std::invalid_argument with "Invalid mode: cannot combine x
// and w" when both letters occur (checked first), or "Invalid mode: missing mode character"
// when none of r, w, a, x occurs. Pure.
OpenMode parse_mode(std::string_view mode);

// GENERIC_READ and/or GENERIC_WRITE as the mode's readable / writable flags ask.
win::DWORD desired_access_by_path(const OpenMode& mode);

// Opening by path: x creates a new file, then a opens or creates, then w creates or
// truncates, otherwise the file must exist.
win::DWORD disposition_by_path(const OpenMode& mode);

// Reopening an adopted descriptor checks the letters in another order: w, then a, then x.
// The two orders disagree only for modes holding two of w, a and x.
win::DWORD disposition_for_reopen(const OpenMode& mode);

// Share mode and flags used by every open, whatever the mode.
inline constexpr win::DWORD open_share_mode =
    win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
inline constexpr win::DWORD open_flags = win::FILE_FLAG_OVERLAPPED;

}  // namespace torvane
