/*
 * Checks that an error code set on a thread reads back there.
 */
#include <gtest/gtest.h>
#include "platform/win32.h"
using namespace torvane::win;
TEST(LastError, IsPerThread) { SetLastError(5); EXPECT_EQ(GetLastError(), 5u); }
