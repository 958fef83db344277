// tests/native/py/main.cpp: runs the GoogleTest units inside one embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>
#include <nanobind/nanobind.h>

// The embedded interpreter is never finalised (process-wide caches keep its objects, as an
// extension module's do), so its own allocations are not leaks, nor is nanobind's anchor in the
// tests' module, which lives as long as the interpreter; ours are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\nleak:nb_module_init\n"; }

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    // Native code makes Python callables through nanobind, which importing the extension sets
    // up; here it is set up on a module of the tests' own.
    PyObject* module = PyModule_New("torvane_native_tests");
    if (module == nullptr || !nanobind::register_module(module)) {
        PyErr_Print();
        return 1;
    }
    return RUN_ALL_TESTS();
}
