// src/core/open_mode.cpp: parsing mode strings and deriving access and dispositions.
#include "core/open_mode.h"

#include <stdexcept>

namespace torvane {

OpenMode parse_mode(std::string_view mode) {
    OpenMode m;
    const auto has = [mode](char c) { return mode.find(c) != std::string_view::npos; };
    m.plus = has('+');
    m.has_r = has('r');
    m.has_w = has('w');
    m.has_a = has('a');
    m.has_x = has('x');

    if (m.has_x && m.has_w) {
        throw std::invalid_argument("Invalid mode: cannot combine x and w");
    }
    if (!m.has_r && !m.has_w && !m.has_a && !m.has_x) {
        throw std::invalid_argument("Invalid mode: missing mode character");
    }
    // 'x' creates the file in order to write it: alone it grants write access like 'w'.
    // Beside a letter that grants an access of its own ("rx") it adds none: "rx" creates the
    // file for reading only.
    m.readable = m.has_r || m.plus;
    m.writable = m.has_w || m.has_a || m.plus || (m.has_x && !m.has_r);
    m.append = m.has_a;
    return m;
}

win::DWORD desired_access_by_path(const OpenMode& mode) {
    return (mode.readable ? win::GENERIC_READ : 0) | (mode.writable ? win::GENERIC_WRITE : 0);
}

win::DWORD disposition_by_path(const OpenMode& mode) {
    if (mode.has_x) return win::CREATE_NEW;
    if (mode.has_a) return win::OPEN_ALWAYS;
    if (mode.has_w) return win::CREATE_ALWAYS;
    return win::OPEN_EXISTING;
}

win::DWORD disposition_for_reopen(const OpenMode& mode) {
    if (mode.has_w) return win::CREATE_ALWAYS;
    if (mode.has_a) return win::OPEN_ALWAYS;
    if (mode.has_x) return win::CREATE_NEW;
    return win::OPEN_EXISTING;
}

}  // namespace torvane
