// src/platform/linux/unicode.h: strict UTF-8 <-> UTF-16 conversions for paths and
// MultiByteToWideChar.
#pragma once

#include <string>
#include <string_view>

namespace torvane::platform {

// Appends the UTF-16 form of `in` to `out`. Refuses (returns false, `out` partly filled)
// overlong forms, encoded surrogates, code points above U+10FFFF and truncated sequences.
bool utf8_to_utf16(std::string_view in, std::u16string& out);

// Appends the UTF-8 form of `in` to `out`. Refuses (returns false) unpaired surrogates.
bool utf16_to_utf8(std::u16string_view in, std::string& out);

}  // namespace torvane::platform
