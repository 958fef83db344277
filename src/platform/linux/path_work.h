// src/platform/linux/path_work.h: one accepted QueuePathRequest on its way through a port,
// and the blocking system calls that run it on a worker.
#pragma once

#include <sys/stat.h>

#include "platform/win32.h"

namespace torvane::platform {

class Port;

// Owned by the port (or the helper workers) that runs it; holds a reference to `port`, the
// port its entry goes to, so that port outlives it.
struct PathWork {
    PathWork(Port* port, win::PATH_REQUEST* request, win::ULONG_PTR key, win::OVERLAPPED* ov);
    ~PathWork();
    PathWork(const PathWork&) = delete;
    PathWork& operator=(const PathWork&) = delete;

    Port* const port;  // one reference
    win::PATH_REQUEST* const request;
    const win::ULONG_PTR key;
    win::OVERLAPPED* const ov;
    struct statx status{};  // where the ring's statx lands
    PathWork* next = nullptr;  // link of the queue that holds it
};

// Runs the request's call on the calling thread, blocking; returns 0 or a positive errno.
// PATH_STAT stores its result in the request.
int run_path_request(win::PATH_REQUEST& request);

// What PATH_STAT's statx takes: the path (empty for PATH_OF_DESCRIPTOR), its flags, and the
// mask (the fields of stat(2)).
const char* statx_path(const win::PATH_REQUEST& request);
int statx_flags(const win::PATH_REQUEST& request);
// linkat's flags for PATH_LINK.
int link_flags(const win::PATH_REQUEST& request);
constexpr unsigned statx_mask = STATX_BASIC_STATS;
// Copies statx's fields into PATH_STAT's result.
void store_status(const struct statx& status, win::PATH_STAT_DATA& out);

// Ends `work` with `error` (0 or a positive errno): writes the request's error and the
// OVERLAPPED's status, and returns its entry. The caller frees `work`.
win::OVERLAPPED_ENTRY path_entry(PathWork& work, int error);

}  // namespace torvane::platform
