// src/module/module.cpp: the _torvane module entry.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_torvane, m) {
    m.attr("__doc__") = "Cross-platform async file I/O module";
    m.def("cleanup", []() {}, "Perform native cleanup (safe to call from Python atexit)");
}
