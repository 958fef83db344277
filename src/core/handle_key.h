// src/core/handle_key.h: the key under which the handle pool files a handle, and the
// lexical path normalisation behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane {

// A file as the handle pool sees it: its folded, normalised path and the access and
// disposition it was opened with. key_text is empty when the pool is not consulted; the
// access still decides which completion port the file is bound to.
struct HandleKey {
    std::u16string key_text;
    std::uint32_t desired_access = 0;
    std::uint32_t creation_disposition = 0;

    bool operator==(const HandleKey&) const = default;
};

// FNV-1a over the bytes of key_text, combined with FNV-1a of each of the two numbers.
struct HandleKeyHash {
    std::size_t operator()(const HandleKey& key) const noexcept;
};

// Strict UTF-8 to UTF-16 through the platform's MultiByteToWideChar: how opening by path
// decodes its path, for the handle key and CreateFileW alike. Throws std::invalid_argument on
// an invalid sequence.
std::u16string decode_utf8_path(std::string_view utf8_path);

// Lexical normalisation without touching the file system: '\' and '/' both separate;
// a drive ("C:"), "\\?\", "\\.\", "\??\" or UNC ("\\server") root name is kept with its
// slashes turned into '\'; doubled separators collapse; "." steps and "name\.." pairs go;
// ".." directly under a root directory goes, a leading relative ".." stays. Every separator
// of the result is '\'. An empty path stays empty; a path that normalises to nothing is ".".
std::u16string normalize_path(std::u16string_view path);

// normalize_path, then '/' to '\' and ASCII A-Z to lower case; other code units unchanged.
std::u16string fold_path(std::u16string_view path);

// The key of `utf8_path` opened with `access` and `disposition`. Throws
// std::invalid_argument when the path is not valid UTF-8.
HandleKey build_handle_key(std::string_view utf8_path, std::uint32_t access,
                           std::uint32_t disposition);
// The same for a path already decoded to UTF-16 (without a terminating null).
HandleKey build_handle_key(std::u16string_view path, std::uint32_t access, std::uint32_t disposition);

}  // namespace torvane
