// The traffic-generator sections: initialize_traffic and its Tcl variant, profile_traffic,
// stop_traffic and its Tcl variant.
#include "benchwork.hpp"

namespace benchwork {
namespace {

namespace nb = nanobind;

PyObject* not_built(pyglue::Args) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "not built yet");
    return nullptr;
}

}  // namespace

pyglue::FunctionDef initialize_traffic_tcl_def() { return {"initialize_traffic_tcl", "(self, testbed, steps)", not_built}; }
pyglue::FunctionDef initialize_traffic_def() { return {"initialize_traffic", "(self, testbed, steps)", not_built}; }
pyglue::FunctionDef profile_traffic_def() { return {"profile_traffic", "(self, testbed, steps)", not_built}; }
pyglue::FunctionDef stop_traffic_tcl_def() { return {"stop_traffic_tcl", "(self, testbed, steps)", not_built}; }
pyglue::FunctionDef stop_traffic_def() { return {"stop_traffic", "(self, testbed, steps)", not_built}; }

}  // namespace benchwork
