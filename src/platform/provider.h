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

// The most bytes of file data one ReadFile / WriteFile on `file` may copy on the calling
// thread; larger transfers always run in the provider's workers. Default 65536; 0 sends every
// transfer to the workers. Applies to calls made afterwards; any thread; ignored for handles
// that are not files.
void set_inline_limit(win::HANDLE file, win::DWORD bytes);

}  // namespace torvane::platform
