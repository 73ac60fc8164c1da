// quarl.harness._benchwork: the harness's common sections.  The module's frame (imports, constants,
// the order of its functions) is in module.cpp; the sections live in one file per subsystem:
// connection.cpp (connect, disconnect, configure and its inner functions, delete_plugin),
// snapshot.cpp (configuration snapshots, profiling), traffic.cpp (traffic generators).
#pragma once

#include "pyglue/pyglue.hpp"

namespace benchwork {

// log.info(text), through the module's `log`
inline void log_info(const pyglue::Args& a, nanobind::handle text) {
    pyglue::global(a, PYGLUE_ID("log")).attr("info")(text);
}
inline void log_info(const pyglue::Args& a, const char* text) { log_info(a, nanobind::str(text)); }
// Summary(title=title, width=150), the sections' summary table
template <class Title>
nanobind::object new_summary(const pyglue::Args& a, Title title) {
    return pyglue::global(a, PYGLUE_ID("Summary"))(nanobind::arg("title") = title, nanobind::arg("width") = 150);
}

// Each returns the function's declaration: name, parameter text, implementation, documentation.
pyglue::FunctionDef connect_def();
pyglue::FunctionDef disconnect_def();
pyglue::FunctionDef configure_find_protocol_def();
pyglue::FunctionDef configure_def();
pyglue::FunctionDef pcall_configure_def();
pyglue::FunctionDef verify_configuration_def();
pyglue::FunctionDef set_filetransfer_argument_def();
pyglue::FunctionDef check_config_def();
pyglue::FunctionDef initialize_traffic_tcl_def();
pyglue::FunctionDef initialize_traffic_def();
pyglue::FunctionDef profile_traffic_def();
pyglue::FunctionDef check_post_config_def();
pyglue::FunctionDef stop_traffic_tcl_def();
pyglue::FunctionDef stop_traffic_def();
// The class ProfileSystem: add its method to the builder.
void define_profile_system(pyglue::ClassBuilder& cls);
pyglue::FunctionDef asynchronous_configure_snapshot_def();
pyglue::FunctionDef delete_plugin_def();

}  // namespace benchwork
