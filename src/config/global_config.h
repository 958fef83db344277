// src/config/global_config.h: the process-wide store of tunable options.
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace torvane {

// One record of every option, in the order get_config() reports... (placeholder)
struct ConfigRecord {
    std::uint32_t io_worker_count = 0;
};

}  // namespace torvane
