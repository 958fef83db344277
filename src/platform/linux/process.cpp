// src/platform/linux/process.cpp: the fork hooks of process-wide objects.
#include "platform/process.h"

#include <pthread.h>

#include <array>
#include <cstdlib>

namespace torvane::platform {
namespace {

// Fixed arrays, so the fork handlers never allocate. Registrations are rare (process-wide
// objects, once each) and serialised by `registration_mutex`, which is itself held across
// fork so that a registration never overlaps a fork.
std::mutex registration_mutex;
std::array<std::mutex*, 16> held_mutexes{};
std::size_t held_count = 0;
std::array<void (*)(), 8> child_hooks{};
std::size_t hook_count = 0;
std::once_flag atfork_registered;

void before_fork() {
    registration_mutex.lock();
    for (std::size_t i = 0; i < held_count; ++i) held_mutexes[i]->lock();
}

void release_after_fork() {
    for (std::size_t i = held_count; i > 0; --i) held_mutexes[i - 1]->unlock();
    registration_mutex.unlock();
}

void after_fork_in_parent() { release_after_fork(); }

void after_fork_in_child_process() {
    release_after_fork();
    for (std::size_t i = 0; i < hook_count; ++i) child_hooks[i]();
}

void register_atfork() {
    std::call_once(atfork_registered,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child_process); });
}

}  // namespace

void hold_across_fork(std::mutex& mutex) {
    register_atfork();
    std::lock_guard lock(registration_mutex);
    // More would be a programming error of this library, not a condition of the system.
    if (held_count == held_mutexes.size()) std::abort();
    held_mutexes[held_count++] = &mutex;
}

void after_fork_in_child(void (*hook)()) {
    register_atfork();
    std::lock_guard lock(registration_mutex);
    for (std::size_t i = 0; i < hook_count; ++i) {
        if (child_hooks[i] == hook) return;
    }
    if (hook_count == child_hooks.size()) std::abort();
    child_hooks[hook_count++] = hook;
}

}  // namespace torvane::platform
