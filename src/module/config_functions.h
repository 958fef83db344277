// src/module/config_functions.h: registration of the module-level functions other than cleanup.
#pragma once

#include <nanobind/nanobind.h>

namespace torvane {

// Registers, in this order: set_handle_pool_limits, drain_handle_pool, drain_buffer_pool,
// get_handle_pool_limits, set_iocp_worker_count, set_worker_count, configure, get_config,
// reset_config, get_backend_info.
void bind_module_functions(nanobind::module_& m);

}  // namespace torvane
