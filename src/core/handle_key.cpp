// src/core/handle_key.cpp: handle keys: strict decoding, lexical normalisation, folding
// and hashing.
#include "core/handle_key.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "platform/win32.h"

namespace torvane {
namespace {

// Builds the keys that handles are filed under and hashes them. A UTF-8 path is decoded and then
// takes the same route as a UTF-16 one: normalize_path rewrites it as text, fold_path lowers its
// ASCII letters, and the result becomes key_text beside the access and disposition. No state is
// kept and no file is looked up, so two spellings of one file share a key only when this rewriting
// makes them equal.
constexpr std::uint32_t fnv_offset_basis = 0x811c9dc5u;
constexpr std::uint32_t fnv_prime = 16777619u;

std::uint32_t fnv1a(const void* data, std::size_t size, std::uint32_t h = fnv_offset_basis) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= fnv_prime;
    }
    return h;
}

// Shifting takes the low byte first whatever the machine's byte order: 0x80000000 is hashed as 00
// 00 00 80.
std::uint32_t fnv1a_le32(std::uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return fnv1a(bytes, sizeof bytes);
}

std::uint32_t hash_combine(std::uint32_t h, std::uint32_t v) {
    return h ^ (v + (h << 6) + (h >> 2) + 0x9e3779b9u);
}

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Length of the root name at the start of `p` (0 when there is none).
std::size_t root_name_length(std::u16string_view p) {
    const std::size_t n = p.size();
    if (n >= 2 && is_ascii_letter(p[0]) && p[1] == u':') {
        return 2;
    }
    if (n == 0 || !is_separator(p[0])) {
        return 0;
    }
    // Device and namespace prefixes: "\\?\", "\\.\" and "\??\".
    if (n >= 4 && is_separator(p[3]) && (n == 4 || !is_separator(p[4])) &&
        ((is_separator(p[1]) && (p[2] == u'?' || p[2] == u'.')) ||
         (p[1] == u'?' && p[2] == u'?'))) {
        // The separator at index 3 is left out so that normalize_path takes it as the root
        // directory: "\\?\C:\a" has the root name "\\?", and "C:" and "a" are ordinary elements.
        return 3;
    }
    // A UNC server: two separators, then a name up to the next separator.
    if (n >= 3 && is_separator(p[1]) && !is_separator(p[2])) {
        std::size_t end = 3;
        while (end < n && !is_separator(p[end])) ++end;
        return end;
    }
    return 0;
}

}  // namespace

std::size_t HandleKeyHash::operator()(const HandleKey& key) const noexcept {
    std::uint32_t h = fnv1a(key.key_text.data(), key.key_text.size() * sizeof(char16_t));
    h = hash_combine(h, fnv1a_le32(key.desired_access));
    h = hash_combine(h, fnv1a_le32(key.creation_disposition));
    return h;
}

std::u16string decode_utf8_path(std::string_view utf8_path) {
    // MultiByteToWideChar fails on a length of 0, so without this an empty path would be reported
    // as invalid UTF-8.
    if (utf8_path.empty()) {
        return {};
    }
    if (utf8_path.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("path is too long");
    }
    const int input_len = static_cast<int>(utf8_path.size());
    // This first call only measures. Because the length is passed explicitly, the count includes
    // no terminating null, and the string can be sized to it exactly.
    const int needed = win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS,
                                                utf8_path.data(), input_len, nullptr, 0);
    if (needed <= 0) {
        throw std::invalid_argument("path is not valid UTF-8");
    }
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    const int written = win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS,
                                                 utf8_path.data(), input_len, wide.data(), needed);
    if (written != needed) {
        throw std::invalid_argument("path is not valid UTF-8");
    }
    return wide;
}

std::u16string normalize_path(std::u16string_view p) {
    if (p.empty()) {
        return {};
    }
    std::u16string out;
    const std::size_t root_len = root_name_length(p);
    for (std::size_t i = 0; i < root_len; ++i) {
        out.push_back(p[i] == u'/' ? u'\\' : p[i]);
    }

    std::size_t pos = root_len;
    // Tells "C:\a" from the drive-relative "C:a": "C:\..\a" becomes "C:\a", while "C:..\a" keeps
    // its "..".
    const bool has_root_directory = pos < p.size() && is_separator(p[pos]);
    if (has_root_directory) {
        out.push_back(u'\\');
        while (pos < p.size() && is_separator(p[pos])) ++pos;
    }

    // After the root the rest alternates: name, separator run, name, ... A kept element is a
    // name plus whether a separator followed it.
    struct Element {
        std::u16string_view name;
        bool separator_after;
    };
    std::vector<Element> kept;
    while (pos < p.size()) {
        std::size_t end = pos;
        while (end < p.size() && !is_separator(p[end])) ++end;
        const std::u16string_view name = p.substr(pos, end - pos);
        // Remembered so that a trailing separator survives: "a\b\" and "a\b" stay different.
        const bool separator_after = end < p.size();
        while (end < p.size() && is_separator(p[end])) ++end;
        pos = end;

        if (name == u".") {
            continue;
        }
        if (name == u"..") {
            // Cancels the nearest kept name, so "a\b\..\c" becomes "a\c". A kept ".." must not be
            // cancelled, or "..\..\a" would shrink to "a".
            if (!kept.empty() && kept.back().name != u".." && kept.back().separator_after) {
                kept.pop_back();
                continue;
            }
            if (has_root_directory) {
                continue;  // nothing lies above a root directory
            }
        }
        kept.push_back({name, separator_after});
    }
    // A final ".." loses its separator, so "..\" and ".." give the same text.
    if (!kept.empty() && kept.back().name == u"..") {
        kept.back().separator_after = false;
    }

    for (const Element& element : kept) {
        out.append(element.name);
        if (element.separator_after) out.push_back(u'\\');
    }
    // Reached by "a\..", for example; the "." keeps such a path distinct from an empty one.
    if (out.empty()) {
        out.push_back(u'.');
    }
    return out;
}

// Folding works on the normalised copy: "C:/Temp/../Log.TXT" becomes "C:\Log.TXT", then
// "c:\log.txt". Letters outside ASCII keep their case, so paths differing only in "É" and "é" get
// separate keys.
std::u16string fold_path(std::u16string_view path) {
    std::u16string folded = normalize_path(path);
    for (char16_t& c : folded) {
        if (c == u'/') {
            c = u'\\';
        } else if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return folded;
}

HandleKey build_handle_key(std::string_view utf8_path, std::uint32_t access,
                           std::uint32_t disposition) {
    return build_handle_key(decode_utf8_path(utf8_path), access, disposition);
}

// Access and disposition are stored unchanged and compared exactly, so one path opened for reading
// and again for writing has two keys.
HandleKey build_handle_key(std::u16string_view path, std::uint32_t access, std::uint32_t disposition) {
    return HandleKey{fold_path(path), access, disposition};
}

}  // namespace torvane
