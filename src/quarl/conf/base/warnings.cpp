// quarl.conf.base.warnings: the warning category issued when a configuration class of the feature
// library cannot be loaded.
#include "pyglue/pyglue.hpp"

PYGLUE_MODULE(warnings, m) {
    pyglue::Module mod(m);
    mod.attr("__doc__", nanobind::str("Warnings related to base classes"));
    pyglue::ClassBuilder warning(mod, "QuarlLibsConfNotAvailableWarning", PyExc_UserWarning,
                                 "quarl_libs.conf module is not available");
    warning.finish();
}
