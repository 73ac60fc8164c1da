// MakeModels (the models catalogue: a fixed list of features with their model documents and source
// links) and the build driver, which runs one builder per catalogue through the parallel call and
// writes each builder's output as a catalogue file.
#include "catforge.hpp"

#include <utility>

namespace catforge {

namespace {

struct Build {
    const char* kind;
    const char* builder;
};

// Construct the builders of `builds` in order, from every entry of their kinds in DATAFILES, and run
// them all through one parallel call.
nb::object build_all(Args a, std::initializer_list<Build> builds) {
    nb::object datafiles = CF_GLOBAL(a.globals, "DATAFILES");
    nb::list pairs;
    for (const Build& build : builds) {
        nb::str kind(build.kind);
        // Held: a builder's own code may empty any list holding its entry.
        pyglue::Held entries = pyglue::held_items(datafiles[kind].attr("items")());
        nb::object cls = pyglue::global(a.globals, nb::str(build.builder).ptr());
        bool with_kind = kind.equal(nb::str("triggers")) || kind.equal(nb::str("verifications"));
        for (const nb::object& entry : entries) {
            nb::object input = entry[0], output = entry[1];
            nb::object builder = with_kind ? cls(input, kind) : cls(input);
            pairs.append(nb::make_tuple(builder, output));
        }
    }
    CF_GLOBAL(a.globals, "pcall")(CF_GLOBAL(a.globals, "_worker"), "payload"_a = pairs);
    return nb::none();
}

nb::object format_link(nb::handle template_, nb::handle path, nb::handle feature, nb::handle branch) {
    return template_.attr("format")("path"_a = path, "feature"_a = feature, "branch"_a = branch);
}

}  // namespace

// ---- MakeModels -----------------------------------------------------------------------------------

nb::object models_init(Args a) {
    enum { p_self, p_datafile };
    nb::handle self = a[p_self];
    self.attr("output") = nb::dict();
    nb::object datafile = load_yaml(a.globals, a[p_datafile]);
    self.attr("datafile") = datafile;
    self.attr("conf_repo") = datafile["repo_path_conf"];
    self.attr("ops_repo") = datafile["repo_path_ops"];
    self.attr("branch") = datafile["branch"];
    self.attr("style") = datafile["style"];
    return nb::none();
}

nb::object models_make(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    CF_GLOBAL(a.globals, "log").attr("info")("Learning 'Models'");
    nb::object style = self.attr("style");
    nb::str conf_template, ops_template;
    if (style.equal(nb::str("bitbucket"))) {
        conf_template = nb::str("{path}/conf/{feature}{branch}");
        ops_template = nb::str("{path}/ops/{feature}{branch}");
    } else if (style.equal(nb::str("github"))) {
        self.attr("conf_repo") = self.attr("conf_repo").attr("format")("branch"_a = self.attr("branch"));
        self.attr("ops_repo") = self.attr("ops_repo").attr("format")("branch"_a = self.attr("branch"));
        conf_template = nb::str("{path}/conf/{feature}");
        ops_template = nb::str("{path}/ops/{feature}");
    } else {
        unsupported_style(style);
    }
    nb::object output = self.attr("output"), branch = self.attr("branch");
    nb::object conf_repo = self.attr("conf_repo"), ops_repo = self.attr("ops_repo");
    const std::pair<const char*, std::pair<bool, bool>> lists[] = {
        {"AVAILABLE_OPS_CONF_FEATURES", {true, true}},
        {"MODELS_ONLY", {false, false}},
        {"ONLY_CONF", {true, false}},
        {"ONLY_OPS", {false, true}},
    };
    for (const auto& [constant, links] : lists) {
        for (nb::handle feature : self.attr(constant)) {
            nb::dict entry;
            entry["file"] = fmt("_models/{feature}.pdf", "feature"_a = feature);
            entry["conf"] = links.first ? format_link(conf_template, conf_repo, feature, branch) : nb::str("");
            entry["ops"] = links.second ? format_link(ops_template, ops_repo, feature, branch) : nb::str("");
            output[feature] = entry;
        }
    }
    return nb::none();
}

// ---- the build driver -----------------------------------------------------------------------------

nb::object driver_worker(Args a) {
    enum { p_payload };
    auto [builder, path] = pyglue::unpack_pair(a[p_payload]);
    builder.attr("make")();
    // The whole text is made before the file is touched, so a value without a JSON form leaves an
    // earlier catalogue as it was.
    nb::object text = CF_GLOBAL(a.globals, "json")
                          .attr("dumps")(builder.attr("output"), "sort_keys"_a = true, "indent"_a = 2,
                                         "separators"_a = nb::make_tuple(",", ": "));
    nb::object os_path = CF_GLOBAL(a.globals, "os").attr("path");
    nb::object directory = os_path.attr("dirname")(path);
    if (pyglue::truthy(directory)) CF_GLOBAL(a.globals, "os").attr("makedirs")(directory, "exist_ok"_a = true);
    write_text(a.globals, path, text);
    return nb::none();
}

nb::object driver_make_quarlparser(Args a) { return build_all(a, {{"parsers", "MakeParsers"}}); }

nb::object driver_make_quarllibs(Args a) {
    return build_all(a, {{"apis", "MakeApis"}, {"ops", "MakeOps"}, {"clean", "MakeClean"}});
}

nb::object driver_make_quarl(Args a) {
    return build_all(a, {{"models", "MakeModels"},
                         {"triggers", "MakeTriggersVerifications"},
                         {"verifications", "MakeTriggersVerifications"}});
}

nb::object driver_make_all(Args a) {
    return build_all(a, {{"parsers", "MakeParsers"},
                         {"apis", "MakeApis"},
                         {"ops", "MakeOps"},
                         {"clean", "MakeClean"},
                         {"models", "MakeModels"},
                         {"triggers", "MakeTriggersVerifications"},
                         {"verifications", "MakeTriggersVerifications"}});
}

}  // namespace catforge
