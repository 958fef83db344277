// tests/native/py/main.cpp: runs the GoogleTest units inside one embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

// The embedded interpreter is never finalised (process-wide caches keep its objects, as an
// extension module's do), so its own allocations are not leaks; ours are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    return RUN_ALL_TESTS();
}
