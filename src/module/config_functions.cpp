// src/module/config_functions.cpp: the module functions for configuration, the two pools and
// backend information.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <stdexcept>

#include "core/buffer_pool.h"
#include "core/global_config.h"
#include "core/handle_pool.h"
#include "module/config_functions.h"
#include "platform/provider.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace torvane {
namespace {

constexpr const char* configure_doc =
    "Configure torvane with a dictionary of options.\n"
    "\n"
    "Options:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n"
    "\n"
    "Example:\n"
    "    >>> torvane.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

constexpr const char* get_backend_info_doc =
    "Get current backend information.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n"
    "\n"
    "Example:\n"
    "    >>> info = torvane.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}\n";

constexpr std::uint32_t max_worker_count = 128;
constexpr const char* worker_count_message = "worker count must be 0 (auto) or 1-128";

// One option as configure() reads it: exactly one of the two field pointers is set. A range
// message means the value is checked against [min, max] as soon as it is converted.
struct OptionField {
    const char* key;
    std::uint32_t ConfigRecord::*number = nullptr;
    bool ConfigRecord::*flag = nullptr;
    std::uint32_t min = 0;
    std::uint32_t max = UINT32_MAX;
    const char* range_message = nullptr;
};

// The order in which configure() visits the keys: the first failing key decides the error.
const OptionField configure_order[] = {
    {"handle_pool_max_per_key", &ConfigRecord::handle_pool_max_per_key},
    {"handle_pool_max_total", &ConfigRecord::handle_pool_max_total},
    {"io_worker_count", &ConfigRecord::io_worker_count, nullptr, 0, max_io_worker_count,
     "io_worker_count must be 0-128"},
    {"buffer_pool_max", &ConfigRecord::buffer_pool_max},
    {"buffer_size", &ConfigRecord::buffer_size},
    {"close_timeout_ms", &ConfigRecord::close_timeout_ms},
    {"io_uring_queue_depth", &ConfigRecord::io_uring_queue_depth},
    {"iocp_batch_size", &ConfigRecord::iocp_batch_size, nullptr, 1, max_iocp_batch_size,
     "iocp_batch_size must be 1-256"},
    {"io_uring_sqpoll", nullptr, &ConfigRecord::io_uring_sqpoll},
    {"adaptive_batch", nullptr, &ConfigRecord::adaptive_batch},
    {"adaptive_target_latency_us", &ConfigRecord::adaptive_target_latency_us, nullptr, 1,
     max_adaptive_target_latency_us, "adaptive_target_latency_us must be 1-10000"},
};

// Pushes the stored configuration into the two pools that follow it at once.
void apply_pool_settings(const ConfigRecord& record) {
    set_handle_pool_limits(record.handle_pool_max_per_key, record.handle_pool_max_total);
    BufferPool::instance().set_max_cached(GlobalConfig::instance().buffer_pool_max());
}

// Values that do not convert raise nanobind's cast failure (RuntimeError "std::bad_cast")
// or the Python error the lookup left pending; range and validity errors raise ValueError.
// Nothing is stored until every key has converted and the whole record is valid.
void configure(const nb::dict& options) {
    GlobalConfig& config = GlobalConfig::instance();
    ConfigRecord record = config.snapshot();
    for (const OptionField& option : configure_order) {
        if (!options.contains(option.key)) {
            continue;
        }
        // Subscription as Python does it, so a subclass's __getitem__ is honoured.
        nb::object value = nb::handle(options)[option.key];
        if (option.flag != nullptr) {
            record.*option.flag = nb::cast<bool>(value);
            continue;
        }
        const auto number = nb::cast<std::uint32_t>(value);
        if (option.range_message != nullptr && (number < option.min || number > option.max)) {
            throw std::invalid_argument(option.range_message);
        }
        record.*option.number = number;
    }
    config.set(record);
    apply_pool_settings(record);
}

nb::dict get_config() {
    const ConfigRecord r = GlobalConfig::instance().snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = r.handle_pool_max_per_key;
    d["handle_pool_max_total"] = r.handle_pool_max_total;
    d["io_worker_count"] = r.io_worker_count;
    d["buffer_pool_max"] = r.buffer_pool_max;
    d["buffer_size"] = r.buffer_size;
    d["close_timeout_ms"] = r.close_timeout_ms;
    d["iocp_batch_size"] = r.iocp_batch_size;
    d["io_uring_queue_depth"] = r.io_uring_queue_depth;
    d["io_uring_sqpoll"] = r.io_uring_sqpoll;
    d["adaptive_batch"] = r.adaptive_batch;
    d["adaptive_target_latency_us"] = r.adaptive_target_latency_us;
    return d;
}

void reset_config() {
    const ConfigRecord defaults;
    GlobalConfig::instance().set(defaults);
    apply_pool_settings(defaults);
}

void set_iocp_worker_count(std::uint32_t count) {
    if (count > max_worker_count) {
        throw std::invalid_argument(worker_count_message);
    }
    GlobalConfig& config = GlobalConfig::instance();
    ConfigRecord record = config.snapshot();
    record.io_worker_count = count;
    config.set(record);
}

// Validates only: the completion engine always runs one worker per port.
void set_worker_count(std::uint32_t count) {
    if (count > max_worker_count) {
        throw std::runtime_error(worker_count_message);
    }
}

nb::dict get_backend_info() {
    const platform::Provider provider = platform::active_provider();
    nb::dict d;
    d["platform"] = "linux";
    d["backend"] = platform::provider_name(provider);
    d["is_truly_async"] = platform::provider_is_truly_async(provider);
    d["description"] = platform::provider_description(provider);
    return d;
}

}  // namespace

void bind_module_functions(nb::module_& m) {
    m.def("set_handle_pool_limits", &set_handle_pool_limits, "max_per_key"_a, "max_total"_a,
          "Set handle pool max_per_key and max_total");
    m.def("drain_handle_pool", [] { HandlePool::instance().drain(); },
          "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", [] { BufferPool::instance().clear(); },
          "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits",
          [] {
              const HandlePool& pool = HandlePool::instance();
              return nb::make_tuple(pool.max_per_key(), pool.max_total());
          },
          nb::sig("def get_handle_pool_limits() -> tuple[int, int]"),
          "Get current handle pool limits as (max_per_key, max_total)");
    // Deliberately without an argument name: the parameter is positional-only.
    m.def("set_iocp_worker_count", &set_iocp_worker_count,
          nb::sig("def set_iocp_worker_count(count: int, /) -> None"), "set iocp worker count");
    m.def("set_worker_count", &set_worker_count, "count"_a,
          "Set global IO worker count (cross-platform)");
    // Values are ints, or bools for the two switches; keys outside the known options are ignored.
    m.def("configure", &configure, "options"_a, nb::sig("def configure(options: dict[str, typing.Any]) -> None"),
          configure_doc);
    // ConfigDict and BackendInfo are the stub's TypedDicts (python/_torvane-stub-patterns.txt).
    m.def("get_config", &get_config, nb::sig("def get_config() -> ConfigDict"),
          "Get current configuration as a dictionary");
    m.def("reset_config", &reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &get_backend_info, nb::sig("def get_backend_info() -> BackendInfo"),
          get_backend_info_doc);
}

}  // namespace torvane
