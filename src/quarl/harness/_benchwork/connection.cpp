// The connection and configuration sections: connect, disconnect, configure with its inner
// functions, and delete_plugin.
#include "benchwork.hpp"

namespace benchwork {
namespace {

namespace nb = nanobind;

PyObject* not_built(pyglue::Args) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "not built yet");
    return nullptr;
}

}  // namespace

pyglue::FunctionDef connect_def() { return {"connect", "(self, testbed, steps, parallel=True)", not_built}; }
pyglue::FunctionDef disconnect_def() { return {"disconnect", "(self, testbed, steps)", not_built}; }
pyglue::FunctionDef configure_find_protocol_def() {
    return {"_configure_find_protocol", "(self, protocol, testbed, summary)", not_built};
}
pyglue::FunctionDef configure_def() { return {"configure", "(self, testbed, steps)", not_built}; }
pyglue::FunctionDef pcall_configure_def() { return {"pcall_configure", "(functions_list, device_dict)", not_built}; }
pyglue::FunctionDef verify_configuration_def() { return {"verify_configuration", "(device, args)", not_built}; }
pyglue::FunctionDef set_filetransfer_argument_def() {
    return {"set_filetransfer_argument", "(self, testbed, address, protocol)", not_built};
}
pyglue::FunctionDef delete_plugin_def() { return {"delete_plugin", "(self, testbed, testscript, steps)", not_built}; }

}  // namespace benchwork
