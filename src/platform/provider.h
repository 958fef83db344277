// src/platform/provider.h: Linux-only controls of the completion-port providers, used by the
// engine's start and by get_backend_info. Everything else of the platform is in win32.h.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace torvane::platform {

enum class Provider { io_uring, thread_pool };

struct ProviderSettings {
    std::uint32_t io_uring_queue_depth = 256;  // entries of each port's ring
    bool io_uring_sqpoll = false;              // IORING_SETUP_SQPOLL
    std::uint32_t io_worker_count = 0;         // thread-pool workers, 0 = automatic
};

// Settings for the ports created afterwards; ports that exist keep theirs.
void configure_ports(const ProviderSettings& settings);

// The provider that ports run on: io_uring when the kernel accepts it (probed once, unless
// the build forces the thread pool), the thread pool otherwise.
Provider active_provider();

const char* provider_name(Provider provider);         // "io_uring" / "thread_pool"
bool provider_is_truly_async(Provider provider);      // true for io_uring
const char* provider_description(Provider provider);  // one line naming the provider

// The most bytes of file data one ReadFile / WriteFile on `file` may copy on the calling
// thread; larger transfers always run in the provider's workers. Default 65536.
void set_inline_limit(win::HANDLE file, win::DWORD bytes);

}  // namespace torvane::platform
