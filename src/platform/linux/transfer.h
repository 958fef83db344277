// src/platform/linux/transfer.h: moving a request's bytes with system calls: one step at a
// time, on the calling thread without waiting, or to the end in a worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/linux/ports.h"
#include "platform/win32.h"

namespace torvane::platform {

// Where the next system call of `request` starts: -1 (the descriptor's position) on streams.
std::int64_t next_offset(const Request& request);
// How many bytes the next system call of `request` asks for.
std::uint32_t next_count(const Request& request);

// Accounts for the result of one system call of `request` (bytes moved or a negative errno).
// Returns true when the request is finished, with its status in `*status`; false when
// another call must continue it. A read ends early at end of file, and on a stream after any
// bytes; a failure after some bytes moved still reports the failure.
bool advance(Request& request, std::int64_t result, win::DWORD* status);

// Runs `request` on the calling thread as far as the page cache allows (RWF_NOWAIT). Where
// the file system refuses RWF_NOWAIT for writes, a write to a regular file without O_DIRECT,
// O_SYNC or O_DSYNC is copied into the page cache blocking, unless an earlier such write was
// slow less than a pause ago (set_page_cache_write_pacing).
// A read of a file (not a stream) whose reads RWF_NOWAIT keeps turning away is mostly not
// tried at all (its data is on the device), only now and then, to find out when it is cached.
// Returns true when it finished (successfully; `*status` 0); false when the rest must run
// in a worker (errors are left for the worker to meet and report).
bool transfer_without_waiting(Request& request, win::DWORD* status);

// A blocking write into the page cache that takes longer than `slow_after_ns` sends such
// writes to the workers for the next `pause_ns`. Also ends a pause under way. Any thread;
// the defaults hold unless tests change them.
constexpr std::int64_t default_slow_page_cache_write_ns = 1'000'000;
constexpr std::int64_t default_page_cache_write_pause_ns = 1'000'000'000;
void set_page_cache_write_pacing(std::int64_t slow_after_ns, std::int64_t pause_ns);

// Runs `request` to its end on the calling thread, blocking; returns its status. A flush is
// one fsync / fdatasync. Looks before
// every system call, the first included, and stops with ERROR_OPERATION_ABORTED (the bytes
// moved so far stay counted in request.done) once a CancelIoEx has come or `*abandoned` is
// set. A call that returns EINTR is made again after that look, so a signal that interrupts
// a call waiting on a stream stops the transfer (interrupt.h).
win::DWORD transfer_to_end(Request& request, const std::atomic<bool>* abandoned = nullptr);

}  // namespace torvane::platform
