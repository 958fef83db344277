// src/backend/opening.h: the steps both AsyncFile constructors share: capturing the running
// loop and parsing the mode first, handing the opened handle to the engine last.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "core/handle_key.h"
#include "core/open_mode.h"
#include "platform/win32.h"
#include "pyglue/os_errors.h"

namespace torvane {

struct OpenStart {
    nanobind::object loop;           // the running loop; handed to the session
    nanobind::object create_future;  // its bound create_future
    OpenMode mode;
    ErrorStyle errors;               // how the opening's and the file's failures are raised
    bool as_open;                    // opened as Python's open() opens it (the package's files)
};

// Looks up the running loop and its create_future, then parses `mode`. Raises the loop
// lookup's error, or ValueError for an invalid mode, before anything is opened.
OpenStart begin_open(const std::string& mode, ErrorStyle errors, bool as_open);

// Registers the opened `handle` with the engine and returns the session id; the session
// raises its failures in `start.errors`' style, gathers reads of more than one transfer when
// `start.as_open`, and in append mode its position starts at the end of the file. If
// registration fails, the handle is closed (after evicting `key` from the handle pool when it
// names a path) and the error propagates.
std::uint64_t finish_open(win::HANDLE handle, OpenStart& start, const HandleKey& key);

}  // namespace torvane
