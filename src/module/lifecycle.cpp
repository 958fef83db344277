// src/module/lifecycle.cpp: engine start at load and cleanup().
#include "module/bindings.h"

namespace torvane {

void start_completion_engine() {}

void cleanup() {}

}  // namespace torvane
