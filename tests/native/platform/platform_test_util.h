// tests/native/platform/platform_test_util.h: helpers of the platform tests: temporary
// directories, descriptor counts, UTF-16 paths, and a port fixture run on both providers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/ports.h"
#include "platform/provider.h"
#include "platform/win32.h"

namespace torvane::platform {
// Names the provider in failure messages.
inline void PrintTo(Provider provider, std::ostream* out) { *out << provider_name(provider); }
}  // namespace torvane::platform

namespace platform_test {

using namespace torvane::win;
using torvane::platform::Provider;
using torvane::platform::ProviderSettings;

// The descriptors this process has open.
inline std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

inline int open_descriptor_count() { return static_cast<int>(open_descriptors().size()); }

// A directory of its own under the system's temporary directory, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "torvane-platform-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::u16string wide(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) out.push_back(c);  // test paths are ASCII
    return out;
}

inline void write_whole_file(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

inline std::string read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    if (fd < 0) return out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Bytes whose value depends on their offset, so that a block read from the wrong place shows.
inline std::string pattern_bytes(std::uint64_t offset, std::size_t length, unsigned seed = 0) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t at = offset + i;
        out[i] = static_cast<char>((at * 131 + (at >> 9) * 7 + seed * 29) & 0xFF);
    }
    return out;
}

// A transfer call that did not finish at once must have started (ERROR_IO_PENDING).
inline void expect_started(BOOL finished_at_once) {
    if (!finished_at_once) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
}

inline OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

// A FIFO with a descriptor of the test's own for feeding it. Reads of the FIFO wait until the
// test feeds it: the way to keep a request in flight for as long as a test needs.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        feeder_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);  // O_RDWR: never waits for a reader
        if (feeder_ < 0) throw std::runtime_error("cannot open the FIFO");
    }
    ~Fifo() { ::close(feeder_); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::string& path() const { return path_; }
    void feed(const std::string& bytes) const {
        ASSERT_EQ(::write(feeder_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // How many bytes the FIFO holds now.
    std::size_t held() const {
        int held = 0;
        return ::ioctl(feeder_, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
    }
    // Takes every byte the FIFO holds now, without waiting for more.
    std::string take_all() const {
        std::string bytes(held(), '\0');
        if (bytes.empty()) return bytes;
        ssize_t taken = ::read(feeder_, bytes.data(), bytes.size());
        bytes.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
        return bytes;
    }

private:
    std::string path_;
    int feeder_ = -1;
};

// Waits until `count` threads of this process are blocked in the system call `number` (as
// /proc/self/task/*/syscall shows), for at most `limit`; false when they never were.
inline bool wait_for_threads_blocked_in(long number, int count = 1,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int blocked = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream syscall(task.path() / "syscall");
            long current = -1;
            if (syscall >> current && current == number) ++blocked;  // a running thread reads as no number
        }
        if (blocked >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

inline std::string provider_label(const ::testing::TestParamInfo<Provider>& info) {
    return torvane::platform::provider_name(info.param);
}

// A test with a port of its own on one provider, and a check that every descriptor the test
// opened was closed again.
class PortFixture : public ::testing::Test {
protected:
    virtual Provider provider() const = 0;

    void SetUp() override {
        if (provider() == Provider::io_uring && !torvane::platform::io_uring_usable())
            GTEST_SKIP() << "io_uring is not usable on this kernel";
        descriptors_before_ = open_descriptor_count();
        port_ = make_port(settings());
        ASSERT_NE(port_, nullptr);
    }

    void TearDown() override {
        if (port_ != nullptr) {
            EXPECT_TRUE(CloseHandle(port_));
        }
        port_ = nullptr;
        if (descriptors_before_ >= 0) {
            EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "descriptor leak";
        }
    }

    // The settings of the fixture's port; tests that need others override this.
    virtual ProviderSettings settings() const { return ProviderSettings{}; }

    HANDLE make_port(const ProviderSettings& port_settings) const {
        int error = 0;
        HANDLE port = torvane::platform::create_port(provider(), port_settings, &error);
        EXPECT_NE(port, nullptr) << "error " << error;
        return port;
    }

    // Opens `path` for overlapped I/O and binds it to the fixture's port with `key`.
    HANDLE open_bound(const std::string& path, DWORD access, DWORD disposition, ULONG_PTR key) {
        HANDLE file = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  disposition, FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << path << " error " << GetLastError();
        if (file == INVALID_HANDLE_VALUE) return file;
        EXPECT_EQ(CreateIoCompletionPort(file, port_, key, 0), port_);
        return file;
    }

    // Dequeues exactly `count` entries (each within a generous bound that only catches hangs).
    std::vector<OVERLAPPED_ENTRY> dequeue(std::size_t count, HANDLE port = nullptr) {
        std::vector<OVERLAPPED_ENTRY> all;
        OVERLAPPED_ENTRY batch[64];
        while (all.size() < count) {
            ULONG removed = 0;
            if (!GetQueuedCompletionStatusEx(port != nullptr ? port : port_, batch, 64, &removed, hang_limit_ms,
                                             FALSE)) {
                ADD_FAILURE() << "no entry after " << all.size() << " of " << count << ", error " << GetLastError();
                break;
            }
            all.insert(all.end(), batch, batch + removed);
        }
        EXPECT_EQ(all.size(), count) << "more entries than requests";
        return all;
    }

    // The port holds no entry.
    void expect_no_entry() {
        OVERLAPPED_ENTRY entry;
        ULONG removed = 1;
        EXPECT_FALSE(GetQueuedCompletionStatusEx(port_, &entry, 1, &removed, 0, FALSE));
        EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
        EXPECT_EQ(removed, 0u);
    }

    static constexpr DWORD hang_limit_ms = 30000;

    HANDLE port_ = nullptr;
    int descriptors_before_ = -1;
    TempDir dir_;
};

// The common case: the provider is the test's whole parameter.
class PortTest : public PortFixture, public ::testing::WithParamInterface<Provider> {
protected:
    Provider provider() const override { return GetParam(); }
};

// A table of cases, each run on both providers.
template <class Case>
class PortCaseTest : public PortFixture, public ::testing::WithParamInterface<std::tuple<Provider, Case>> {
protected:
    Provider provider() const override { return std::get<0>(this->GetParam()); }
    const Case& test_case() const { return std::get<1>(this->GetParam()); }
};

#define PLATFORM_INSTANTIATE_BOTH_PROVIDERS(suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(Providers, suite,                                                              \
                             ::testing::Values(Provider::io_uring, Provider::thread_pool), provider_label)

}  // namespace platform_test
