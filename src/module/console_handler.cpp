// src/module/console_handler.cpp: the console control handler: an interrupt marks the engine
// interrupted; closing the console, logging off or shutting down closes every open file. The
// handler hears only the signals that the program leaves to their default.
#include "module/console_handler.h"

#include <Python.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "engine/iocp_manager.h"
#include "platform/console.h"

namespace torvane {

using namespace win;

namespace {

constexpr int console_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// The process that installed the handler, 0 before the first install. A forked child
// inherits the value and so installs again. Only threads holding the interpreter lock read or
// write it.
pid_t installed_in = 0;

// What the handler needs of the _signal module, taken by the first install: strong
// references, kept for the life of the process. `set_signal` is _signal.signal as it was
// before set_signal_then_claim took its place. A forked child inherits them.
struct SignalModule {
    PyObject* module = nullptr;
    PyObject* set_signal = nullptr;
    PyObject* default_int_handler = nullptr;
    PyObject* sig_dfl = nullptr;
};
SignalModule signal_module;

// Fills signal_module; false (nothing kept, no error set) when _signal lacks something.
bool take_signal_module() {
    SignalModule taken;
    taken.module = PyImport_ImportModule("_signal");
    if (taken.module != nullptr) {
        taken.set_signal = PyObject_GetAttrString(taken.module, "signal");
        taken.default_int_handler = PyObject_GetAttrString(taken.module, "default_int_handler");
        taken.sig_dfl = PyObject_GetAttrString(taken.module, "SIG_DFL");
    }
    if (taken.set_signal == nullptr || taken.default_int_handler == nullptr || taken.sig_dfl == nullptr) {
        Py_XDECREF(taken.module);
        Py_XDECREF(taken.set_signal);
        Py_XDECREF(taken.default_int_handler);
        Py_XDECREF(taken.sig_dfl);
        PyErr_Clear();
        return false;
    }
    signal_module = taken;
    return true;
}

bool is_console_signal(long signo) {
    for (int watched : console_signals) {
        if (watched == signo) return true;
    }
    return false;
}

// Whether `handler`, the Python-level handler of `signo`, leaves the signal to its default:
// SIG_DFL, or for SIGINT Python's default_int_handler too. A handler Python does not know of
// (getsignal() None), SIG_IGN or a function of the program's makes the signal the program's.
// SIG_DFL counts only while the disposition beneath is SIG_DFL as well: C code that installed
// a handler without telling Python owns the signal too. Interpreter lock held.
bool leaves_to_default(int signo, PyObject* handler) {
    if (signo == SIGINT && handler == signal_module.default_int_handler) return true;
    if (!PyLong_Check(handler)) return false;
    int const equal = PyObject_RichCompareBool(handler, signal_module.sig_dfl, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1 && PyOS_getsig(signo) == SIG_DFL;
}

// Takes the place of _signal.signal, which signal.signal calls (and so asyncio.run and
// loop.add_signal_handler / remove_signal_handler): a program that sets a handler of its own
// replaces the console layer's, and the signal is the program's; when it puts the default
// back, this claims the signal again, so that torvane hears it at any point of the program's
// life. Everything else is the original's: arguments, result, errors (ValueError off the main
// thread included), and no frame of its own in a traceback.
PyObject* set_signal_then_claim(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* previous = PyObject_Vectorcall(signal_module.set_signal, args, nargs, nullptr);
    if (previous == nullptr || nargs != 2) return previous;
    // The original accepted the number, so it converts.
    long const signo = PyLong_AsLong(args[0]);
    if (signo == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return previous;
    }
    if (is_console_signal(signo) && leaves_to_default(static_cast<int>(signo), args[1]) && installed_in == getpid()) {
        platform::claim_console_signal(static_cast<int>(signo));
    }
    return previous;
}

// The wrapper's definition, with the original's text signature and docstring, so that
// inspect.signature() and help() show the same. Made once; the function object keeps it.
PyMethodDef* set_signal_definition() {
    static std::string doc;
    static PyMethodDef definition{"signal",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_signal_then_claim)),
                                  METH_FASTCALL, nullptr};
    auto text_of = [](const char* attribute) {
        std::string text;
        PyObject* value = PyObject_GetAttrString(signal_module.set_signal, attribute);
        if (value != nullptr && PyUnicode_Check(value)) {
            const char* utf8 = PyUnicode_AsUTF8(value);
            if (utf8 != nullptr) text = utf8;
        }
        Py_XDECREF(value);
        PyErr_Clear();
        return text;
    };
    std::string const signature = text_of("__text_signature__");
    doc = signature.empty() ? text_of("__doc__") : "signal" + signature + "\n--\n\n" + text_of("__doc__");
    definition.ml_doc = doc.c_str();
    return &definition;
}

// Puts set_signal_then_claim in the place of _signal.signal. On any failure _signal.signal
// stays as it was.
void wrap_set_signal() {
    PyObject* module_name = PyModule_GetNameObject(signal_module.module);
    PyObject* wrapper = module_name == nullptr ? nullptr : PyCFunction_NewEx(set_signal_definition(), signal_module.module, module_name);
    if (wrapper != nullptr) PyObject_SetAttrString(signal_module.module, "signal", wrapper);
    Py_XDECREF(wrapper);
    Py_XDECREF(module_name);
    PyErr_Clear();
}

}  // namespace

BOOL console_ctrl_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            IOCPManager::instance().interrupted.store(true);
            return FALSE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // The signal ends the process once this returns (it is claimed only while its
            // disposition is the default one): close the files now, and let no Python code run
            // again before the end.
            IOCPManager::instance().close_all_before_the_end();
            return TRUE;
        }
        default:
            return FALSE;
    }
}

void install_console_handler() {
    pid_t const self = getpid();
    if (installed_in == self) return;
    // Whatever the registration and the claims return, they are not tried again in this
    // process: without them the module still works, it only misses the console events.
    installed_in = self;
    SetConsoleCtrlHandler(console_ctrl_handler, TRUE);
    // The module's references and the wrapper are the interpreter's: a forked child has them.
    bool const first_in_interpreter = signal_module.module == nullptr;
    if (first_in_interpreter && !take_signal_module()) return;
    for (int signo : console_signals) {
        PyObject* handler = PyObject_CallMethod(signal_module.module, "getsignal", "i", signo);
        if (handler == nullptr) {
            PyErr_Clear();
            continue;
        }
        if (leaves_to_default(signo, handler)) platform::claim_console_signal(signo);
        Py_DECREF(handler);
    }
    if (first_in_interpreter) wrap_set_signal();
}

}  // namespace torvane
