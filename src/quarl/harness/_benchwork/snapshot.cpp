// The configuration snapshot and profiling sections: check_config, check_post_config,
// asynchronous_configure_snapshot and the ProfileSystem mixin.
#include "benchwork.hpp"

namespace benchwork {
namespace {

namespace nb = nanobind;

PyObject* not_built(pyglue::Args) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "not built yet");
    return nullptr;
}

}  // namespace

pyglue::FunctionDef check_config_def() {
    return {"check_config", "(self, testbed, testscript, steps, devices=None)", not_built};
}
pyglue::FunctionDef check_post_config_def() {
    return {"check_post_config", "(self, testbed, testscript, steps, configs)", not_built};
}
pyglue::FunctionDef asynchronous_configure_snapshot_def() {
    return {"asynchronous_configure_snapshot", "(device, configs, section=None)", not_built};
}
void define_profile_system(pyglue::ClassBuilder& cls) {
    cls.def({"ProfileSystem", "(self, feature, container, testscript, testbed, steps)", not_built});
}

}  // namespace benchwork
