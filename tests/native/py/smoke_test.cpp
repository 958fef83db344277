/*
 * Checks that embedded Python executes one assignment.
 */
#include <Python.h>
#include <gtest/gtest.h>
// PyRun_SimpleString returns -1 when the code raises an exception.
TEST(EmbeddedPython, Runs) { EXPECT_EQ(PyRun_SimpleString("x = 1 + 1"), 0); }
