// src/platform/linux/unicode.cpp: strict UTF-8 / UTF-16 conversions and MultiByteToWideChar.
#include "platform/linux/unicode.h"

#include <cstdint>
#include <cstring>

#include "platform/linux/errors.h"
#include "platform/win32.h"

namespace torvane::platform {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// Decodes one code point at `p`. Returns the bytes it used, or minus the length of the
// invalid stretch to skip (the longest prefix that could still have begun a valid sequence,
// at least one byte), as the Unicode "maximal subpart" rule asks.
int decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        if (p + i >= end) return -i;
        unsigned char b = p[i];
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return -i;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

void append_utf16(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Converts `in`; invalid stretches fail the conversion when `strict`, else become U+FFFD.
bool convert_utf8(std::string_view in, std::u16string& out, bool strict) {
    // Every byte gives at most one code unit (a four-byte sequence gives two): one allocation.
    out.reserve(out.size() + in.size());
    auto p = reinterpret_cast<const unsigned char*>(in.data());
    auto end = p + in.size();
    while (p < end) {
        char32_t cp;
        int used = decode_utf8(p, end, cp);
        if (used < 0) {
            if (strict) return false;
            append_utf16(replacement_character, out);
            p += -used;
            continue;
        }
        append_utf16(cp, out);
        p += used;
    }
    return true;
}

}  // namespace

bool utf8_to_utf16(std::string_view in, std::u16string& out) { return convert_utf8(in, out, true); }

bool utf16_to_utf8(std::u16string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

}  // namespace torvane::platform

namespace torvane::win {

int MultiByteToWideChar(unsigned code_page, DWORD flags, const char* input, int input_len, WCHAR* output,
                        int output_len) {
    if (code_page != CP_UTF8 || (flags & ~MB_ERR_INVALID_CHARS) != 0 || input == nullptr || input_len == 0 ||
        input_len < -1 || output_len < 0 || (output_len > 0 && output == nullptr)) {
        platform::fail_code(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminating null is part of the input, so it is converted and counted.
    std::size_t length = input_len == -1 ? std::strlen(input) + 1 : static_cast<std::size_t>(input_len);
    std::u16string wide;
    if (!platform::convert_utf8(std::string_view(input, length), wide, (flags & MB_ERR_INVALID_CHARS) != 0)) {
        platform::fail_code(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide.size() > static_cast<std::size_t>(INT32_MAX)) {
        platform::fail_code(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int needed = static_cast<int>(wide.size());
    if (output_len == 0) return needed;
    if (needed > output_len) {
        platform::fail_code(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(output, wide.data(), wide.size() * sizeof(WCHAR));
    return needed;
}

}  // namespace torvane::win
