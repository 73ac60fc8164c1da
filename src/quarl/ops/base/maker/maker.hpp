// quarl.ops.base.maker: what the module's source files share.
#pragma once

#include "pyglue/pyglue.hpp"

namespace makermod {

// ---- the parts of the module ----------------------------------------------------------------------

void define_leaf_action(pyglue::Module& mod);
void define_keyword_expansion(pyglue::Module& mod);
void define_trees(pyglue::Module& mod);
void define_maker(pyglue::Module& mod);
void define_leaf(pyglue::Module& mod);
void define_branch_records(pyglue::Module& mod);

}  // namespace makermod
