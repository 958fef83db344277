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

constexpr int kConsoleSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// The process that installed the handler, 0 before the first install. A forked child
// inherits the value and so installs again. Only threads holding the interpreter lock read or
// write it.
pid_t installed_in = 0;

// _signal.signal as it was before set_signal_then_claim took its place: a strong reference,
// kept for the life of the process. Null until the first install wrapped it.
PyObject* original_set_signal = nullptr;

bool is_console_signal(int signo) {
    for (int watched : kConsoleSignals) {
        if (watched == signo) return true;
    }
    return false;
}

// Whether the program has left `signo` to its default, as `signal_module` (_signal) records
// it: SIG_DFL, or for SIGINT Python's default_int_handler too. A handler Python does not know
// of (getsignal() None), SIG_IGN or a function of the program's is the program's. SIG_DFL
// counts only while the disposition beneath is SIG_DFL as well: C code that installed a
// handler without telling Python owns the signal too. Interpreter lock held; never leaves an
// error set.
bool left_to_default(PyObject* signal_module, int signo) {
    PyObject* handler = PyObject_CallMethod(signal_module, "getsignal", "i", signo);
    PyObject* default_int_handler = PyObject_GetAttrString(signal_module, "default_int_handler");
    PyObject* sig_dfl = PyObject_GetAttrString(signal_module, "SIG_DFL");
    bool is_default = false;
    if (handler != nullptr && default_int_handler != nullptr && sig_dfl != nullptr) {
        if (signo == SIGINT && handler == default_int_handler) {
            is_default = true;
        } else if (PyLong_Check(handler) && PyObject_RichCompareBool(handler, sig_dfl, Py_EQ) == 1) {
            is_default = PyOS_getsig(signo) == SIG_DFL;
        }
    }
    Py_XDECREF(handler);
    Py_XDECREF(default_int_handler);
    Py_XDECREF(sig_dfl);
    PyErr_Clear();
    return is_default;
}

void claim_if_left_to_default(PyObject* signal_module, int signo) {
    if (left_to_default(signal_module, signo)) platform::claim_console_signal(signo);
}

// Takes the place of _signal.signal, which signal.signal calls (and so asyncio.run and
// loop.add_signal_handler / remove_signal_handler): a program that sets a handler of its own
// replaces the console layer's, and the signal is the program's; when it puts the default
// back, this claims the signal again, so that torvane hears it at any point of the program's
// life. Everything else is the original's: arguments, result, errors (ValueError off the main
// thread included), and no frame of its own in a traceback. `signal_module` is _signal.
PyObject* set_signal_then_claim(PyObject* signal_module, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* previous = PyObject_Vectorcall(original_set_signal, args, nargs, nullptr);
    if (previous == nullptr || nargs < 1) return previous;
    // The original accepted the number, so it converts; anything else is not ours to claim.
    long const signo = PyLong_AsLong(args[0]);
    if (signo == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return previous;
    }
    if (is_console_signal(static_cast<int>(signo)) && installed_in == getpid()) {
        claim_if_left_to_default(signal_module, static_cast<int>(signo));
    }
    return previous;
}

// The wrapper's definition, with the original's text signature and docstring, so that
// inspect.signature() and help() show the same. Made once; the function object keeps it.
PyMethodDef* set_signal_definition(PyObject* original) {
    static std::string doc;
    static PyMethodDef definition{"signal",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_signal_then_claim)),
                                  METH_FASTCALL, nullptr};
    auto text_of = [original](const char* attribute) {
        std::string text;
        PyObject* value = PyObject_GetAttrString(original, attribute);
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

// Puts set_signal_then_claim in the place of _signal.signal, once per interpreter (a forked
// child inherits it). On any failure _signal.signal stays as it was.
void wrap_set_signal(PyObject* signal_module) {
    if (original_set_signal != nullptr) return;
    PyObject* original = PyObject_GetAttrString(signal_module, "signal");
    PyObject* module_name = PyModule_GetNameObject(signal_module);
    PyObject* wrapper = nullptr;
    if (original != nullptr && module_name != nullptr) {
        wrapper = PyCFunction_NewEx(set_signal_definition(original), signal_module, module_name);
    }
    if (wrapper != nullptr) {
        original_set_signal = original;  // set first: the wrapper calls it from now on
        if (PyObject_SetAttrString(signal_module, "signal", wrapper) == 0) {
            original = nullptr;  // the reference now belongs to original_set_signal
        } else {
            original_set_signal = nullptr;
        }
    }
    Py_XDECREF(wrapper);
    Py_XDECREF(module_name);
    Py_XDECREF(original);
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
    PyObject* signal_module = PyImport_ImportModule("_signal");
    if (signal_module == nullptr) {
        PyErr_Clear();
        return;
    }
    for (int signo : kConsoleSignals) claim_if_left_to_default(signal_module, signo);
    wrap_set_signal(signal_module);
    Py_DECREF(signal_module);
}

}  // namespace torvane
