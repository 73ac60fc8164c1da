// quarl.cli.commands.seedbench: the `create testbed` subcommand, which lets the testbed-source plug-in
// named on the command line (an entry point of the group "kavex.topology.loader") write a testbed file; its
// help lists the installed sources with their own arguments.
#include "support.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;

// iter_entry_points(group, name=None): the entry points of `group` (only those named `name` when a name is
// given), in the order in which the installed distributions list them.  Read from importlib.metadata at
// each call; on interpreters whose entry_points() answers a mapping of groups rather than a selectable
// collection, the group is taken from the mapping.
nb::object iter_entry_points(Args a) {
    enum { p_group, p_name };
    nb::object all = nb::module_::import_("importlib.metadata").attr("entry_points")();
    nb::object select = pyglue::optional_attr(all, "select");
    nb::object entries = select.is_valid() ? select(nb::arg("group") = a[p_group])
                                           : all.attr("get")(a[p_group], nb::tuple());
    if (a[p_name].is_none()) return nb::iter(entries);
    nb::list named;
    for (nb::handle entry : entries)
        if (pyglue::equal(entry.attr("name"), a[p_name])) named.append(entry);
    return nb::iter(named);
}

nb::object no_source_hint() {
    return nb::str("please make sure kavex.contrib is installed. If not, please do 'pip install "
                   "kavex.contrib'.\n");
}

// What the help says of one source: the help of the plug-in's own argument parser when its factory offers
// one (`argument_parser(prog)`), else the first line of the factory's docstring.  A plug-in that cannot
// be loaded is named with the reason; the help itself never fails because of one.
nb::object source_help(nb::handle entry, nb::handle prog) {
    nb::object text;
    nb::object failed = pyglue::catch_error([&] {
        nb::object factory = entry.attr("load")();
        nb::object describe = pyglue::optional_attr(factory, "argument_parser");
        if (describe.is_valid()) {
            nb::object source_prog = nb::str("{} {} --output OUTPUT").format(prog, entry.attr("name"));
            text = describe(source_prog).attr("format_help")();
            return;
        }
        nb::object doc = nb::module_::import_("inspect").attr("getdoc")(factory);
        nb::object summary = doc.is_none() ? nb::object(nb::str("")) : doc.attr("strip")();
        if (pyglue::truthy(summary))
            text = summary.attr("splitlines")()[0];
        else
            text = nb::str("(its arguments are not described)");
    });
    if (failed.is_valid()) text = nb::str("cannot be loaded: ") + quarl_cli::error_line(failed);
    return text;
}

// The help text of the installed sources, in the order in which they are enumerated: each source's name
// and, indented under it, what source_help says of it.
nb::object sources_help(const Args& a, nb::handle prog) {
    nb::list lines;
    lines.append(nb::str("sources (each reads the further arguments of its own):"));
    nb::object entries = pyglue::global(a, PYGLUE_ID("iter_entry_points"))(
        nb::arg("group") = pyglue::global(a, PYGLUE_ID("TOPOLOGY_LOADER_GROUP")));
    bool any = false;
    for (nb::handle entry : entries) {
        any = true;
        lines.append(nb::str(""));
        lines.append(nb::str("{}:").format(entry.attr("name")));
        for (nb::handle line : source_help(entry, prog).attr("rstrip")().attr("splitlines")())
            lines.append(pyglue::truthy(line) ? nb::str("  ") + nb::str(line) : nb::str(""));
    }
    if (!any) lines.append(nb::str("  none installed: ") + no_source_hint().attr("strip")());
    return nb::str("\n").attr("join")(lines) + nb::str("\n");
}

// The help of the command's parser followed by its sources: put in place of the parser's format_help, so
// plug-ins are loaded only when help is asked for.  Bound data: the parser.
nb::object testbed_format_help(Args a) {
    nb::handle parser(a.data);
    nb::handle parser_class(reinterpret_cast<PyObject*>(Py_TYPE(parser.ptr())));
    nb::object own = parser_class.attr("format_help")(parser);
    return own + nb::str("\n") + sources_help(a, parser.attr("prog"));
}

nb::object testbed_init(Args a) {
    nb::handle self = quarl_cli::init_command(a);
    nb::object parser = self.attr("parser");
    nb::handle text_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::dict source, output;
    source["type"] = text_type;
    source["metavar"] = "[source]";
    source["help"] = "Source of where to retrieve device data.";
    quarl_cli::add_argument(parser, {"source"}, source);
    output["type"] = text_type;
    output["action"] = "store";
    output["required"] = true;
    output["help"] = "File location to output the created testbed yaml.";
    quarl_cli::add_argument(parser, {"--output"}, output);
    parser.attr("format_help") = pyglue::make_closure(
        {"format_help", "()", pyglue::adapt<testbed_format_help>}, a.function, parser);
    return nb::none();
}

nb::object testbed_run(Args a) {
    enum { p_self, p_args };
    nb::handle args = a[p_args];
    nb::dict globals = quarl_cli::module_globals(a);
    nb::object source = args.attr("source");
    pyglue::Held sources;  // held: showing a source's name runs its code, which may empty any list holding it
    nb::object entries = pyglue::global(globals, PYGLUE_ID("iter_entry_points"))(
        nb::arg("group") = pyglue::global(globals, PYGLUE_ID("TOPOLOGY_LOADER_GROUP")));
    for (nb::handle entry : entries) {
        nb::object name = entry.attr("name");
        sources.push_back(name);
        if (name.equal(source)) {
            nb::object plugin = entry.attr("load")()();
            plugin.attr("to_testbed_file")(args.attr("output"));
            plugin.attr("print_result")();
            return nb::none();
        }
    }
    nb::object suggestions = nb::str("");
    if (!sources.empty()) {
        nb::list lines;
        for (const nb::object& name : sources) lines.append(nb::str("- ") + nb::str(name));
        suggestions = nb::str("\n\nvalid options:\n") + nb::str("\n").attr("join")(lines);
    }
    nb::object message = no_source_hint() + nb::str("\ninvalid option: ") + nb::str(source) + suggestions;
    pyglue::throw_error(PyExc_Exception, message);
}

}  // namespace

PYGLUE_MODULE(seedbench, m) {
    pyglue::Module mod(m);
    nb::object subcommand = nb::module_::import_("kavex.cli.base").attr("Subcommand");
    mod.attr("Subcommand", subcommand);
    mod.def({"iter_entry_points", "(group, name=None)", pyglue::adapt<iter_entry_points>});
    mod.attr("TOPOLOGY_LOADER_GROUP", nb::str("kavex.topology.loader"));

    pyglue::ClassBuilder testbed(mod, "CreateTestbed", subcommand);
    testbed.attr("name", nb::str("testbed"))
        .attr("help", nb::str("create a testbed file automatically"))
        .attr("usage", nb::str("{prog} [source] [arguments]"))
        .def({"__init__", quarl_cli::init_parameters::text, pyglue::adapt<testbed_init>})
        .def({"run", "(self, args)", pyglue::adapt<testbed_run>});
    testbed.finish();
}
