// src/platform/process.h: Linux-only: what a process made by fork() keeps of its parent.
//
// A child made by fork() has one thread, the one that forked, and a copy of the parent's
// memory: every lock another thread held at that moment stays held for ever in the child, and
// every object that stands for a thread, a ring shared with the kernel or a descriptor shared
// with the parent describes something that is not the child's own. The two calls below let a
// process-wide object keep its lock usable across a fork and start afresh in the child.
#pragma once

#include <mutex>

namespace torvane::platform {

// Keeps `mutex` usable across fork(): it is taken just before the process forks and let go
// just after, in the parent and in the child, so the child never inherits it held by a thread
// it does not have. For process-wide mutexes that live for the whole process and are never
// held while another one registered here is taken. Mutexes are taken in the order they were
// registered. Any thread; at most 16 mutexes.
void hold_across_fork(std::mutex& mutex);

// Runs `hook` in every child made by fork(), right after the fork, before any code of the
// child's own: only lock-free work (no allocation, no lock, no system call that may block),
// since the child of a plain fork() about to exec runs it too. At most 8 hooks, run in the
// order they were registered; registering one twice runs it once. Any thread.
void after_fork_in_child(void (*hook)());

}  // namespace torvane::platform
