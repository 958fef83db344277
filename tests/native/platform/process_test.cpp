// tests/native/platform/process_test.cpp: process-wide mutexes and hooks across fork().
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

std::mutex held_by_a_thread;
std::atomic<int> hook_runs{0};
void count_hook_run() { hook_runs.fetch_add(1); }

// Forks, runs `child` in the child and returns its exit status (the child ends with _exit, so
// nothing of the test framework runs twice).
template <class Body>
int status_of_child(Body child) {
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, AMutexHeldByAnotherThreadIsFreeInTheChild) {
#if defined(__SANITIZE_THREAD__)
    // The child inherits ThreadSanitizer's record of the holder thread, which it never joins:
    // the sanitizer reports it as leaked and ends the child with its own status.
    GTEST_SKIP() << "a fork child of a threaded process reports the parent's threads as leaked";
#endif
    torvane::platform::hold_across_fork(held_by_a_thread);
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        std::lock_guard lock(held_by_a_thread);
        locked.store(true);
        std::this_thread::sleep_for(50ms);
    });
    while (!locked.load()) std::this_thread::yield();
    // Without the hold the child would inherit the mutex held by a thread it does not have.
    const int status = status_of_child([] {
        if (!held_by_a_thread.try_lock()) return 1;
        held_by_a_thread.unlock();
        return 0;
    });
    holder.join();
    EXPECT_EQ(status, 0);
    // The parent's mutex works as before.
    EXPECT_TRUE(held_by_a_thread.try_lock());
    held_by_a_thread.unlock();
}

TEST(Fork, ChildHooksRunOnceInTheChildOnly) {
    torvane::platform::after_fork_in_child(count_hook_run);
    torvane::platform::after_fork_in_child(count_hook_run);  // the same hook again: still once
    const int before = hook_runs.load();
    const int status = status_of_child([before] { return hook_runs.load() - before; });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(hook_runs.load(), before);
}

}  // namespace
