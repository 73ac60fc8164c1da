// Scratch folders that never outlive the program: made and removed with the ending signals held, and recorded
// with its temporary files meanwhile, so that an ending at once removes them with all they hold.
#pragma once

#include "pyglue/pyglue.hpp"

namespace quarl_cli {

namespace nb = nanobind;

// A scratch folder recorded for its lifetime: a new folder (tempfile.mkdtemp) that is recorded with the
// program's temporary files (kavex.utils.termination) for as long as it exists, so that an ending at once (a
// second Ctrl-C or SIGTERM) removes it with all it holds.  It is made and recorded, and removed and un-recorded,
// with the ending signals held: none comes between making and recording it, nor cuts its removal short.
class ScratchFolder {
public:
    ScratchFolder() : termination_(nb::module_::import_("kavex.utils.termination")) {}

    // Make it, under a new name of `prefix`, random letters and `suffix`, in the folder `where` (an invalid
    // handle: the system's temporary folder).
    void make(const char* prefix, const char* suffix = "", nb::handle where = nb::handle()) {
        nb::object mkdtemp = nb::module_::import_("tempfile").attr("mkdtemp");
        pyglue::with_block(termination_.attr("signals_held")(), [&](nb::handle) {
            path_ = mkdtemp(nb::arg("suffix") = suffix, nb::arg("prefix") = prefix,
                            nb::arg("dir") = where.is_valid() ? where : nb::handle(Py_None));
            termination_.attr("temporary_created")(path_);
        });
    }

    // Its path, once made.
    const nb::object& path() const { return path_; }

    // Remove it with all it holds, when it was made; a second call does nothing.
    void remove() {
        if (!path_.is_valid()) return;
        nb::object rmtree = nb::module_::import_("shutil").attr("rmtree");
        pyglue::with_block(termination_.attr("signals_held")(), [&](nb::handle) {
            rmtree(path_, nb::arg("ignore_errors") = true);
            termination_.attr("temporary_ended")(path_);
            path_ = nb::object();
        });
    }

private:
    nb::object termination_, path_;
};

}  // namespace quarl_cli
