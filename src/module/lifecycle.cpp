// src/module/lifecycle.cpp: starting the engine at load, cleanup(), and stopping the engine
// before the interpreter finalises.
#include <nanobind/nanobind.h>

#include "engine/iocp_manager.h"
#include "handles/handle_pool.h"
#include "module/bindings.h"

namespace nb = nanobind;

namespace torvane {

namespace {

// The engine's workers take the interpreter lock for every batch, so they must be joined
// while the interpreter is still alive: a native static destructor runs after finalisation,
// too late to join a thread that may be waiting for that lock. A Python exit hook stops the
// engine first (cancelling what is in flight, as cleanup() does); the native teardown then
// finds it stopped. Registered once per process, the first time the engine starts.
void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { IOCPManager::instance().stop(); }));
    registered = true;
}

}  // namespace

void start_completion_engine() {
    IOCPManager::instance().start();
    register_exit_hook();
}

void cleanup() {
    HandlePool::instance().drain();
    IOCPManager& engine = IOCPManager::instance();
    engine.cancel_all();
    engine.stop();
}

}  // namespace torvane
