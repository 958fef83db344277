// src/module/bindings.h: the pieces of the module body that live in their own files.
#pragma once

#include <nanobind/nanobind.h>

namespace torvane {

// Makes a thread that the interpreter ends while it finalises, from inside Python code that
// one of the module's calls or callbacks runs, park for good where the unwind leaves that call
// instead of crashing the process (see gil_release.h). Once, at import.
void park_threads_ended_inside_calls();

// Starts the completion engine (idempotent). Throws on failure; the module body reports it.
void start_completion_engine();

// Releases every native resource: handle pool, sessions, engine. Safe to call twice.
void cleanup();

// Registers the AsyncFile class on the module.
void bind_async_file(nanobind::module_& m);

// Registers _path_request, the native side of torvane.os.
void bind_path_functions(nanobind::module_& m);

}  // namespace torvane
