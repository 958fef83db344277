// src/module/lifecycle.cpp: starting the engine at load, cleanup(), and stopping the engine
// before the interpreter finalises.
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <exception>

#include "core/handle_pool.h"
#include "engine/iocp_manager.h"
#include "module/bindings.h"
#include "module/console_handler.h"
#include "pyglue/gil_release.h"

namespace nb = nanobind;

namespace torvane {

namespace {

// How the process ends when the program never called cleanup():
// - The engine's workers take the interpreter lock for every batch, so they must be joined
//   while the interpreter is still alive: a native static destructor runs after finalisation,
//   too late to join a thread that may be waiting for that lock. This Python exit hook stops
//   the engine first, as cleanup() does: every open file is cancelled and closed, the workers
//   are joined, and the results still queued go to their loops (a closed loop's are released)
//   before the dispatchers are destroyed. The native teardown then finds the engine stopped
//   and only forgets what a late daemon thread may still have registered.
// - Exit hooks run after the non-daemon threads were joined but while daemon threads still
//   run. The hook first marks the exit begun: a daemon thread that calls in afterwards (an
//   open, an operation, a result reaching its loop) is parked for good, silently, instead of
//   failing with a traceback (park_if_exiting_elsewhere); one that waits inside a close when
//   the interpreter finalises is parked when it comes back (see gil_release.h).
//   So is one the interpreter ends inside Python code that our calls or callbacks run (a
//   loop's call_soon, run when the drain settles a future): park_threads_ended_inside_calls.
// - os._exit() skips all of this; the system reclaims everything.
// Registered once per process, the first time the engine starts.
void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        mark_exit_begun();
        IOCPManager& engine = IOCPManager::instance();
        // What awaits an operation still in flight (a task, its coroutine, the file) is left
        // in reference cycles that the interpreter frees only after the binding layer has
        // counted its instances at teardown: it would report them as leaks.
        const bool leaves_awaiters = engine.has_operations_in_flight();
        // The package's files still open write what they hold back and close first, while
        // the engine runs (torvane._file.close_files_left_open).
        try {
            nb::object package_files = nb::module_::import_("sys").attr("modules").attr("get")("torvane._file");
            if (!package_files.is_none()) package_files.attr("close_files_left_open")();
        } catch (nb::python_error& error) {
            error.discard_as_unraisable("closing the files left open at exit");  // the engine stops all the same
        }
        engine.stop();
        if (leaves_awaiters) nb::set_leak_warnings(false);
        // A daemon thread still running may hold files (or be inside an operation) when the
        // interpreter ends; they are never freed, and the binding layer would report each of
        // them, and the class with its methods, as leaks. Without such a thread a leak is a
        // real one, and stays reported.
        nb::object threading = nb::module_::import_("threading");
        nb::object current = threading.attr("current_thread")();
        for (nb::handle thread : threading.attr("enumerate")()) {
            if (!thread.is(current) && nb::cast<bool>(thread.attr("daemon"))) {
                nb::set_leak_warnings(false);
                break;
            }
        }
    }));
    registered = true;
}

// What the module sets up once an engine runs: at import, and in a fork child on its first
// open, where the console handler must be installed again for the child's own engine.
void on_engine_started() {
    register_exit_hook();
    install_console_handler();
}

}  // namespace

void park_threads_ended_inside_calls() {
    // The binding layer catches everything that leaves a bound function or callback and hands
    // it to its translators, newest first: this one is tried before the layer's own.
    nb::register_exception_translator([](const std::exception_ptr& exception, void*) {
        if (exception) std::rethrow_exception(exception);  // C++: for the translators after this
        // Not a C++ exception, which no exception_ptr can hold: the layer's own translator
        // would rethrow the empty pointer and crash the process. The one that comes here is
        // the unwind of a thread the interpreter ends (pthread_exit) while it finalises: a
        // daemon thread that came back for the interpreter lock in Python code run from
        // inside one of our calls. The frames it left, Python's and ours, were unwound without
        // the interpreter lock (our objects among them kept their references:
        // may_release_references); from here on nothing touches the interpreter.
        try {
            throw;
        } catch (abi::__forced_unwind&) {
            park_thread_for_good();
        }
    });
}

void start_completion_engine() {
    IOCPManager::set_start_hook(&on_engine_started);
    IOCPManager::instance().start();
}

void cleanup() {
    HandlePool::instance().drain();
    IOCPManager& engine = IOCPManager::instance();
    engine.cancel_all();
    engine.stop();
}

}  // namespace torvane
