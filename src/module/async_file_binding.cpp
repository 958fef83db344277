// src/module/async_file_binding.cpp: the AsyncFile class.
#include "module/bindings.h"

namespace torvane {

void bind_async_file(nanobind::module_&) {}

}  // namespace torvane
