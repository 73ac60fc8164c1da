// quarl.ops.base.maker: the operational-state builder.  A Maker learns an ops feature: it runs the parser
// of every distinct command and keyword set once (serially, or in parallel on pooled connections), files
// the runs for the learn summary, and lets every Leaf copy values from a source path of the parsed output
// onto a destination attribute of the feature, as CmdDict trees that remember which parser gave each
// value.
#include "maker.hpp"

PYGLUE_MODULE(maker, m) {
    using namespace makermod;
    using pyglue::import_from;
    pyglue::Module mod(m);
    for (const char* name : {"re", "copy", "json", "logging"}) mod.attr(name, nb::module_::import_(name));
    mod.attr("chain", import_from("itertools", "chain"));
    mod.attr("product", import_from("itertools", "product"));
    mod.attr("deque", import_from("collections", "deque"));
    mod.attr("OrderedDict", import_from("collections", "OrderedDict"));
    mod.attr("get_parser", import_from("quarl.libs.parser.utils.common", "get_parser"));
    mod.attr("InvalidDest", import_from("quarl.ops.base.exceptions", "InvalidDest"));
    mod.attr("importlib", nb::module_::import_("importlib"));
    mod.attr("pcall", pyglue::import_pcall());
    mod.attr("ConnectionPool", import_from("kavex.connections.pool", "ConnectionPool"));
    mod.attr("Schema", import_from("quarl.schemer.util.schemaengine", "Schema"));
    mod.attr("SchemaEmptyParserError", import_from("quarl.schemer.util.exceptions", "SchemaEmptyParserError"));
    mod.attr("InvalidCommandError", import_from("quarl.schemer.util.exceptions", "InvalidCommandError"));
    mod.attr("Summary", import_from("quarl.utils.summary", "Summary"));
    mod.attr("log", pyglue::get_logger(mod.name()));

    define_leaf_action(mod);
    define_keyword_expansion(mod);
    define_trees(mod);
    define_maker(mod);
    define_leaf(mod);
    define_branch_records(mod);
}
