// src/platform/linux/provider.cpp: which provider runs the ports, the settings of new ports, and
// the inline limit of file handles.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/errors.h"
#include "platform/linux/objects.h"
#include "platform/linux/ports.h"
#include "platform/provider.h"

namespace torvane::platform {
namespace {

// Locking: settings_mutex guards settings.
std::mutex settings_mutex;
ProviderSettings settings;

}  // namespace

void configure_ports(const ProviderSettings& new_settings) {
    std::lock_guard lock(settings_mutex);
    settings = new_settings;
}

ProviderSettings current_port_settings() {
    std::lock_guard lock(settings_mutex);
    return settings;
}

Provider active_provider() {
#ifdef TORVANE_FORCE_THREAD_POOL
    return Provider::thread_pool;
#else
    // TORVANE_PROVIDER=thread_pool runs the ports on the thread pool even where io_uring
    // works, so that the same program can be tried on both; read once per process.
    static const bool pool_asked = [] {
        const char* asked = std::getenv("TORVANE_PROVIDER");
        return asked != nullptr && std::strcmp(asked, "thread_pool") == 0;
    }();
    return !pool_asked && io_uring_usable() ? Provider::io_uring : Provider::thread_pool;
#endif
}

const char* provider_name(Provider provider) {
    return provider == Provider::io_uring ? "io_uring" : "thread_pool";
}

bool provider_is_truly_async(Provider provider) { return provider == Provider::io_uring; }

const char* provider_description(Provider provider) {
    return provider == Provider::io_uring
               ? "Linux io_uring: completion ports over one io_uring instance each"
               : "Linux thread pool: completion ports over worker threads doing pread/pwrite";
}

std::uint32_t automatic_worker_count() {
    // File I/O threads mostly wait for the device, so a few more threads than cores keep
    // it busy; small machines still get four.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(2 * cores, 4u, 16u);
}

void set_inline_limit(win::HANDLE handle, win::DWORD bytes) {
    if (File* file = file_from_handle(handle)) file->set_inline_limit(bytes);
}

win::HANDLE create_self_reaped_port() {
    if (active_provider() != Provider::io_uring) {
        fail_code(win::ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int error = 0;
    Port* port = create_uring_port(current_port_settings(), &error, true);
    if (port == nullptr) fail_errno(error);
    return port;
}

int self_reaped_port_descriptor(win::HANDLE handle) {
    Port* port = port_from_handle(handle);
    return port != nullptr ? self_reaped_descriptor(port) : -1;
}

bool self_reaped_port_holds_unsubmitted(win::HANDLE handle) {
    Port* port = port_from_handle(handle);
    return port != nullptr && holds_unsubmitted(port);
}

Port* create_port(Provider provider, const ProviderSettings& port_settings, int* error) {
    return provider == Provider::io_uring ? create_uring_port(port_settings, error)
                                          : create_pool_port(port_settings, error);
}

}  // namespace torvane::platform
