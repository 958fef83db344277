// tests/native/platform/files_test.cpp: opening and reopening files, their sizes, positions,
// names, duplicates and modes, and the C runtime descriptor calls, with descriptors counted
// around each test.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "platform/file_modes.h"
#include "platform/linux/objects.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

using torvane::platform::file_from_handle;
using torvane::platform::file_modes;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;

// The handle that the C runtime lends for `fd`.
HANDLE borrowed(int fd) { return reinterpret_cast<HANDLE>(torvane::crt::_get_osfhandle(fd)); }

// A test that fails when it leaves a descriptor open.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { descriptors_before_ = open_descriptor_count(); }
    void TearDown() override { EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "descriptor leak"; }

    static HANDLE open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
        return CreateFileW(wide(path).c_str(), access, share_all, nullptr, disposition, flags, nullptr);
    }

    static int descriptor_of(HANDLE handle) { return file_from_handle(handle)->fd(); }

    TempDir dir_;
    int descriptors_before_ = 0;
};

const char* disposition_name(DWORD disposition) {
    switch (disposition) {
        case CREATE_NEW: return "CREATE_NEW";
        case CREATE_ALWAYS: return "CREATE_ALWAYS";
        case OPEN_EXISTING: return "OPEN_EXISTING";
        case OPEN_ALWAYS: return "OPEN_ALWAYS";
        case TRUNCATE_EXISTING: return "TRUNCATE_EXISTING";
        default: return "?";
    }
}

std::string access_name(DWORD access) {
    std::string name;
    if (access & GENERIC_READ) name += "Read";
    if (access & GENERIC_WRITE) name += "Write";
    return name.empty() ? "NoAccess" : name;
}

// What a disposition does to a file that holds "abc" beforehand, or to a missing one.
struct DispositionCase {
    DWORD disposition;
    bool exists;
    DWORD error;      // ERROR_SUCCESS when the open succeeds
    long size_after;  // -1: the file does not exist afterwards
};

class CreateFileDispositions : public FilesTest,
                               public ::testing::WithParamInterface<std::tuple<DispositionCase, DWORD>> {};

// Hunts a disposition or access mapped to the wrong open(2) flags: each combination must
// create, keep, truncate or refuse exactly as its row says, and the handle may read and
// write exactly as its access says.
TEST_P(CreateFileDispositions, OpenAsTheRowSays) {
    auto [c, access] = GetParam();
    std::string path = dir_.file("target");
    if (c.exists) write_whole_file(path, "abc");
    DWORD expected_error = c.error;
    if (c.disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) expected_error = ERROR_INVALID_PARAMETER;

    HANDLE file = open(path, access, c.disposition);
    if (expected_error != ERROR_SUCCESS) {
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), expected_error);
        struct stat st;
        bool present = ::stat(path.c_str(), &st) == 0;
        EXPECT_EQ(present, c.exists);
        if (present) {
            EXPECT_EQ(st.st_size, 3);
        }
        return;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_EQ(::fcntl(descriptor_of(file), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(descriptor_of(file), F_GETFL) & (O_APPEND | O_NONBLOCK), 0);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, c.size_after);
    if (!c.exists) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    }

    char buffer[8];
    DWORD done = 0;
    BOOL wrote = WriteFile(file, "xy", 2, &done, nullptr);
    EXPECT_EQ(wrote != FALSE, (access & GENERIC_WRITE) != 0);
    if (!wrote) {
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    LARGE_INTEGER start{};
    ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
    BOOL read = ReadFile(file, buffer, sizeof buffer, &done, nullptr);
    EXPECT_EQ(read != FALSE, (access & GENERIC_READ) != 0);
    if (!read) {
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_TRUE(CloseHandle(file));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateFileDispositions,
    ::testing::Combine(::testing::Values(DispositionCase{CREATE_NEW, false, ERROR_SUCCESS, 0},
                                         DispositionCase{CREATE_NEW, true, ERROR_FILE_EXISTS, 3},
                                         DispositionCase{CREATE_ALWAYS, false, ERROR_SUCCESS, 0},
                                         DispositionCase{CREATE_ALWAYS, true, ERROR_SUCCESS, 0},
                                         DispositionCase{OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
                                         DispositionCase{OPEN_EXISTING, true, ERROR_SUCCESS, 3},
                                         DispositionCase{OPEN_ALWAYS, false, ERROR_SUCCESS, 0},
                                         DispositionCase{OPEN_ALWAYS, true, ERROR_SUCCESS, 3},
                                         DispositionCase{TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
                                         DispositionCase{TRUNCATE_EXISTING, true, ERROR_SUCCESS, 0}),
                       ::testing::Values(GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, DWORD{0})),
    [](const ::testing::TestParamInfo<std::tuple<DispositionCase, DWORD>>& info) {
        const DispositionCase& c = std::get<0>(info.param);
        return std::string(disposition_name(c.disposition)) + (c.exists ? "_Exists_" : "_Missing_") +
               access_name(std::get<1>(info.param));
    });

class CreateFileDirectory : public FilesTest, public ::testing::WithParamInterface<std::tuple<DWORD, DWORD>> {};

// Hunts a directory that opens as a file, or a refusal that leaves its descriptor open.
TEST_P(CreateFileDirectory, RefusedWithNothingLeftOpen) {
    auto [disposition, access] = GetParam();
    HANDLE file = open(dir_.path().string(), access, disposition);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    DWORD expected = ERROR_ACCESS_DENIED;
    if (disposition == CREATE_NEW) expected = ERROR_FILE_EXISTS;  // the name is taken, whatever it names
    if (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) expected = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(GetLastError(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CreateFileDirectory,
                         ::testing::Combine(::testing::Values(CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS,
                                                              TRUNCATE_EXISTING),
                                            ::testing::Values(GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE,
                                                              DWORD{0})),
                         [](const ::testing::TestParamInfo<std::tuple<DWORD, DWORD>>& info) {
                             return std::string(disposition_name(std::get<0>(info.param))) + "_" +
                                    access_name(std::get<1>(info.param));
                         });

struct PathErrorCase {
    const char* name;
    std::string relative;  // under the test directory; "file" exists as a regular file
    DWORD error;
    int err;  // the errno kept beside the code
};

class CreateFilePathErrors : public FilesTest, public ::testing::WithParamInterface<PathErrorCase> {};

// Hunts the two kinds of "missing" told apart wrongly, other path errors mapped to the
// wrong code, and the errno behind the code lost (a missing directory is still ENOENT, a
// regular file on the way ENOTDIR).
TEST_P(CreateFilePathErrors, Code) {
    write_whole_file(dir_.file("file"), "x");
    HANDLE file = open(dir_.file(GetParam().relative), GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().error) << GetParam().relative;
    EXPECT_EQ(GetLastErrno(), GetParam().err) << GetParam().relative;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateFilePathErrors,
    ::testing::Values(PathErrorCase{"MissingFile", "missing", ERROR_FILE_NOT_FOUND, ENOENT},
                      PathErrorCase{"MissingFileTrailingSlash", "missing/", ERROR_FILE_NOT_FOUND, ENOENT},
                      PathErrorCase{"MissingDirectory", "nodir/missing", ERROR_PATH_NOT_FOUND, ENOENT},
                      PathErrorCase{"MissingDirectories", "nodir/deeper/missing", ERROR_PATH_NOT_FOUND, ENOENT},
                      PathErrorCase{"FileAsDirectory", "file/child", ERROR_PATH_NOT_FOUND, ENOTDIR},
                      PathErrorCase{"NameTooLong", std::string(300, 'n'), ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}),
    [](const ::testing::TestParamInfo<PathErrorCase>& info) { return std::string(info.param.name); });

// Hunts paths that reach open(2) without their strict conversion, and the empty path.
TEST_F(FilesTest, PathsThatCannotBeOpened) {
    std::u16string lone_surrogate = wide(dir_.file("bad")) + char16_t(0xD800);
    EXPECT_EQ(CreateFileW(lone_surrogate.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetLastErrno(), 0);  // the layer's own check: no errno behind it
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(open(dir_.file("x"), GENERIC_READ, 77), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Hunts a non-ASCII name garbled between UTF-16 and the file system.
TEST_F(FilesTest, NonAsciiNameRoundTrips) {
    std::u16string name = wide(dir_.path().string()) + u"/caf\u00E9-\U0001F600.txt";
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    struct stat st;
    EXPECT_EQ(::stat(dir_.file("caf\xC3\xA9-\xF0\x9F\x98\x80.txt").c_str(), &st), 0);
    WCHAR buffer[512];
    DWORD length = GetFinalPathNameByHandleW(file, buffer, 512, 0);
    std::u16string canonical_dir;
    for (char ch : std::filesystem::canonical(dir_.path()).string()) canonical_dir.push_back(static_cast<unsigned char>(ch));
    EXPECT_EQ(std::u16string(buffer, length), canonical_dir + u"/caf\u00E9-\U0001F600.txt");
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts size, pointer, truncation and flush calls that ignore their handle's access or
// their arguments.
TEST_F(FilesTest, SizePointerTruncateFlush) {
    std::string path = dir_.file("data");
    write_whole_file(path, "0123456789");
    HANDLE file = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{}, distance{}, position{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 10);

    distance.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_END));
    EXPECT_EQ(position.QuadPart, 7);
    distance.QuadPart = 2;
    ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 9);
    distance.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_FALSE(SetFilePointerEx(file, distance, &position, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    distance.QuadPart = 4;
    ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(read_whole_file(path), "0123");
    distance.QuadPart = 20;
    ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 20);
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_TRUE(CloseHandle(file));

    HANDLE read_only = open(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetEndOfFile(read_only));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FlushFileBuffers(read_only));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(read_only));

    EXPECT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Hunts an end set through the file pointer (which must stay where it was), or set for a
// handle without write access or from arguments that describe no end.
TEST_F(FilesTest, EndOfFileInformationSetsTheSizeAlone) {
    std::string path = dir_.file("end");
    write_whole_file(path, "0123456789");
    HANDLE file = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER distance{}, position{}, size{};
    distance.QuadPart = 7;
    ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));

    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = 3;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end));
    EXPECT_EQ(read_whole_file(path), "012");
    end.EndOfFile.QuadPart = 12;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end));
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 12);
    distance.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 7);

    end.EndOfFile.QuadPart = -1;
    EXPECT_FALSE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    end.EndOfFile.QuadPart = 1;
    EXPECT_FALSE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end - 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(4), &end, sizeof end));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(file));

    HANDLE read_only = open(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetFileInformationByHandle(read_only, FileEndOfFileInfo, &end, sizeof end));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(read_only));
    EXPECT_EQ(read_whole_file(path).size(), 12u);
    EXPECT_FALSE(SetFileInformationByHandle(INVALID_HANDLE_VALUE, FileEndOfFileInfo, &end, sizeof end));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Hunts synchronous transfers that ignore or fail to move the handle's file pointer, and an
// overlapped handle that accepts a transfer without its OVERLAPPED.
TEST_F(FilesTest, SynchronousTransfersMoveThePointer) {
    std::string path = dir_.file("sync");
    HANDLE file = open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &done, nullptr));
    EXPECT_EQ(done, 5u);
    ASSERT_TRUE(WriteFile(file, " world", 6, &done, nullptr));
    LARGE_INTEGER distance{}, position{};
    ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 11);
    distance.QuadPart = 6;
    ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "world");
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u);  // end of file

    // An OVERLAPPED on a handle opened without FILE_FLAG_OVERLAPPED: synchronous at its offset.
    OVERLAPPED ov = at_offset(1);
    ASSERT_TRUE(ReadFile(file, buffer, 4, &done, &ov));
    EXPECT_EQ(std::string(buffer, done), "ello");
    EXPECT_TRUE(CloseHandle(file));

    HANDLE overlapped = open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(overlapped, buffer, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(overlapped));
}

// Hunts a final path that is wrong, reported for files that have no usable path, or sized
// without its terminating null.
TEST_F(FilesTest, FinalPathOfFilesPipesAndDeletedFiles) {
    std::string path = dir_.file("named");
    HANDLE file = open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::string canonical = std::filesystem::canonical(path).string();
    WCHAR buffer[4096];
    DWORD length = GetFinalPathNameByHandleW(file, buffer, 4096, 0);
    ASSERT_EQ(length, canonical.size());
    EXPECT_EQ(std::u16string(buffer, length), wide(canonical));
    EXPECT_EQ(buffer[length], u'\0');
    EXPECT_EQ(GetFinalPathNameByHandleW(file, buffer, length, 0), length + 1);  // no room for the null
    EXPECT_EQ(GetFinalPathNameByHandleW(file, buffer, length + 1, 0), length);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(GetFinalPathNameByHandleW(file, buffer, 4096, 0), 0u);
    EXPECT_TRUE(CloseHandle(file));

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    HANDLE pipe_end = reinterpret_cast<HANDLE>(torvane::crt::_get_osfhandle(fds[0]));
    EXPECT_EQ(GetFinalPathNameByHandleW(pipe_end, buffer, 4096, 0), 0u);
    EXPECT_EQ(torvane::crt::_close(fds[0]), 0);
    ::close(fds[1]);
}

// Hunts duplicates that gain access their descriptor cannot give, lose the overlapped mode,
// share the handle's lifetime, or leak the source that DUPLICATE_CLOSE_SOURCE should close.
TEST_F(FilesTest, DuplicateHandle) {
    std::string path = dir_.file("dup");
    write_whole_file(path, "content");
    HANDLE process = GetCurrentProcess();
    HANDLE read_only = open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(read_only, INVALID_HANDLE_VALUE);

    HANDLE copy = nullptr;
    EXPECT_FALSE(DuplicateHandle(process, read_only, process, &copy, GENERIC_READ | GENERIC_WRITE, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(DuplicateHandle(process, read_only, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(descriptor_of(copy), descriptor_of(read_only));
    EXPECT_EQ(::fcntl(descriptor_of(copy), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(CloseHandle(read_only));

    // The copy outlives its source, reads, refuses writes and binds as an overlapped handle.
    OVERLAPPED ov{};
    char buffer[16];
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(copy, "x", 1, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(CreateIoCompletionPort(copy, port, 7, 0), port);
    expect_started(ReadFile(copy, buffer, sizeof buffer, &done, &ov));
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 30000, FALSE));
    EXPECT_EQ(entry.dwNumberOfBytesTransferred, 7u);
    EXPECT_EQ(std::string(buffer, 7), "content");

    HANDLE moved = nullptr;
    int before = open_descriptor_count();
    ASSERT_TRUE(DuplicateHandle(process, copy, process, &moved, GENERIC_READ, FALSE, DUPLICATE_CLOSE_SOURCE));
    EXPECT_EQ(open_descriptor_count(), before);  // one descriptor in, the source's out
    EXPECT_TRUE(CloseHandle(moved));
    EXPECT_TRUE(CloseHandle(port));

    HANDLE sync = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DuplicateHandle(process, sync, process, &copy, GENERIC_READ | GENERIC_WRITE, FALSE, 0));
    HANDLE other_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // A synchronous duplicate binds too; its transfers then travel through the port.
    EXPECT_EQ(CreateIoCompletionPort(copy, other_port, 1, 0), other_port);
    EXPECT_FALSE(DuplicateHandle(nullptr, sync, process, &moved, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_TRUE(CloseHandle(sync));
    EXPECT_TRUE(CloseHandle(other_port));
}

// Hunts borrowed handles with the wrong access, handles that own (and close) a descriptor
// they only borrow, and descriptors from _open_osfhandle that are tied to their handle.
TEST_F(FilesTest, RuntimeDescriptors) {
    using namespace torvane::crt;
    std::string path = dir_.file("crt");
    write_whole_file(path, "borrowed");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::intptr_t raw = _get_osfhandle(fd);
    ASSERT_NE(raw, -1);
    EXPECT_EQ(_get_osfhandle(fd), raw);  // the same handle while the descriptor stays open
    HANDLE borrowed = reinterpret_cast<HANDLE>(raw);

    char buffer[16];
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(borrowed, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "borrowed");
    EXPECT_FALSE(WriteFile(borrowed, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CloseHandle(borrowed));  // _close ends a borrowed handle, not CloseHandle
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);

    int own = _open_osfhandle(raw, 0);
    ASSERT_GE(own, 0);
    EXPECT_NE(own, fd);
    EXPECT_EQ(::fcntl(own, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::close(own), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // closing the new descriptor left the old one alone

    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(_get_osfhandle(fd), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(_get_osfhandle(-1), -1);
    EXPECT_EQ(_open_osfhandle(-1, 0), -1);
}

// Hunts a borrowed handle that outlives its descriptor's number: after the number is
// closed behind the runtime's back and reused, the handle must be of the new file.
TEST_F(FilesTest, RuntimeDescriptorNumberReused) {
    using namespace torvane::crt;
    write_whole_file(dir_.file("first"), "first");
    write_whole_file(dir_.file("second"), "second");
    int fd = ::open(dir_.file("first").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(_get_osfhandle(fd), -1);
    ::close(fd);
    int reused = ::open(dir_.file("second").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(reused, fd);
    HANDLE borrowed = reinterpret_cast<HANDLE>(_get_osfhandle(reused));
    char buffer[16];
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(borrowed, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "second");
    EXPECT_TRUE(WriteFile(borrowed, "!", 1, &done, nullptr));
    EXPECT_EQ(_close(reused), 0);
}

// Hunts the adoption path of a pipe and of a deleted file: both have no path to reopen, so a
// duplicate of the borrowed handle must work on its own.
TEST_F(FilesTest, DuplicatesOfPipesAndDeletedFiles) {
    using namespace torvane::crt;
    HANDLE process = GetCurrentProcess();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(fds[1])), process, &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(_close(fds[1]), 0);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(copy, "via copy", 8, &done, nullptr));
    EXPECT_TRUE(CloseHandle(copy));
    char buffer[16];
    ASSERT_EQ(::read(fds[0], buffer, sizeof buffer), 8);
    ASSERT_EQ(::read(fds[0], buffer, sizeof buffer), 0);  // the copy's close was the last writer
    ::close(fds[0]);

    std::string path = dir_.file("deleted");
    write_whole_file(path, "still here");
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    HANDLE borrowed = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    WCHAR name[512];
    EXPECT_EQ(GetFinalPathNameByHandleW(borrowed, name, 512, 0), 0u);
    ASSERT_TRUE(DuplicateHandle(process, borrowed, process, &copy, GENERIC_READ | GENERIC_WRITE, FALSE, 0));
    EXPECT_EQ(_close(fd), 0);
    ASSERT_TRUE(ReadFile(copy, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "still here");
    EXPECT_TRUE(CloseHandle(copy));
}

// A descriptor opened with `open_flags`, reopened with its own access.
struct ReopenCase {
    const char* name;
    int open_flags;
    DWORD access;
    bool writes_to_page_cache;  // what the calling thread's write path may assume
};

class ReOpenFileModes : public FilesTest, public ::testing::WithParamInterface<ReopenCase> {};

// Hunts a reopen that widens the access or narrows it, drops O_APPEND, O_SYNC, O_DSYNC or
// O_DIRECT (or hides them from the page-cache write path), shares the original's offset, or
// leaves its descriptor inheritable.
TEST_P(ReOpenFileModes, KeepsTheAccessAndTheFlagsOfTheOriginal) {
    const ReopenCase& c = GetParam();
    std::string path = dir_.file("target");
    write_whole_file(path, "0123456789");
    int fd = ::open(path.c_str(), c.open_flags | O_CLOEXEC);
    if (fd < 0 && errno == EINVAL && (c.open_flags & O_DIRECT) != 0) GTEST_SKIP() << "no O_DIRECT here";
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    HANDLE original = borrowed(fd);
    EXPECT_EQ(file_modes(original).access, c.access);

    HANDLE reopened = ReOpenFile(original, c.access, share_all, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(reopened, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    int copy = descriptor_of(reopened);
    EXPECT_NE(copy, fd);
    const int compared = O_ACCMODE | O_APPEND | O_SYNC | O_DSYNC | O_DIRECT;
    EXPECT_EQ(::fcntl(copy, F_GETFL) & compared, c.open_flags & compared);
    EXPECT_EQ(::fcntl(copy, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::lseek(copy, 0, SEEK_CUR), 0) << "the original's offset";
    EXPECT_TRUE(file_from_handle(reopened)->overlapped());
    EXPECT_EQ(file_from_handle(reopened)->writes_to_page_cache(), c.writes_to_page_cache);
    torvane::platform::FileModes modes = file_modes(reopened);
    EXPECT_EQ(modes.access, c.access);
    EXPECT_EQ(modes.appends, (c.open_flags & O_APPEND) != 0);
    EXPECT_EQ(modes.unbuffered, (c.open_flags & O_DIRECT) != 0);
    EXPECT_TRUE(CloseHandle(reopened));

    HANDLE wider = ReOpenFile(original, read_write, share_all, FILE_FLAG_OVERLAPPED);
    if (c.access == read_write) {
        ASSERT_NE(wider, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(wider));
    } else {
        EXPECT_EQ(wider, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(torvane::crt::_close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReOpenFileModes,
                         ::testing::Values(ReopenCase{"ReadOnly", O_RDONLY, GENERIC_READ, false},
                                           ReopenCase{"WriteOnly", O_WRONLY, GENERIC_WRITE, true},
                                           ReopenCase{"ReadWrite", O_RDWR, read_write, true},
                                           ReopenCase{"Append", O_WRONLY | O_APPEND, GENERIC_WRITE, true},
                                           ReopenCase{"Sync", O_RDWR | O_SYNC, read_write, false},
                                           ReopenCase{"DataSync", O_WRONLY | O_DSYNC, GENERIC_WRITE, false},
                                           ReopenCase{"DirectReadOnly", O_RDONLY | O_DIRECT, GENERIC_READ, false},
                                           ReopenCase{"Direct", O_RDWR | O_DIRECT, read_write, false}),
                         [](const ::testing::TestParamInfo<ReopenCase>& info) { return info.param.name; });

// Hunts a reopen by name: after the file is renamed and another takes its path, and after it
// is removed, the reopen must still reach the file the descriptor has open.
TEST_F(FilesTest, ReOpenFileReachesTheOpenFileWhateverItsPathNamesNow) {
    std::string path = dir_.file("target"), moved = dir_.file("moved");
    write_whole_file(path, "original");
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    write_whole_file(path, "impostor");
    for (bool removed : {false, true}) {
        if (removed) {
            ASSERT_EQ(::unlink(moved.c_str()), 0);
        }
        HANDLE reopened = ReOpenFile(borrowed(fd), GENERIC_READ, share_all, 0);
        ASSERT_NE(reopened, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        char buffer[16];
        DWORD done = 0;
        ASSERT_TRUE(ReadFile(reopened, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(std::string(buffer, done), "original") << (removed ? "removed" : "renamed");
        EXPECT_TRUE(CloseHandle(reopened));
    }
    EXPECT_EQ(torvane::crt::_close(fd), 0);
}

// Hunts reopens of what cannot be reopened as itself (which must say so, so that the caller
// duplicates instead), of directories, and of handles that grant no access.
TEST_F(FilesTest, ReOpenFileRefusals) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(ReOpenFile(borrowed(fds[0]), GENERIC_READ, share_all, FILE_FLAG_OVERLAPPED), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(torvane::crt::_close(fds[0]), 0);
    ::close(fds[1]);

    int directory = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(ReOpenFile(borrowed(directory), GENERIC_READ, share_all, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(torvane::crt::_close(directory), 0);

    // An O_PATH descriptor reads and writes nothing, so neither may anything made from it.
    std::string path = dir_.file("file");
    write_whole_file(path, "content");
    int location = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(location, 0);
    EXPECT_EQ(file_modes(borrowed(location)).access, 0u);
    EXPECT_EQ(ReOpenFile(borrowed(location), GENERIC_READ, share_all, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReOpenFile(borrowed(location), 0, share_all, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(torvane::crt::_close(location), 0);

    // A reopen without access gets a descriptor that moves no data, even from a writable one.
    int writable = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writable, 0);
    HANDLE no_access = ReOpenFile(borrowed(writable), 0, share_all, 0);
    ASSERT_NE(no_access, INVALID_HANDLE_VALUE);
    char byte;
    EXPECT_EQ(::pread(descriptor_of(no_access), &byte, 1, 0), -1);
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(no_access, &size));
    EXPECT_EQ(size.QuadPart, 7);
    EXPECT_TRUE(CloseHandle(no_access));
    EXPECT_EQ(torvane::crt::_close(writable), 0);

    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(ReOpenFile(port, GENERIC_READ, share_all, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(ReOpenFile(INVALID_HANDLE_VALUE, GENERIC_READ, share_all, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(file_modes(INVALID_HANDLE_VALUE).access, 0u);
}

using ReopenedTransfers = PortTest;

// Hunts reopened files whose transfers through a port ignore the original's access, or
// write at their offset where the original's O_APPEND sends every write to the end.
TEST_P(ReopenedTransfers, KeepTheAccessAndTheAppendOfTheOriginal) {
    std::string path = dir_.file("target");
    write_whole_file(path, "0123456789");
    DWORD done = 0;
    char buffer[16];

    int appending = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    HANDLE writer = ReOpenFile(borrowed(appending), GENERIC_WRITE, share_all, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CreateIoCompletionPort(writer, port_, 1, 0), port_);
    OVERLAPPED at_start = at_offset(0);
    expect_started(WriteFile(writer, "AB", 2, &done, &at_start));
    auto entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 2u);
    OVERLAPPED refused = at_offset(0);
    EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, &done, &refused));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_EQ(torvane::crt::_close(appending), 0);
    EXPECT_EQ(read_whole_file(path), "0123456789AB");

    int reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    HANDLE reader = ReOpenFile(borrowed(reading), GENERIC_READ, share_all, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CreateIoCompletionPort(reader, port_, 2, 0), port_);
    OVERLAPPED at_two = at_offset(2);
    expect_started(ReadFile(reader, buffer, sizeof buffer, &done, &at_two));
    entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 10u);
    EXPECT_EQ(std::string(buffer, 10), "23456789AB");
    OVERLAPPED not_written = at_offset(0);
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, &not_written));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_EQ(torvane::crt::_close(reading), 0);
    EXPECT_EQ(read_whole_file(path), "0123456789AB");
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(ReopenedTransfers);

}  // namespace
}  // namespace platform_test
