// tests/native/platform/path_requests_test.cpp: QueuePathRequest on both providers: each
// operation's effect and result, failures with their errno, refusals that queue nothing,
// and requests still queued or running when the port closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/linux/errors.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

using PathRequests = PortTest;

// One request, started and awaited; returns its entry.
OVERLAPPED_ENTRY run_request(HANDLE port, PATH_REQUEST& request) {
    // The request and this OVERLAPPED both receive the result, so they have to outlive the
    // operation; that is why the helper waits for the entry before it returns.
    OVERLAPPED ov{};
    EXPECT_FALSE(QueuePathRequest(port, &request, 9, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    // The wait is bounded at 30000 ms, so a lost entry fails the test instead of hanging it. The
    // entry then stays zeroed, and the check for key 9 fails as well.
    EXPECT_TRUE(GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 30000, FALSE));
    EXPECT_EQ(entry.lpCompletionKey, 9u);
    EXPECT_EQ(entry.lpOverlapped, &ov);
    EXPECT_EQ(entry.dwNumberOfBytesTransferred, 0u);
    // The status is delivered twice, in the OVERLAPPED and in the dequeued entry, and the two must
    // agree.
    EXPECT_EQ(ov.Internal, entry.Internal);
    return entry;
}

// Stores bare pointers into the caller's strings, so these must live until the request has
// finished. A temporary will do when the request is built and awaited within one full expression,
// as in succeed(request_of(...)).
PATH_REQUEST request_of(DWORD operation, const std::string& path, const std::string& path2 = {}) {
    PATH_REQUEST request;
    request.operation = operation;
    request.path = path.c_str();
    // An empty path2 leaves the field at its default. RefusalsQueueNothing uses this to build a
    // rename that lacks its second path.
    if (!path2.empty()) request.path2 = path2.c_str();
    return request;
}

// Hunts a stat whose fields are not the file's, that follows a link it was told not to, or
// whose times lose their nanoseconds.
TEST_P(PathRequests, StatMatchesTheSystemsStat) {
    std::string file = dir_.file("f");
    write_whole_file(file, std::string(12345, 'x'));
    std::string link = dir_.file("link");
    // The link text is relative, so it resolves from the link's own directory, whatever the
    // current directory of the test is.
    ASSERT_EQ(::symlink("f", link.c_str()), 0);
    // The same link appears with and without PATH_NO_FOLLOW: the first case must give the inode
    // and the 12345 bytes of f, the second those of the link itself.
    struct Case {
        std::string path;
        DWORD flags;
    } cases[] = {{file, 0}, {link, 0}, {link, PATH_NO_FOLLOW}, {dir_.path().string(), 0}};
    for (const Case& c : cases) {
        PATH_REQUEST request = request_of(PATH_STAT, c.path);
        request.flags = c.flags;
        OVERLAPPED_ENTRY entry = run_request(port_, request);
        ASSERT_EQ(entry.Internal, ERROR_SUCCESS) << c.path;
        EXPECT_EQ(request.error, 0);
        struct stat expected{};
        // The reference call follows the case's flag. Comparing a PATH_NO_FOLLOW request with stat
        // would compare the link with its target.
        ASSERT_EQ((c.flags & PATH_NO_FOLLOW) ? ::lstat(c.path.c_str(), &expected) : ::stat(c.path.c_str(), &expected), 0);
        EXPECT_EQ(request.stat.mode, expected.st_mode) << c.path;
        EXPECT_EQ(request.stat.ino, expected.st_ino);
        EXPECT_EQ(request.stat.dev, expected.st_dev);
        EXPECT_EQ(request.stat.size, static_cast<std::uint64_t>(expected.st_size));
        EXPECT_EQ(request.stat.nlink, expected.st_nlink);
        EXPECT_EQ(request.stat.blocks, static_cast<std::uint64_t>(expected.st_blocks));
        // Seconds are widened to 64 bits before they are multiplied, then the nanoseconds are
        // added: 2 s and 5 ns give 2000000005. Dropping tv_nsec would still pass for a file
        // stamped on a whole second, but not otherwise.
        EXPECT_EQ(request.stat.mtime_ns, std::int64_t{expected.st_mtim.tv_sec} * 1000000000 + expected.st_mtim.tv_nsec);
    }
}

// Hunts an access answer or a file system status that is not the system's own: faccessat's
// errno for each mode and flag, statvfs's fields by path and by descriptor.
TEST_P(PathRequests, AccessAndFileSystemMatchTheSystemsCalls) {
    const std::string file = dir_.file("f"), link = dir_.file("broken");
    write_whole_file(file, "x");
    // Read permission for the owner alone, so that asking for W_OK | X_OK has something to refuse.
    // Root passes the write check but still lacks an execute bit; as the expected value comes from
    // the system, the test holds for either user.
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    // The target is not created. An F_OK check through the link ends in ENOENT, while the one that
    // does not follow finds the link itself.
    ASSERT_EQ(::symlink("missing", link.c_str()), 0);
    struct Case {
        std::string path;
        int mode;
        DWORD flags;
        // The flag for the system's faccessat that corresponds to the request's flags. The last
        // row's mode 0777 has bits beyond R_OK, W_OK and X_OK, which the call rejects as invalid.
        int at_flags;
    } cases[] = {{file, F_OK, 0, 0},
                 {file, R_OK, 0, 0},
                 {file, W_OK | X_OK, PATH_EFFECTIVE_IDS, AT_EACCESS},
                 {dir_.file("missing"), F_OK, 0, 0},
                 {link, F_OK, 0, 0},
                 {link, F_OK, PATH_NO_FOLLOW, AT_SYMLINK_NOFOLLOW},
                 {file, 0777, 0, 0}};
    for (const Case& c : cases) {
        PATH_REQUEST request = request_of(PATH_ACCESS, c.path);
        request.mode = static_cast<DWORD>(c.mode);
        request.flags = c.flags;
        run_request(port_, request);
        // errno has meaning just after a failure, so it is read in that branch alone; a success
        // counts as 0, the value request.error has then.
        const int expected = ::faccessat(AT_FDCWD, c.path.c_str(), c.mode, c.at_flags) == 0 ? 0 : errno;
        EXPECT_EQ(request.error, expected) << c.path << " mode " << c.mode;
    }

    // The directory holds the file, so both are on one file system and a single statvfs result
    // serves as the reference for both requests.
    const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PATH_REQUEST by_path = request_of(PATH_FILE_SYSTEM, file);
    // Built without request_of because a request by descriptor carries no path;
    // RefusalsQueueNothing shows that giving both is refused.
    PATH_REQUEST by_descriptor;
    by_descriptor.operation = PATH_FILE_SYSTEM;
    by_descriptor.flags = PATH_OF_DESCRIPTOR;
    by_descriptor.dir_fd = fd;
    struct statvfs expected{};
    ASSERT_EQ(::statvfs(file.c_str(), &expected), 0);
    for (PATH_REQUEST* request : {&by_path, &by_descriptor}) {
        OVERLAPPED_ENTRY entry = run_request(port_, *request);
        ASSERT_EQ(entry.Internal, ERROR_SUCCESS) << std::strerror(request->error);
        // The size is asserted before the copy, since memcpy reads a whole PATH_FILE_SYSTEM_DATA
        // from the buffer whatever its real length. Copying also avoids relying on the alignment
        // of a char buffer.
        ASSERT_EQ(request->data_size, sizeof(PATH_FILE_SYSTEM_DATA));
        PATH_FILE_SYSTEM_DATA stored;
        std::memcpy(&stored, request->data, sizeof stored);
        // The result buffer belongs to the caller once the request has finished, and is released
        // with free.
        std::free(request->data);
        // The fields compared here stay the same between two calls. Free block and free file
        // counts may change while other programs run, so they are not checked.
        EXPECT_EQ(stored.block_size, expected.f_bsize);
        EXPECT_EQ(stored.fragment_size, expected.f_frsize);
        EXPECT_EQ(stored.blocks, expected.f_blocks);
        EXPECT_EQ(stored.files, expected.f_files);
        EXPECT_EQ(stored.flags, expected.f_flag);
        EXPECT_EQ(stored.name_max, expected.f_namemax);
        EXPECT_EQ(stored.id, expected.f_fsid);
    }
    ::close(fd);
    // Kept in a named variable because the request, which is used in later statements, points into
    // it.
    const std::string missing_path = dir_.file("missing");
    PATH_REQUEST missing = request_of(PATH_FILE_SYSTEM, missing_path);
    run_request(port_, missing);
    EXPECT_EQ(missing.error, ENOENT);
    // free accepts null, so this holds whether or not the failed request left a buffer.
    std::free(missing.data);
}

// Hunts an opened file that is not the one asked for, not open as asked or inherited by
// programs run after; a new file not of the mode asked for; one made through a link or over a
// file that was there; a truncation or an append not done.
TEST_P(PathRequests, OpenFileOpensAsOpenDoes) {
    const std::string file = dir_.file("new"), link = dir_.file("link");
    // The link dangles on purpose: a create that followed it would make a file called elsewhere,
    // which is looked for below.
    ASSERT_EQ(::symlink("elsewhere", link.c_str()), 0);
    const DWORD create_new = PATH_OPEN_READ | PATH_OPEN_WRITE | PATH_OPEN_CREATE | PATH_OPEN_EXCLUSIVE | PATH_NO_FOLLOW;
    // Runs one open and hands back the finished request. On success its count holds a new
    // descriptor which the caller must close; on failure error holds the errno.
    auto open_as = [&](const std::string& path, DWORD flags) {
        PATH_REQUEST request = request_of(PATH_OPEN_FILE, path);
        request.flags = flags;
        request.mode = 0600;
        run_request(port_, request);
        return request;
    };
    PATH_REQUEST created = open_as(file, create_new);
    ASSERT_EQ(created.error, 0) << std::strerror(created.error);
    int fd = static_cast<int>(created.count);
    struct stat status{}, by_path{};
    ASSERT_EQ(::fstat(fd, &status), 0);
    ASSERT_EQ(::stat(file.c_str(), &by_path), 0);
    // Equal inodes show that the descriptor is of the file now found at the path.
    EXPECT_EQ(status.st_ino, by_path.st_ino);
    // 0600 has no group or other bits, so the usual umasks leave it alone: 0600 & ~022 and 0600 &
    // ~077 are both 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    // An exclusive create fails on any name that is taken, even by a link whose target is missing.
    for (const std::string& taken : {file, link}) EXPECT_EQ(open_as(taken, create_new).error, EEXIST) << taken;
    // The refused create must not have made the link's target either.
    EXPECT_NE(::access(dir_.file("elsewhere").c_str(), F_OK), 0);

    PATH_REQUEST reading = open_as(file, PATH_OPEN_READ);
    ASSERT_EQ(reading.error, 0);
    EXPECT_EQ(::fcntl(static_cast<int>(reading.count), F_GETFL) & O_ACCMODE, O_RDONLY);
    ::close(static_cast<int>(reading.count));
    // Neither create nor truncate is asked for, so the three bytes written above must survive this
    // open; they are read back before the truncating open removes them.
    PATH_REQUEST appending = open_as(file, PATH_OPEN_WRITE | PATH_OPEN_APPEND);
    ASSERT_EQ(appending.error, 0);
    EXPECT_NE(::fcntl(static_cast<int>(appending.count), F_GETFL) & O_APPEND, 0);
    ::close(static_cast<int>(appending.count));
    EXPECT_EQ(read_whole_file(file), "abc");
    PATH_REQUEST truncating = open_as(file, PATH_OPEN_WRITE | PATH_OPEN_TRUNCATE);
    ASSERT_EQ(truncating.error, 0);
    EXPECT_EQ(::fcntl(static_cast<int>(truncating.count), F_GETFL) & O_ACCMODE, O_WRONLY);
    ::close(static_cast<int>(truncating.count));
    EXPECT_EQ(read_whole_file(file), "");
    EXPECT_EQ(open_as(dir_.file("missing"), PATH_OPEN_READ).error, ENOENT);
}

// One row of the failure table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct Failure {
    const char* name;
    DWORD operation;
    const char* path;   // under the test's directory
    const char* path2;  // under the test's directory; null: none
    // The errno expected in the request; the code expected in the entry is derived from it.
    int error;
};

class PathFailures : public PortFixture, public ::testing::WithParamInterface<std::tuple<Provider, Failure>> {
protected:
    Provider provider() const override { return std::get<0>(GetParam()); }
};

// Each failure comes in the entry, with the errno itself beside its code, and changes nothing.
TEST_P(PathFailures, ErrnoInTheRequestAndItsCodeInTheEntry) {
    const Failure& failure = std::get<1>(GetParam());
    // The tree the rows rely on: a plain file, and a directory that is not empty. The names
    // missing, other and copy are left uncreated.
    write_whole_file(dir_.file("file"), "x");
    ASSERT_EQ(::mkdir(dir_.file("full").c_str(), 0777), 0);
    write_whole_file(dir_.file("full/inside"), "y");
    std::string path = dir_.file(failure.path);
    // A null path2 becomes an empty string, which request_of then leaves out of the request.
    std::string path2 = failure.path2 != nullptr ? dir_.file(failure.path2) : std::string();
    PATH_REQUEST request = request_of(failure.operation, path, path2);
    request.mode = 0777;
    OVERLAPPED_ENTRY entry = run_request(port_, request);
    EXPECT_EQ(request.error, failure.error) << std::strerror(request.error);
    // The expected code comes from the library's own mapping, so this checks that entry and
    // request agree, not that the mapping is right.
    EXPECT_EQ(entry.Internal, torvane::platform::error_from_errno(failure.error));
    std::free(request.data);
    // Rows such as rename_over_full_directory, link_existing and copy_into_a_directory name these
    // as source or target, so a failure that did part of its work would show here.
    EXPECT_EQ(read_whole_file(dir_.file("file")), "x");
    EXPECT_EQ(read_whole_file(dir_.file("full/inside")), "y");
}

// The errno values are those of Linux. For example, unlink of a directory gives EISDIR here, and
// file/x gives ENOTDIR because a plain file stands where a directory is needed. Renaming a file
// onto a directory is EISDIR, even though that directory is also not empty.
const Failure failures[] = {
    {"stat_missing", PATH_STAT, "missing", nullptr, ENOENT},
    {"stat_through_a_file", PATH_STAT, "file/x", nullptr, ENOTDIR},
    {"unlink_directory", PATH_UNLINK, "full", nullptr, EISDIR},
    {"rmdir_full", PATH_RMDIR, "full", nullptr, ENOTEMPTY},
    {"rmdir_file", PATH_RMDIR, "file", nullptr, ENOTDIR},
    {"mkdir_existing", PATH_MKDIR, "file", nullptr, EEXIST},
    {"rename_missing", PATH_RENAME, "missing", "other", ENOENT},
    {"rename_over_full_directory", PATH_RENAME, "file", "full", EISDIR},
    {"link_existing", PATH_LINK, "file", "full/inside", EEXIST},
    {"symlink_existing", PATH_SYMLINK, "file", "full", EEXIST},
    {"list_a_file", PATH_LIST_DIRECTORY, "file", nullptr, ENOTDIR},
    {"scan_a_file", PATH_SCAN_DIRECTORY, "file", nullptr, ENOTDIR},
    {"scan_missing", PATH_SCAN_DIRECTORY, "missing", nullptr, ENOENT},
    {"read_link_of_a_file", PATH_READ_LINK, "file", nullptr, EINVAL},
    {"copy_a_directory", PATH_COPY_FILE, "full", "copy", EISDIR},
    {"copy_into_a_directory", PATH_COPY_FILE, "file", "full", EISDIR},
};

// Crosses both providers with the 16 rows, which makes 32 tests.
INSTANTIATE_TEST_SUITE_P(Table, PathFailures,
                         ::testing::Combine(::testing::Values(Provider::io_uring, Provider::thread_pool),
                                            ::testing::ValuesIn(failures)),
                         [](const auto& info) {
                             return std::string(torvane::platform::provider_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Hunts a change made to the wrong path, or not made at all, by each operation that changes
// the tree; and a listing, link text or copy that differs from what is there.
TEST_P(PathRequests, EachOperationDoesWhatItNames) {
    write_whole_file(dir_.file("f"), "contents");
    // Takes the request by value so that a temporary can be passed, and returns the copy that was
    // run, since the results are written into that one. The paths in the returned copy may no
    // longer be valid; its data, data_size and count are what callers read.
    auto succeed = [&](PATH_REQUEST request) {
        OVERLAPPED_ENTRY entry = run_request(port_, request);
        EXPECT_EQ(entry.Internal, ERROR_SUCCESS) << request.operation << ": " << std::strerror(request.error);
        return request;
    };
    const std::string f = dir_.file("f"), g = dir_.file("g"), d = dir_.file("d"), hard = dir_.file("hard"),
                      soft = dir_.file("soft"), copy = dir_.file("copy");

    // The umask can be read just by setting it, so it is set to 0 and put back at once. It is
    // needed because mkdir applies it: 0750 stays 0750 under 022 but becomes 0700 under 077.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    PATH_REQUEST mkdir = request_of(PATH_MKDIR, d);
    mkdir.mode = 0750;
    succeed(mkdir);
    struct stat status{};
    ASSERT_EQ(::stat(d.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0750 & ~umask);

    // From here each step works on the tree left by the ones before: g exists because of this
    // rename, and hard, soft and copy are all made from it.
    succeed(request_of(PATH_RENAME, f, g));
    EXPECT_NE(::access(f.c_str(), F_OK), 0);
    EXPECT_EQ(read_whole_file(g), "contents");

    succeed(request_of(PATH_LINK, g, hard));
    ASSERT_EQ(::stat(g.c_str(), &status), 0);
    // Two names for one inode: g and hard.
    EXPECT_EQ(status.st_nlink, 2u);

    // For a symlink the first path is the text to store, not a file to look up, so it is given
    // without the test's directory and must be read back unchanged.
    succeed(request_of(PATH_SYMLINK, "g", soft));
    PATH_REQUEST link = succeed(request_of(PATH_READ_LINK, soft));
    // The length is taken from data_size, so the text need not end in a zero byte.
    EXPECT_EQ(std::string(link.data, link.data_size), "g");
    std::free(link.data);

    // The source is the link, so the copy must follow it to g: 8 bytes, the length of "contents",
    // and not the link's one-byte text.
    PATH_REQUEST copied = succeed(request_of(PATH_COPY_FILE, soft, copy));
    EXPECT_EQ(copied.count, 8u);
    EXPECT_EQ(read_whole_file(copy), "contents");

    PATH_REQUEST listing = succeed(request_of(PATH_LIST_DIRECTORY, dir_.path().string()));
    std::set<std::string> names;
    // Names lie one after another, each ended by a zero byte. For "d" and "hard" data_size is 7:
    // the loop reads at 0, steps to 2, reads "hard", steps to 7 and stops.
    for (std::size_t at = 0; at < listing.data_size; at += std::strlen(listing.data + at) + 1)
        names.insert(listing.data + at);
    std::free(listing.data);
    // The listing leaves out "." and "..", and f is gone since the rename.
    EXPECT_EQ(names, (std::set<std::string>{"d", "g", "hard", "soft", "copy"}));

    succeed(request_of(PATH_UNLINK, hard));
    // Nothing was put into d after it was made, so rmdir can remove it.
    succeed(request_of(PATH_RMDIR, d));
    EXPECT_NE(::access(hard.c_str(), F_OK), 0);
    EXPECT_NE(::access(d.c_str(), F_OK), 0);
}

// Hunts a relative path taken from the current directory instead of its own directory
// descriptor, a link that follows (or does not) against PATH_FOLLOW, a stat or listing of a
// descriptor that is not of that file, and a listing that leaves the descriptor's position
// moved or names a file for a descriptor it could not duplicate.
TEST_P(PathRequests, DirectoryDescriptorsAndRequestsOfADescriptor) {
    ASSERT_EQ(::mkdir(dir_.file("a").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir_.file("b").c_str(), 0777), 0);
    write_whole_file(dir_.file("a/f"), "contents");
    const int a = ::open(dir_.file("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An O_PATH descriptor cannot be read or listed, but it can serve as the base of a relative
    // path, which is all that b is used for.
    const int b = ::open(dir_.file("b").c_str(), O_PATH | O_CLOEXEC);
    const int f = ::open(dir_.file("a/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(f, 0);
    // Runs one request with raw path pointers, which may be null for a request by descriptor. A
    // dir_fd2 of -1 means that the field keeps its default, whereas dir_fd is stored as given.
    auto outcome = [&](DWORD operation, const char* path, int dir_fd, const char* path2 = nullptr, int dir_fd2 = -1,
                       DWORD flags = 0) {
        PATH_REQUEST request;
        request.operation = operation;
        request.path = path;
        request.path2 = path2;
        request.dir_fd = dir_fd;
        if (dir_fd2 != -1) request.dir_fd2 = dir_fd2;
        request.flags = flags;
        request.mode = 0777;
        run_request(port_, request);
        return request;
    };
    // Uses lstat so that a link is reported as a link and not as its target; 0 means that nothing
    // is there.
    auto kind_of = [&](const std::string& path) {
        struct stat status{};
        return ::lstat(dir_.file(path).c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
    };

    EXPECT_EQ(outcome(PATH_MKDIR, "m", a).error, 0);
    EXPECT_EQ(kind_of("a/m"), S_IFDIR);
    // The two names have different bases: m is looked up in a, and n is made in b. Using one
    // descriptor for both would leave b/n missing.
    EXPECT_EQ(outcome(PATH_RENAME, "m", a, "n", b).error, 0);
    EXPECT_EQ(kind_of("b/n"), S_IFDIR);
    EXPECT_EQ(outcome(PATH_RMDIR, "n", b).error, 0);
    EXPECT_EQ(kind_of("b/n"), 0u);
    // The -1 does no harm here because "f" is link text and is not looked up; the descriptor that
    // counts is the second.
    EXPECT_EQ(outcome(PATH_SYMLINK, "f", -1, "soft", a).error, 0);
    EXPECT_EQ(kind_of("a/soft"), S_IFLNK);
    PATH_REQUEST link_text = outcome(PATH_READ_LINK, "soft", a);
    EXPECT_EQ(std::string(link_text.data, link_text.data_size), "f");
    std::free(link_text.data);
    // Without PATH_FOLLOW the new hard link is to the symbolic link itself, so b/the_link is a
    // link too. With the flag, below, soft is followed to a/f and the new name is a regular file.
    EXPECT_EQ(outcome(PATH_LINK, "soft", a, "the_link", b).error, 0);
    EXPECT_EQ(kind_of("b/the_link"), S_IFLNK);
    EXPECT_EQ(outcome(PATH_LINK, "soft", a, "the_file", b, PATH_FOLLOW).error, 0);
    EXPECT_EQ(kind_of("b/the_file"), S_IFREG);
    EXPECT_EQ(outcome(PATH_UNLINK, "the_file", b).error, 0);
    EXPECT_EQ(kind_of("b/the_file"), 0u);

    struct stat expected{};
    ASSERT_EQ(::fstat(f, &expected), 0);
    PATH_REQUEST of_f = outcome(PATH_STAT, nullptr, f, nullptr, -1, PATH_OF_DESCRIPTOR);
    EXPECT_EQ(of_f.error, 0);
    EXPECT_EQ(of_f.stat.ino, expected.st_ino);
    PATH_REQUEST at_a = outcome(PATH_STAT, "f", a);
    EXPECT_EQ(at_a.stat.ino, expected.st_ino);
    // Three ways a base can matter: an open descriptor that is no directory gives ENOTDIR, a
    // number that is not open gives EBADF, and an absolute path makes the base irrelevant.
    EXPECT_EQ(outcome(PATH_STAT, "f", f).error, ENOTDIR);
    EXPECT_EQ(outcome(PATH_STAT, "f", 4000).error, EBADF);
    EXPECT_EQ(outcome(PATH_STAT, dir_.file("a/f").c_str(), 4000).error, 0);  // an absolute path ignores it
    EXPECT_EQ(outcome(PATH_STAT, nullptr, 4000, nullptr, -1, PATH_OF_DESCRIPTOR).error, EBADF);

    // Duplicated descriptors share one file position. A listing that left it at the end would make
    // the second round come back empty, and the lseek below would not report 0.
    for (int round = 0; round < 2; ++round) {
        PATH_REQUEST listing = outcome(PATH_LIST_DIRECTORY, nullptr, a, nullptr, -1, PATH_OF_DESCRIPTOR);
        EXPECT_EQ(listing.error, 0);
        std::set<std::string> names;
        for (std::size_t at = 0; at < listing.data_size; at += std::strlen(listing.data + at) + 1)
            names.insert(listing.data + at);
        std::free(listing.data);
        EXPECT_EQ(names, (std::set<std::string>{"f", "soft"})) << "round " << round;
        EXPECT_EQ(::lseek(a, 0, SEEK_CUR), 0);
    }
    // The two failures differ in failed_path: it is 0 when the descriptor itself is not open, and
    // 1 when it is open but is not a directory.
    PATH_REQUEST not_open = outcome(PATH_SCAN_DIRECTORY, nullptr, 4000, nullptr, -1, PATH_OF_DESCRIPTOR);
    EXPECT_EQ(not_open.error, EBADF);
    EXPECT_EQ(not_open.failed_path, 0);
    PATH_REQUEST of_a_file = outcome(PATH_LIST_DIRECTORY, nullptr, f, nullptr, -1, PATH_OF_DESCRIPTOR);
    EXPECT_EQ(of_a_file.error, ENOTDIR);
    EXPECT_EQ(of_a_file.failed_path, 1);
    EXPECT_EQ(::fcntl(f, F_GETFD), FD_CLOEXEC);  // still open: the duplicate was closed, not it
    ::close(a);
    ::close(b);
    ::close(f);
}

// Hunts a scan whose names, inodes or kinds are not what lstat and stat see, a link whose
// target's kind is missing, or a broken or looping link without the errno of its stat.
TEST_P(PathRequests, ScanGivesEachEntrysInodeAndKinds) {
    write_whole_file(dir_.file("file"), "x");
    ASSERT_EQ(::mkdir(dir_.file("dir").c_str(), 0777), 0);
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("file", dir_.file("to_file").c_str()), 0);
    ASSERT_EQ(::symlink("dir", dir_.file("to_dir").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir_.file("broken").c_str()), 0);
    // The link names itself, so following it ends in ELOOP.
    ASSERT_EQ(::symlink("loop", dir_.file("loop").c_str()), 0);
    // What a scan should say of one name. For anything but a link both kinds are equal; for a link
    // target_kind is what it leads to, or 0 with the errno of the failed stat.
    struct Expected {
        std::uint32_t kind, target_kind;
        std::int32_t error;
    };
    const std::map<std::string, Expected> expected = {
        {"file", {S_IFREG, S_IFREG, 0}},     {"dir", {S_IFDIR, S_IFDIR, 0}},
        {"fifo", {S_IFIFO, S_IFIFO, 0}},     {"to_file", {S_IFLNK, S_IFREG, 0}},
        {"to_dir", {S_IFLNK, S_IFDIR, 0}},   {"broken", {S_IFLNK, 0, ENOENT}},
        {"loop", {S_IFLNK, 0, ELOOP}},
    };
    const std::string root = dir_.path().string();
    PATH_REQUEST request = request_of(PATH_SCAN_DIRECTORY, root);
    ASSERT_EQ(run_request(port_, request).Internal, ERROR_SUCCESS) << std::strerror(request.error);
    std::set<std::string> seen;
    // Each record is a fixed header followed by the name and its zero byte, with no padding, so
    // the entry "dir" takes sizeof head + 4 bytes. The next header can start at any address, which
    // is why it is copied out and not read in place.
    for (std::size_t at = 0; at < request.data_size;) {
        PATH_DIRECTORY_ENTRY head;
        // Checked before the copy, so a buffer that ends inside a header stops the test instead of
        // being read past its end.
        ASSERT_LE(at + sizeof head, request.data_size);
        std::memcpy(&head, request.data + at, sizeof head);
        at += sizeof head;
        const std::string name = request.data + at;
        at += name.size() + 1;
        seen.insert(name);
        ASSERT_TRUE(expected.count(name)) << name;
        const Expected& want = expected.at(name);
        struct stat status{};
        // The inode must be the entry's own, so a link is compared through lstat and not with its
        // target.
        ASSERT_EQ(::lstat((root + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(head.ino, status.st_ino) << name;
        EXPECT_EQ(head.kind, want.kind) << name;
        EXPECT_EQ(head.target_kind, want.target_kind) << name;
        EXPECT_EQ(head.error, want.error) << name;
    }
    std::free(request.data);
    // Each name seen was found in expected, so equal sizes mean that no entry is missing.
    EXPECT_EQ(seen.size(), expected.size());
}

// sendfile moves what it was asked from the offset given, leaving the source's position.
TEST_P(PathRequests, SendFileFromAnOffset) {
    std::string source = dir_.file("source");
    write_whole_file(source, pattern_bytes(0, 10000));
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(dir_.file("target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    PATH_REQUEST request;
    request.operation = PATH_SEND_FILE;
    request.in_fd = in;
    request.out_fd = out;
    // Asks for bytes 1000 to 3999 of the 10000. Both ends lie inside the source, so a wrong start
    // or length changes the target's contents.
    request.offset = 1000;
    request.count = 3000;
    EXPECT_EQ(run_request(port_, request).Internal, ERROR_SUCCESS);
    // count goes in as the number of bytes wanted and comes back as the number moved.
    EXPECT_EQ(request.count, 3000u);
    EXPECT_EQ(::lseek(in, 0, SEEK_CUR), 0);
    ::close(in);
    ::close(out);
    EXPECT_EQ(read_whole_file(dir_.file("target")), pattern_bytes(1000, 3000));
}

// A routine of the caller's runs on a worker, never on the calling thread, and its errno
// becomes the request's.
TEST_P(PathRequests, CallRunsTheRoutineOffTheCallingThread) {
    // The routine has no captures and reaches its state through the context pointer. This lives on
    // the test's stack, which is enough because run_request waits for the routine to finish.
    struct Context {
        std::thread::id ran_on;
        int result;
    } context{{}, EAGAIN};
    PATH_REQUEST request;
    request.operation = PATH_CALL;
    request.context = &context;
    request.routine = [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->ran_on = std::this_thread::get_id();
        return c->result;
    };
    OVERLAPPED_ENTRY entry = run_request(port_, request);
    EXPECT_NE(context.ran_on, std::this_thread::get_id());
    // A default id stands for no thread; without this check a routine that was not run would pass
    // the one above.
    EXPECT_NE(context.ran_on, std::thread::id());
    // EAGAIN is passed through like any other result, not taken as a wish to run the routine
    // again.
    EXPECT_EQ(request.error, EAGAIN);
    EXPECT_EQ(entry.Internal, torvane::platform::error_from_errno(EAGAIN));
}

// Hunts a refused request that still queues an entry, or a malformed one accepted.
TEST_P(PathRequests, RefusalsQueueNothing) {
    std::string path = dir_.file("x");
    OVERLAPPED ov{};
    // Well formed, so in the rows that use it the refusal must come from the missing OVERLAPPED or
    // from the wrong handle.
    PATH_REQUEST good = request_of(PATH_STAT, path);
    PATH_REQUEST no_path2 = request_of(PATH_RENAME, path);
    PATH_REQUEST unknown = request_of(99, path);
    PATH_REQUEST bad_flags = request_of(PATH_STAT, path);
    bad_flags.flags = 0x10;
    PATH_REQUEST no_routine;
    no_routine.operation = PATH_CALL;
    PATH_REQUEST no_descriptors;
    no_descriptors.operation = PATH_SEND_FILE;
    // PATH_FOLLOW is accepted by PATH_LINK, but a stat must refuse it rather than ignore it.
    PATH_REQUEST flag_of_another = request_of(PATH_STAT, path);
    flag_of_another.flags = PATH_FOLLOW;
    PATH_REQUEST descriptor_and_path = request_of(PATH_STAT, path);
    descriptor_and_path.flags = PATH_OF_DESCRIPTOR;
    // A usable descriptor number, so that the path given beside it is what makes the request
    // malformed.
    descriptor_and_path.dir_fd = 0;
    PATH_REQUEST no_descriptor;
    no_descriptor.operation = PATH_LIST_DIRECTORY;
    no_descriptor.flags = PATH_OF_DESCRIPTOR;  // dir_fd left as the current directory
    // An open handle that is not a port: it must be refused with the same code as a null one.
    HANDLE file = open_bound(dir_.file("bound"), GENERIC_WRITE, CREATE_ALWAYS, 1);
    struct Refusal {
        HANDLE port;
        PATH_REQUEST* request;
        OVERLAPPED* ov;
        DWORD code;
    } refusals[] = {
        {port_, &good, nullptr, ERROR_INVALID_PARAMETER},   {port_, nullptr, &ov, ERROR_INVALID_PARAMETER},
        {port_, &no_path2, &ov, ERROR_INVALID_PARAMETER},   {port_, &unknown, &ov, ERROR_INVALID_PARAMETER},
        {port_, &bad_flags, &ov, ERROR_INVALID_PARAMETER},  {port_, &no_routine, &ov, ERROR_INVALID_PARAMETER},
        {port_, &no_descriptors, &ov, ERROR_INVALID_PARAMETER}, {file, &good, &ov, ERROR_INVALID_HANDLE},
        {nullptr, &good, &ov, ERROR_INVALID_HANDLE},         {port_, &flag_of_another, &ov, ERROR_INVALID_PARAMETER},
        {port_, &descriptor_and_path, &ov, ERROR_INVALID_PARAMETER},
        {port_, &no_descriptor, &ov, ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_FALSE(QueuePathRequest(refusal.port, refusal.request, 1, refusal.ov));
        EXPECT_EQ(GetLastError(), refusal.code);
    }
    // One check after the loop covers all the rows, since an entry queued by any of them on port_
    // would still be waiting.
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

// Requests still queued or running when the port closes: CloseHandle waits for the running
// ones and drops every entry; nothing runs after it returns.
TEST_P(PathRequests, ClosingThePortWaitsForRunningCallsAndDropsTheirEntries) {
    // The test closes this port itself, so it makes its own and leaves the fixture's port_ alone.
    HANDLE port = make_port(ProviderSettings{});
    // Static so that lambdas without captures can use them. They outlive one test and this one
    // runs once per provider, hence the reset below.
    static std::atomic<int> running{0};
    static std::atomic<bool> release{false};
    running = 0;
    release = false;
    constexpr int count = 16;
    // Requests and OVERLAPPEDs are declared outside the loop because they must stay valid until
    // the port has been closed.
    PATH_REQUEST requests[count];
    OVERLAPPED ovs[count]{};
    for (int i = 0; i < count; ++i) {
        requests[i].operation = PATH_CALL;
        // Counts itself in, holds its worker until release is set, then counts itself out, so
        // running is the number of calls now in progress.
        requests[i].routine = [](void*) {
            running.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            running.fetch_sub(1);
            return 0;
        };
        EXPECT_FALSE(QueuePathRequest(port, &requests[i], 1, &ovs[i]));
    }
    while (running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // CloseHandle blocks this thread until the running calls end, so another thread has to release
    // them. The 50 ms delay lets the close begin while at least one call is still held, as the
    // loop above made sure.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    EXPECT_TRUE(CloseHandle(port));
    // Calls that had started must have counted themselves out, and queued ones must not have
    // counted themselves in. A close that returned early would leave this above 0.
    EXPECT_EQ(running.load(), 0);
    // Destroying a std::thread that was not joined ends the program.
    releaser.join();
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(PathRequests);

}  // namespace
}  // namespace platform_test
