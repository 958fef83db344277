// src/platform/provider.h: Linux-only controls of the completion-port providers, used by the
// engine's start and by get_backend_info. Everything else of the platform is in win32.h.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace torvane::platform {

enum class Provider { io_uring, thread_pool };

struct ProviderSettings {
    // Entries of each port's submission ring (0: 256; at most 16384): the transfers in the
    // kernel at once; more wait in the port's backlog and start as earlier ones end.
    std::uint32_t io_uring_queue_depth = 256;
    // IORING_SETUP_SQPOLL: a kernel thread takes submissions. Without the privilege for it
    // the port runs without one.
    bool io_uring_sqpoll = false;
    // Worker threads of each thread-pool port; 0 = automatic (twice the cores, 4 to 16).
    std::uint32_t io_worker_count = 0;
};

// Settings for the ports created afterwards; ports that exist keep theirs. Any thread.
void configure_ports(const ProviderSettings& settings);

// The provider that ports run on: io_uring when the kernel accepts it (probed once), the
// thread pool otherwise, or when the build forces it, or when the environment variable
// TORVANE_PROVIDER is "thread_pool" at the first call. Any thread.
Provider active_provider();

const char* provider_name(Provider provider);         // "io_uring" / "thread_pool"
bool provider_is_truly_async(Provider provider);      // true for io_uring
const char* provider_description(Provider provider);  // one line naming the provider

// A completion port on io_uring that one thread of the caller's reaps itself, with no thread
// of the layer waiting for its completions: its descriptor (self_reaped_port_descriptor)
// polls readable while entries wait, and the owner then takes them with
// GetQueuedCompletionStatusEx and a timeout of 0, again until a call returns fewer entries
// than it asked for. Such a call also submits the transfers issued while others of the port
// were in the kernel, which wait for it (self_reaped_port_holds_unsubmitted), so that one
// system call submits what a turn of the owner issued. Any thread may dequeue too (a close
// that waits for its file's transfers); a dequeue that finds another thread dequeuing
// returns at once. CloseHandle frees it. Null with the last error on the thread-pool
// provider (ERROR_NOT_SUPPORTED) or when the ring cannot be made.
win::HANDLE create_self_reaped_port();
// The descriptor of a port made by create_self_reaped_port, which the owner only polls for
// reading; -1 for any other handle.
int self_reaped_port_descriptor(win::HANDLE port);
// Whether transfers of such a port wait for its next dequeue to be submitted: the owner then
// dequeues before its thread sleeps. False for any other handle. Any thread, no lock.
bool self_reaped_port_holds_unsubmitted(win::HANDLE port);

// The most bytes of file data one ReadFile / WriteFile on `file` may copy on the calling
// thread; larger transfers always run in the provider's workers. Default 65536; 0 sends every
// transfer to the workers. Applies to calls made afterwards; any thread; ignored for handles
// that are not files.
void set_inline_limit(win::HANDLE file, win::DWORD bytes);

}  // namespace torvane::platform
