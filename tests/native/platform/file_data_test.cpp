// tests/native/platform/file_data_test.cpp: which files a reader takes at their size and
// which it reads until their data ends, for every kind of file a descriptor can name.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/file_data.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

using torvane::platform::DataEnd;
using torvane::platform::describe_file_data;
using torvane::platform::FileData;

// Turns the enum into text so that a failed comparison prints words instead of raw numbers. A
// value outside the three cases yields "?", which matches no expected name.
const char* data_end_name(DataEnd end) {
    switch (end) {
        case DataEnd::at_size: return "at_size";
        case DataEnd::at_end_of_file: return "at_end_of_file";
        case DataEnd::at_empty_read: return "at_empty_read";
    }
    return "?";
}

// O_NONBLOCK matters for the FIFO row: a blocking read-only open would wait for a writer, and that
// row has none. A failed open gives -1, which the test turns into a skip.
int open_read_only(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// Descriptors of the files described; `other` holds a second end the test closes too.
struct Opened {
    int fd = -1;
    // Stays -1 for the rows that open a single descriptor, so the test closes nothing more for
    // them.
    int other = -1;
};

struct DataEndCase {
    // Also the source of the generated test name, so two rows must still differ once their
    // punctuation and spaces have become underscores.
    const char* name;
    // Opens the file to describe; fd -1 when this system does not have it.
    Opened (*open)(const TempDir& dir);
    DataEnd expected;
    long size;  // -1: whatever the system reports
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// bytes.
void PrintTo(const DataEndCase& c, std::ostream* out) { *out << c.name; }

// Size alone cannot decide the answer: the empty regular file and the procfs file both report 0,
// yet the first ends at its size and the second must be read to end of file.
const DataEndCase data_end_cases[] = {
    {"regular file with data",
     [](const TempDir& dir) {
         write_whole_file(dir.file("data"), "abc");
         return Opened{open_read_only(dir.file("data"))};
     },
     DataEnd::at_size, 3},
    {"empty regular file",
     [](const TempDir& dir) {
         write_whole_file(dir.file("empty"), "");
         return Opened{open_read_only(dir.file("empty"))};
     },
     DataEnd::at_size, 0},
    {"procfs file", [](const TempDir&) { return Opened{open_read_only("/proc/cpuinfo")}; }, DataEnd::at_end_of_file, 0},
    {"sysfs file", [](const TempDir&) { return Opened{open_read_only("/sys/devices/system/cpu/online")}; },
     DataEnd::at_end_of_file, -1},
    {"character device", [](const TempDir&) { return Opened{open_read_only("/dev/zero")}; }, DataEnd::at_end_of_file, 0},
    {"FIFO",
     [](const TempDir& dir) {
         if (::mkfifo(dir.file("fifo").c_str(), 0600) != 0) return Opened{};
         return Opened{open_read_only(dir.file("fifo"))};
     },
     DataEnd::at_empty_read, -1},
    {"pipe",
     [](const TempDir&) {
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) return Opened{};
         return Opened{fds[0], fds[1]};
     },
     DataEnd::at_empty_read, -1},
    {"socket",
     [](const TempDir&) {
         int fds[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Opened{};
         return Opened{fds[0], fds[1]};
     },
     DataEnd::at_empty_read, -1},
};

class DescribeFileData : public ::testing::TestWithParam<DataEndCase> {
protected:
    TempDir dir_;
};

TEST_P(DescribeFileData, TellsWhereTheDataEnds) {
    const DataEndCase& c = GetParam();
    Opened opened = c.open(dir_);
    if (opened.fd < 0) {
        GTEST_SKIP() << c.name << " cannot be opened here";
    }
    // The handle is only borrowed from the descriptor, so it is ended by _close below and not by
    // CloseHandle.
    auto handle = reinterpret_cast<HANDLE>(torvane::crt::_get_osfhandle(opened.fd));
    FileData data;
    // Filled with what the call must overwrite.
    data.end = c.expected == DataEnd::at_size ? DataEnd::at_empty_read : DataEnd::at_size;
    data.size = -7;
    ASSERT_TRUE(describe_file_data(handle, &data)) << GetLastError();
    EXPECT_STREQ(data_end_name(data.end), data_end_name(c.expected));
    if (c.size >= 0) {
        EXPECT_EQ(data.size, c.size);
    }
    EXPECT_EQ(torvane::crt::_close(opened.fd), 0);
    // The second end was never lent out as a handle, so a plain close is enough.
    if (opened.other >= 0) ::close(opened.other);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DescribeFileData, ::testing::ValuesIn(data_end_cases),
                         [](const ::testing::TestParamInfo<DataEndCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "regular file with data" becomes "regular_file_with_data".
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Covers both a live handle of another kind, a completion port, and a value that names no object;
// each must fail with the same error code.
TEST(DescribeFileDataRefusals, AHandleThatIsNoFile) {
    FileData data;
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(describe_file_data(port, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(describe_file_data(INVALID_HANDLE_VALUE, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(port);
}

}  // namespace
}  // namespace platform_test
