// The traffic-generator sections: initialize_traffic and its Tcl variant, profile_traffic,
// stop_traffic and its Tcl variant.
//
// Each section walks the testbed's traffic-generator devices one after another and runs its steps on
// each.  A step is `with steps.start(title) as step:` around one guarded device operation: only
// QuarlTgnError is caught there and turned into a step failure; everything else leaves the section.
// Result calls of the test engine raise its signals, so they end the step or the section at once.
// Module globals (log, banner, QuarlTgnError, the traffic-profile functions, time) are read at each
// call, so monkeypatching the module works.
#include "benchwork.hpp"

#include <memory>
#include <string>
#include <vector>

namespace benchwork {
namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::steal_checked;
using pyglue::truthy;

using pyglue::with_block;

#define GLOBAL(name) pyglue::global(a.globals, PYGLUE_ID(name))

const char* const documentation_line =
    "For more information visit Quarl traffic section {url}/userguide/harness/user/traffic.html";

// ---- Python statements in C++ ---------------------------------------------------------------------

// The outcome of a guarded call: its result, or the exception caught, which stays "being handled" (as
// inside an `except` block) while this object lives, so errors raised meanwhile chain to it.
struct Guarded {
    nb::object result;
    std::unique_ptr<pyglue::HandledError> caught;
    bool failed() const { return caught != nullptr; }
    nb::handle exception() const { return caught->value(); }
};

// try: result = callable(**kwargs)  except <catch> as e: ...  -- any other error propagates.
Guarded call_guarded(nb::handle callable, nb::handle kwargs, nb::handle catch_type) {
    nb::object args = steal_checked(PyTuple_New(0));
    PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr);
    Guarded outcome;
    if (result) {
        outcome.result = nb::steal(result);
        return outcome;
    }
    if (!PyErr_ExceptionMatches(catch_type.ptr())) pyglue::throw_pending();
    outcome.caught = std::make_unique<pyglue::HandledError>();
    return outcome;
}

// ---- what every section shares --------------------------------------------------------------------

// One call of a section: its arguments, the test script, and the module's globals.
struct Section {
    const Args& a;
    nb::handle self, testbed, steps;
    nb::object script;  // the test script: the running section's parent

    // Every traffic section is (self, testbed, steps).
    enum { p_self, p_testbed, p_steps };
    explicit Section(const Args& args)
        : a(args),
          self(args[p_self]),
          testbed(args[p_testbed]),
          steps(args[p_steps]),
          script(self.attr("parent")) {}

    nb::object log() const { return GLOBAL("log"); }
    void info(nb::handle text) const { log().attr("info")(text); }
    void info(const char* text) const { info(nb::str(text)); }
    void info_banner(nb::handle text) const { info(GLOBAL("banner")(text)); }
    void error(nb::handle text) const { log().attr("error")(text); }
    nb::object tgn_error() const { return GLOBAL("QuarlTgnError"); }
    nb::object option(const char* name) const { return script.attr(name); }

    // The two opening log lines of a traffic section.
    void start(const char* first_line) const {
        info(first_line);
        info(nb::str(documentation_line).attr("format")(nb::arg("url") = option("url")));
    }
    // The testbed's traffic-generator devices.
    nb::object tgn_devices() const { return testbed.attr("find_devices")(nb::arg("type") = "tgn"); }
    // Whether the device's name is a key of the `devices` entry of the mapping datafile.
    bool mapped(nb::handle dev) const {
        nb::object devices = option("mapping_data")[nb::str("devices")];
        int found = PySequence_Contains(devices.ptr(), dev.attr("name").ptr());
        if (found < 0) pyglue::throw_pending();
        return found != 0;
    }
    // hasattr(script, name)
    bool has_option(const char* name) const { return pyglue::has_attr(script, name); }
    // A result call of the section (skipped, failed, passed); it ends the section by raising.
    void result(const char* call, nb::handle text) const { self.attr(call)(text); }
    void result(const char* call, const char* text) const { result(call, nb::str(text)); }
};

// text.format(name), text.format(d=name)
nb::object positional(const char* s, nb::handle name) {
    return nb::str(s).attr("format")(name);
}
nb::object named(const char* s, nb::handle name) {
    return nb::str(s).attr("format")(nb::arg("d") = name);
}

std::string skip_text(const char* flag) {
    return std::string("SKIP: '") + flag + "' set to True.";
}

// step.failed(reason=..., from_exception=...)
void fail_step(nb::handle step, nb::handle reason, nb::handle exception) {
    step.attr("failed")(nb::arg("reason") = reason, nb::arg("from_exception") = exception);
}

// dev.<operation>(**kwargs) inside a step, guarded: QuarlTgnError fails the step with `reason` and the
// exception.  Returns the operation's result, or a null object when the step failure returned.
nb::object step_operation(const Section& s, nb::handle step, nb::handle dev, const char* operation,
                          nb::handle kwargs, nb::handle reason) {
    Guarded call = call_guarded(dev.attr(operation), kwargs, s.tgn_error());
    if (!call.failed()) return call.result;
    fail_step(step, reason, call.exception());
    return nb::object();
}

// {"wait_time": <the test-script option>}
nb::dict wait_time(const Section& s, const char* option) {
    nb::dict kwargs;
    kwargs["wait_time"] = s.option(option);
    return kwargs;
}

const char* const kNotSpecified = "Traffic generator devices not specified in --devices";

// What the frame does with a traffic generator that the mapping datafile does not list.
enum class Unmapped {
    end_section,  // skip the section there: later devices are not touched
    pass_over,    // go on with the others, then skip the section naming it (stopping traffic)
};

// A traffic generator that a stop section leaves as it is because the mapping datafile does not list
// it: a warning (`unmapped`, the text that says so, names it) now, its name in `passed_over` for the
// section's end, once the mapped generators have been stopped.
void pass_over(const Section& s, nb::handle unmapped, nb::handle name, nb::list& passed_over) {
    s.log().attr("warning")(nb::str(unmapped) + nb::str(": it is left as it is"));
    passed_over.append(name);
}

// The frame of initialize_traffic, profile_traffic and stop_traffic: the opening log lines, then
// `steps_of(dev, devices)` for each traffic-generator device in turn (`devices`: all of them); no device
// skips the section, and so does a device that the mapping datafile does not list, as `unmapped` says.
template <class StepsOf>
void each_traffic_device(const Section& s, const char* first_line, StepsOf&& steps_of,
                         Unmapped unmapped = Unmapped::end_section) {
    s.start(first_line);
    nb::object devices = s.tgn_devices();
    if (!truthy(devices)) return s.result("skipped", "Traffic generator devices not found in testbed YAML");
    nb::list passed_over;
    for (nb::handle dev : devices) {
        if (s.mapped(dev)) {
            steps_of(dev, devices);
        } else if (unmapped == Unmapped::end_section) {
            return s.result("skipped", kNotSpecified);
        } else {
            nb::object name = dev.attr("name");
            pass_over(s, positional("Traffic generator device '{}' is not specified in --devices", name),
                      name, passed_over);
        }
    }
    if (nb::len(passed_over))
        s.result("skipped", nb::str(kNotSpecified) + nb::str(": ") + nb::str(", ").attr("join")(passed_over));
}

// ---- the traffic step of initialize_traffic, profile_traffic and stop_traffic ----------------------

// A keyword argument of a device operation: a test-script option, or a constant text.
struct Setting {
    const char* keyword;
    const char* option;
    const char* constant = nullptr;
};

struct TrafficStep {
    const char* title;
    const char* skip_flag;  // a `tgn_disable_` option, or null
    const char* operation;
    std::vector<Setting> settings;
    const char* error;
    const char* success;
    // stop_traffic passes its step after the try statement rather than in its else branch.
    bool pass_after_try = false;
};

// Opens the step titled with the device's name; a true skip flag passes it at once; otherwise the
// operation is called with its settings, and QuarlTgnError fails the step with the exception.
void traffic_step(const Section& s, nb::handle dev, const TrafficStep& spec) {
    nb::object name = dev.attr("name");
    with_block(s.steps.attr("start")(positional(spec.title, name)), [&](nb::handle step) {
        if (spec.skip_flag && truthy(s.option(spec.skip_flag))) {
            step.attr("passed")(skip_text(spec.skip_flag).c_str());
            return;
        }
        nb::dict kwargs;
        for (const Setting& setting : spec.settings)
            kwargs[setting.keyword] =
                setting.option ? s.option(setting.option) : nb::object(nb::str(setting.constant));
        if (!step_operation(s, step, dev, spec.operation, kwargs, positional(spec.error, name)) &&
            !spec.pass_after_try)
            return;
        step.attr("passed")(positional(spec.success, name));
    });
}

const TrafficStep connect_step = {"Connect to traffic generator device '{}'",
                                  nullptr,
                                  "connect",
                                  {{"via", nullptr, "tgn"}},
                                  "Error while connecting to traffic generator device '{}'",
                                  "Successfully connected to traffic generator device '{}'"};

// ---- initialize_traffic ----------------------------------------------------------------------------

// Load the static configuration file and assign the ports, in one step.
void load_configuration_step(const Section& s, nb::handle dev) {
    nb::object name = dev.attr("name");
    nb::object title =
        positional("Load configuration and assign ports on traffic generator device '{}'", name);
    with_block(s.steps.attr("start")(title), [&](nb::handle step) {
        if (truthy(s.option("tgn_disable_load_configuration"))) {
            step.attr("passed")(skip_text("tgn_disable_load_configuration").c_str());
            return;
        }
        if (!s.has_option("config_data") || !truthy(s.option("config_data"))) {
            s.result(
                "skipped",
                "Argument 'config_datafile' is not provided in the jobfile or the command line arguments.");
            return;
        }
        nb::object devices = s.option("config_data")[nb::str("devices")];
        int known = PySequence_Contains(devices.ptr(), name.ptr());
        if (known < 0) pyglue::throw_pending();
        if (!known) {
            s.result(
                "skipped",
                positional("Device '{}' configuration information not provided in config_datafile", name));
            return;
        }
        nb::object configurations = devices[name];
        if (nb::len(configurations) != 1) {
            s.result("failed", positional("Multiple configuration files found for device '{}'\n"
                                          "Only single configuration file loading is supported",
                                          name));
            return;
        }
        nb::object item = configurations[*nb::iter(configurations)];
        nb::object config_file = item[nb::str("config")];

        nb::dict load_kwargs;
        load_kwargs["configuration"] = config_file;
        load_kwargs["wait_time"] = s.option("tgn_load_configuration_time");
        if (!step_operation(
                s, step, dev, "load_configuration", load_kwargs,
                named("Error while loading static configuration file onto traffic generator device '{d}'",
                      name)))
            return;
        s.info(positional("Successfully loaded static configuration file onto traffic generator device '{}'",
                          name));

        if (truthy(s.option("tgn_disable_assign_ports"))) {
            step.attr("passed")(skip_text("tgn_disable_assign_ports").c_str());
            return;
        }
        if (!step_operation(
                s, step, dev, "assign_pulsor_ports", wait_time(s, "tgn_assign_ports_time"),
                positional("Error while assigning physical ports to virtual ports in configuration on "
                           "traffic generator device '{}'",
                           name)))
            return;
        s.info(
            positional("Successfully assigned physical ports to virtual ports in configuration on traffic "
                       "generator device '{}'",
                       name));
        step.attr("passed")(
            positional("Successfully loaded static configuration file onto traffic generator device '{}' and "
                       "assigned ports",
                       name));
    });
}

// Get the configured stream names and regenerate those streams, in one step.
void regenerate_step(const Section& s, nb::handle dev) {
    nb::object name = dev.attr("name");
    with_block(
        s.steps.attr("start")(
            positional("Regenerate traffic streams on traffic generator device '{}'", name)),
        [&](nb::handle step) {
            if (truthy(s.option("tgn_disable_regenerate_traffic"))) {
                step.attr("passed")(skip_text("tgn_disable_regenerate_traffic").c_str());
                return;
            }
            nb::object names = step_operation(
                s, step, dev, "get_traffic_stream_names", nb::dict(),
                positional(
                    "Error while getting all traffic streams configured on traffic generator device '{}'",
                    name));
            if (!names) return;
            nb::dict kwargs;
            kwargs["traffic_streams"] = names;
            kwargs["wait_time"] = s.option("tgn_regenerate_traffic_time");
            if (!step_operation(
                    s, step, dev, "generate_traffic_streams", kwargs,
                    positional("Error while regenerating traffic items on traffic generator device '{}'",
                               name)))
                return;
            step.attr("passed")(positional(
                "Successfully regenerated all traffic streams on traffic generator device '{}'", name));
        });
}

// Send ARP, then NS packets, each left out by its own flag; one result for both.
void arp_ns_step(const Section& s, nb::handle dev) {
    nb::object name = dev.attr("name");
    struct Packet {
        const char* flag;
        const char* operation;
        const char* wait_option;
        const char* error;
        const char* success;
    };
    const Packet packets[] = {
        {"tgn_disable_send_arp", "send_arp", "tgn_arp_wait_time",
         "Error while sending ARP from traffic generator device '{}'",
         "Successfully sent ARP from traffic generator device '{}'"},
        {"tgn_disable_send_ns", "send_ns", "tgn_ns_wait_time",
         "Error while sending NS packet from traffic generator device '{}'",
         "Successfully sent NS packet from traffic generator device '{}'"},
    };
    with_block(
        s.steps.attr("start")(positional("Send ARP/NS packet from traffic generator device '{}'", name)),
        [&](nb::handle step) {
            for (const Packet& packet : packets) {
                if (truthy(s.option(packet.flag))) {
                    s.info(skip_text(packet.flag).c_str());
                    continue;
                }
                if (!step_operation(s, step, dev, packet.operation, wait_time(s, packet.wait_option),
                                    positional(packet.error, name)))
                    return;
                s.info(positional(packet.success, name));
            }
            step.attr("passed")(
                positional("Successfully sent ARP/NS packet from traffic generator device '{}", name));
        });
}

// Read the optional stream data, warn about streams the device lacks, then check outage and loss.
void traffic_loss_step(const Section& s, nb::handle dev) {
    const Args& a = s.a;
    nb::object name = dev.attr("name");
    nb::object title = positional(
        "Verify traffic loss (if any) within expected tolerance on traffic generator device '{}'", name);
    with_block(s.steps.attr("start")(title), [&](nb::handle step) {
        if (truthy(s.option("tgn_disable_check_traffic_loss"))) {
            step.attr("passed")(skip_text("tgn_disable_check_traffic_loss").c_str());
            return;
        }
        s.info_banner(nb::str("Checking for traffic outage/loss on all configured traffic streams"));
        nb::object stream_data = nb::dict();
        nb::object file = s.option("tgn_traffic_streams_data");
        if (truthy(file)) {
            stream_data =
                GLOBAL("unpickle_stream_data")(nb::arg("file") = file, nb::arg("copy") = true,
                                               nb::arg("copy_file") = "initialize_traffic_stream_data");
            s.info("User has provided outage/tolerance values for the following streams:");
            for (nb::handle stream : stream_data[nb::str("traffic_streams")])
                s.info(positional("-> {}", stream));
            for (nb::handle stream : stream_data[nb::str("traffic_streams")]) {
                nb::object configured = dev.attr("get_traffic_stream_names")();
                int found = PySequence_Contains(configured.ptr(), stream.ptr());
                if (found < 0) pyglue::throw_pending();
                if (!found)
                    s.error(positional(
                        "WARNING: Traffic item '{}' was not found in configuration but provided in "
                        "traffic streams YAML",
                        stream));
            }
        }
        nb::object check = dev.attr("check_traffic_loss");
        nb::dict kwargs;
        kwargs["max_outage"] = s.option("tgn_traffic_outage_tolerance");
        kwargs["loss_tolerance"] = s.option("tgn_traffic_loss_tolerance");
        kwargs["rate_tolerance"] = s.option("tgn_traffic_rate_tolerance");
        kwargs["check_iteration"] = s.option("tgn_stabilization_iteration");
        kwargs["check_interval"] = s.option("tgn_stabilization_interval");
        kwargs["traffic_streams"] = s.option("tgn_check_traffic_streams");
        kwargs["outage_dict"] = stream_data;
        Guarded checked = call_guarded(check, kwargs, s.tgn_error());
        if (checked.failed()) {
            s.error(checked.exception());
            fail_step(step, nb::str("Traffic outage/loss observed for configured traffic streams."),
                      checked.exception());
            return;
        }
        step.attr("passed")("Traffic outage/loss is within expected thresholds for all traffic streams.");
    });
}

const TrafficStep start_protocols_step = {
    "Start protocols on traffic generator device '{}'",
    "tgn_disable_start_protocols",
    "start_all_protocols",
    {{"wait_time", "tgn_protocols_convergence_time"}},
    "Error while starting all protocols on traffic generator device '{}'",
    "Successfully started all protocols on traffic generator device '{}'"};

const TrafficStep apply_traffic_step = {
    "Apply L2/L3 traffic on traffic generator device '{}'",
    "tgn_disable_apply_traffic",
    "apply_traffic",
    {{"wait_time", "tgn_apply_traffic_time"}},
    "Error while applying L2/L3 traffic on traffic generator device '{}'",
    "Successfully applied L2/L3 traffic on traffic generator device '{}'"};

const TrafficStep start_traffic_step = {
    "Start L2/L3 traffic on traffic generator device '{}'",
    "tgn_disable_start_traffic",
    "start_traffic",
    {{"wait_time", "tgn_steady_state_convergence_time"}},
    "Unable to start L2/L3 traffic on traffic generator device '{}'",
    "Successfully started L2/L3 traffic on traffic generator device '{}'"};

const TrafficStep clear_statistics_step = {
    "Clear all traffic, port, protocol statistics on traffic generator device '{}'",
    "tgn_disable_clear_statistics",
    "clear_statistics",
    {{"wait_time", "tgn_clear_stats_time"}},
    "Error while clear statistics on traffic generator device '{}'",
    "Successfully cleared statistics on traffic generator device '{}'"};

const TrafficStep statistics_view_step = {
    "Create custom traffic items view 'QUARL' on traffic generator '{}'",
    nullptr,
    "create_quarl_statistics_view",
    {{"view_create_interval", "tgn_view_create_interval"},
     {"view_create_iteration", "tgn_view_create_iteration"},
     {"disable_tracking", "tgn_disable_tracking_filter"},
     {"disable_port_pair", "tgn_disable_port_pair_filter"}},
    "Unable to created custom traffic items view 'QUARL' on traffic generator device '{}'",
    "Successfully created custom traffic items view 'QUARL'on traffic generator device '{}'"};

// initialize_traffic(self, testbed, steps)
void initialize_traffic(Args a) {
    Section s(a);
    each_traffic_device(s, "Connect to traffic generator device and configure/start traffic",
                        [&](nb::handle dev, nb::handle) {
                            traffic_step(s, dev, connect_step);
                            load_configuration_step(s, dev);
                            traffic_step(s, dev, start_protocols_step);
                            regenerate_step(s, dev);
                            traffic_step(s, dev, apply_traffic_step);
                            arp_ns_step(s, dev);
                            traffic_step(s, dev, start_traffic_step);
                            traffic_step(s, dev, clear_statistics_step);
                            traffic_step(s, dev, statistics_view_step);
                            traffic_loss_step(s, dev);
                        });
}

// ---- profile_traffic -------------------------------------------------------------------------------

const char* const kProfileName = "golden_traffic_profile";

bool is_member(const nb::set& set, nb::handle item) {
    int found = PySet_Contains(set.ptr(), item.ptr());
    if (found < 0) pyglue::throw_pending();
    return found == 1;
}

// The name of the file a device's profile is saved as: "golden_traffic_profile" when the testbed has one
// traffic generator; with more, each device's own, so no profile replaces another's.  The device name is
// made a file name part (the file stays in the run directory); a name already given gets a number.
nb::object profile_file_name(nb::handle dev, nb::handle devices, nb::set& used) {
    if (nb::len(devices) == 1) return nb::str(kProfileName);
    nb::object base = nb::str("{}_{}").attr("format")(kProfileName, pyglue::file_part(dev.attr("name")));
    nb::object name = base;
    for (int number = 2; is_member(used, name); ++number) name = nb::str("{}-{}").attr("format")(base, number);
    used.add(name);
    return name;
}

// Take the current traffic profile and save it as `file_name` in the run directory; returns the profile.
nb::object profile_step(const Section& s, nb::handle dev, nb::handle file_name) {
    const Args& a = s.a;
    nb::object name = dev.attr("name");
    nb::object profile;
    nb::object title = positional(
        "Create and save traffic profile of configured streams on traffic generator device '{}'", name);
    with_block(s.steps.attr("start")(title), [&](nb::handle step) {
        nb::dict kwargs;
        kwargs["set_golden"] = true;
        // The option disables clearing; the operation's flag asks for it.
        kwargs["clear_stats"] = !truthy(s.option("tgn_disable_profile_clear_stats"));
        kwargs["clear_stats_time"] = s.option("tgn_clear_stats_time");
        nb::object created =
            step_operation(s, step, dev, "create_traffic_streams_table", kwargs,
                           positional("Error while creating snapshot profile of traffic stream "
                                      "configured on traffic generator device '{}'",
                                      name));
        if (!created) return;
        profile = created;
        s.info(positional(
            "Successfully created snapshot profile of traffic streams configured on traffic generator "
            "device '{}'",
            name));
        nb::dict save_kwargs;
        save_kwargs["tgn_profile"] = profile;
        save_kwargs["tgn_profile_name"] = file_name;
        Guarded saved = call_guarded(GLOBAL("pickle_traffic"), save_kwargs, PyExc_Exception);
        if (saved.failed()) {
            fail_step(step, nb::str("Error while saving golden traffic profile to runtime logs"),
                      saved.exception());
            return;
        }
        // Nothing is written for a value that is not a traffic profile table.
        if (saved.result.is_none()) {
            s.error(positional("Traffic generator device '{}' gave no traffic profile table to save", name));
            step.attr("failed")(nb::arg("reason") = "Error while saving golden traffic profile to runtime logs");
            return;
        }
        s.info(nb::str("Saved traffic profile of traffic generator device '{}' to '{}'").attr("format")(name, saved.result));
        step.attr("passed")("Saved traffic profile to runtime logs");
    });
    return profile;
}

// Compare the current profile with the golden one.
void compare_step(const Section& s, nb::handle dev, nb::handle profile, nb::handle golden_file) {
    const Args& a = s.a;
    nb::object name = dev.attr("name");
    nb::object title = positional(
        "Compare current traffic profile to golden traffic profile for traffic generator "
        "device '{}",
        name);
    with_block(s.steps.attr("start")(title), [&](nb::handle step) {
        s.info_banner(nb::str("User Provided Golden Traffic Profile"));
        nb::tuple read_args = nb::make_tuple(golden_file);
        PyObject* read = PyObject_Call(GLOBAL("unpickle_traffic").ptr(), read_args.ptr(), nullptr);
        nb::object golden;
        if (!read) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
            pyglue::HandledError error;
            fail_step(step, nb::str("Error while unpacking golden traffic profile into table format"),
                      error.value());
            return;
        }
        golden = nb::steal(read);
        s.info(nb::str(golden));
        nb::object compare = dev.attr("compare_traffic_profile");
        nb::dict kwargs;
        kwargs["profile1"] = profile;
        kwargs["profile2"] = golden;
        kwargs["loss_tolerance"] = s.option("tgn_profile_traffic_loss_tolerance");
        kwargs["rate_tolerance"] = s.option("tgn_profile_rate_loss_tolerance");
        Guarded compared = call_guarded(compare, kwargs, s.tgn_error());
        if (compared.failed()) {
            s.error(nb::str(compared.exception()));
            step.attr("failed")(nb::arg("reason") =
                                    "Unexpected differences while comparing current traffic to golden "
                                    "traffic profile");
            return;
        }
        step.attr("passed")(
            "Verified key, values between current traffic profile and golden traffic profile match");
    });
}

// profile_traffic(self, testbed, steps)
// Every device is profiled; without a golden profile there is nothing to compare, and the section
// passes once the last device's profile is saved.
void profile_traffic(Args a) {
    Section s(a);
    nb::set used_names;
    each_traffic_device(s, "Create profile of traffic streams and compare to golden profile",
                        [&](nb::handle dev, nb::handle devices) {
                            traffic_step(s, dev, connect_step);
                            nb::object profile = profile_step(s, dev, profile_file_name(dev, devices, used_names));
                            nb::object golden_file = s.option("tgn_golden_profile");
                            if (truthy(golden_file)) compare_step(s, dev, profile, golden_file);
                        });
    if (!truthy(s.option("tgn_golden_profile"))) s.result("passed", "SKIP: 'tgn_golden_profile' not provided.");
}

// ---- stop_traffic ----------------------------------------------------------------------------------

TrafficStep stop_step(TrafficStep spec) {
    spec.pass_after_try = true;
    return spec;
}

const TrafficStep stop_connect_step = stop_step(connect_step);

const TrafficStep stop_protocols_step =
    stop_step({"Stop protocols on traffic generator device '{}'",
               nullptr,
               "stop_all_protocols",
               {{"wait_time", "tgn_stop_protocols_time"}},
               "Error while stoping all protocols on traffic generator device '{}'",
               "Successfully stopped all protocols on traffic generator device '{}'"});

const TrafficStep stop_traffic_step =
    stop_step({"Stop L2/L3 traffic on traffic generator device '{}'",
               nullptr,
               "stop_traffic",
               {{"wait_time", "tgn_stop_traffic_time"}},
               "Unable to stop L2/L3 traffic on traffic generator device '{}'",
               "Successfully stopped L2/L3 traffic on traffic generator device '{}'"});

const TrafficStep remove_configuration_step =
    stop_step({"Remove configuration on traffic generator device '{}'",
               nullptr,
               "remove_configuration",
               {{"wait_time", "tgn_remove_configuration_time"}},
               "Unable to remove configuration on traffic generator device '{}'",
               "Successfully removed configuration on traffic generator device '{}'"});

// stop_traffic(self, testbed, steps)
void stop_traffic(Args a) {
    Section s(a);
    // A generator missing from the mapping datafile must not keep the others sending traffic.
    each_traffic_device(
        s, "Stop protocols and traffic on traffic generator",
        [&](nb::handle dev, nb::handle) {
            traffic_step(s, dev, stop_connect_step);
            traffic_step(s, dev, stop_protocols_step);
            traffic_step(s, dev, stop_traffic_step);
            if (truthy(s.option("tgn_remove_configuration"))) traffic_step(s, dev, remove_configuration_step);
        },
        Unmapped::pass_over);
}

// ---- the Tcl variant: options on the device, operations on its connection ------------------------

// One step of initialize_traffic_tcl: the operation on the connection, passed inside the guarded
// region; QuarlTgnError ends the step through `failure_call` ("failed" or "passx").
struct TclStep {
    const char* title;
    const char* operation;
    const char* success;
    const char* failure;
    const char* failure_call = "failed";
    bool first_sample = false;
};

void tcl_step(const Section& s, nb::handle dev, nb::handle connection, const TclStep& spec,
              nb::handle title = nb::handle()) {
    nb::object name = dev.attr("name");
    nb::object heading = title ? nb::borrow(title) : positional(spec.title, name);
    with_block(s.steps.attr("start")(heading), [&](nb::handle step) {
        nb::object operation = connection.attr(spec.operation);
        nb::dict kwargs;
        if (spec.first_sample) kwargs["first_sample"] = true;
        Guarded call = call_guarded(operation, kwargs, s.tgn_error());
        if (call.failed()) {
            step.attr(spec.failure_call)(named(spec.failure, name),
                                         nb::arg("from_exception") = call.exception());
            return;
        }
        step.attr("passed")(positional(spec.success, name));
    });
}

void tcl_wait(const Section& s, const char* message, nb::handle seconds) {
    const Args& a = s.a;
    s.info(positional(message, seconds));
    GLOBAL("time").attr("sleep")(seconds);
}

const TclStep learn_streams_step = {
    "Learn traffic configuration on TGN '{}'", "learn_traffic_streams",
    "Successfully learnt traffic configuration on TGN {}",
    "Aborting subsection: Unable to learn traffic configuration on TGN '{d}'"};
const TclStep start_routing_step = {"Start routing engine on TGN '{}'", "start_routing",
                                    "Successfully started routing engine on TGN '{}'",
                                    "Aborting subsection: Unable to start routing engine on TGN '{d}'"};
const TclStep arp_nd_pim_step = {
    "Initialize TGN ARP, ND, PIM on TGN '{}'", "initialize_tgn_ArpNdPim",
    "Successfully initialized ARP, ND, PIM on TGN '{}'",
    "Warning - Unable to initialize ARP, ND, PIM on TGN {d} - continuing execution", "passx"};
const TclStep tcl_start_traffic_step = {"Start TGN traffic on TGN '{}'", "start_traffic",
                                        "Successfully started traffic on TGN '{}'",
                                        "Aborting subsection: Unable to start traffic on TGN '{d}'"};
const TclStep first_sample_step = {
    "Collecting first sample of traffic rates on TGN '{}'",
    "get_current_packet_rate",
    "Successfully collected first sample of traffic rates on TGN '{}'",
    "Aborting subsection: Unable to colled first sample of traffic rates on TGN '{d}'",
    "failed",
    true};
const TclStep reference_rates_step = {
    "Collect reference traffic rates on TGN '{}'", "get_reference_packet_rate",
    "Successfully collected reference traffic rates on TGN '{}'",
    "Aborting subsection: Unable to collect reference traffic rates on TGN '{d}'"};
const TclStep tcl_loss_step = {
    "Validate traffic loss (if any) is within expected tolerance: {num}% on TGN '{d}'", "check_traffic_loss",
    "Successfully validated traffic loss is within expected tolerance on TGN '{}'",
    "Aborting subsection: Unexpected traffic loss is observed on TGN '{d}'"};

// The connection step: connect (loading `configuration` when it is true) and take the connection that
// the device holds under `alias`.  Returns that connection, or a null object when the step did not
// reach it.
nb::object tcl_connect_step(const Section& s, nb::handle dev, nb::handle title, nb::handle via,
                            nb::handle alias, nb::handle configuration) {
    nb::object name = dev.attr("name");
    nb::object connection;
    with_block(s.steps.attr("start")(title), [&](nb::handle step) {
        nb::object connect = dev.attr("connect");
        nb::dict kwargs;
        kwargs["via"] = via;
        kwargs["alias"] = alias;
        if (truthy(configuration)) kwargs["config"] = configuration;
        Guarded connected = call_guarded(connect, kwargs, s.tgn_error());
        if (!connected.failed()) {
            connection = steal_checked(PyObject_GetAttr(dev.ptr(), alias.ptr()));
            step.attr("passed")(positional("Successfully connected to TGN {}", name));
            return;
        }
        step.attr("failed")(named("Aborting subsection: Unable to connect to TGN '{d}'", name),
                            nb::arg("from_exception") = connected.exception());
    });
    return connection;
}

// Whether copying the option `key` onto the device would replace something of the device itself: a
// method or property of its class (connect, execute), or an attribute of its own that is no traffic
// option (its name, type or connections).  Options are named "tgn_..."; one copied by an earlier run
// may be replaced.
bool replaces_device_attribute(nb::handle dev, nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;  // setattr refuses it with its own TypeError
    if (pyglue::has_attr(dev.type(), key)) return true;
    PyObject* own = PyObject_GenericGetDict(dev.ptr(), nullptr);
    if (!own) {
        // An object without an instance dict has no attributes of its own to lose.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_pending();
        PyErr_Clear();
        return false;
    }
    nb::object attributes = nb::steal(own);
    int found = PySequence_Contains(attributes.ptr(), key.ptr());
    if (found < 0) pyglue::throw_pending();
    return found == 1 && !truthy(nb::str(key).attr("startswith")("tgn_"));
}

// The checks and steps of one device; returns false when a section result ended the section.
bool tcl_device(const Section& s, nb::handle dev, nb::handle tgn_keys) {
    nb::object name = dev.attr("name");
    if (!s.has_option("mapping_data") || !s.mapped(dev)) {
        s.result("skipped", positional("TGN '{}' information not found in mapping datafile", name));
        return false;
    }
    nb::object entry = s.option("mapping_data")[nb::str("devices")][name];
    nb::object alias = entry[nb::str("context")];
    nb::object via = entry[nb::str("mapping")][alias];
    for (nb::handle key : tgn_keys) {
        if (!replaces_device_attribute(dev, key)) continue;
        s.result("errored", nb::str("tgn_keys option '{k}' names an attribute of traffic generator device '{d}'; "
                                 "copying it onto the device would replace the device's own")
                                .attr("format")(nb::arg("k") = key, nb::arg("d") = name));
        return false;
    }
    for (nb::handle item : tgn_keys.attr("items")()) {
        auto [key, value] = pyglue::unpack_pair(item);  // an item is any pair, not necessarily a tuple
        if (PyObject_SetAttr(dev.ptr(), key.ptr(), value.ptr()) < 0) pyglue::throw_pending();
    }

    nb::object configuration = nb::none();
    nb::object step_message;
    if (truthy(dev.attr("tgn_skip_configuration"))) {
        s.info_banner(
            named("User has elected to skip loading configuration on TGN '{d}'.\n"
                  "Continuing execution assuming that TGN '{d}' has been correctly\n"
                  "configured by user prior to launching Quarl.",
                  name));
        step_message = positional("Connect to TGN '{}'", name);
    } else {
        if (!s.has_option("config_data") || !truthy(s.option("config_data"))) {
            s.result("skipped", "Device configuration datafile not provided.");
            return false;
        }
        nb::object devices = s.option("config_data")[nb::str("devices")];
        int known = PySequence_Contains(devices.ptr(), name.ptr());
        if (known < 0) pyglue::throw_pending();
        if (!known) {
            s.result("skipped", positional("TGN '{}' information not found in configuration datafile", name));
            return false;
        }
        nb::object items = devices[name];
        if (nb::len(items) != 1) {
            s.result("failed",
                     positional("Multiple configuration files found for TGN '{}'. Only single configuration "
                                "file loading supported.",
                                name));
            return false;
        }
        configuration = items[*nb::iter(items)][nb::str("config")];
        step_message = positional("Connect to TGN '{}' and load configuration", name);
    }

    nb::object connection = tcl_connect_step(s, dev, step_message, via, alias, configuration);
    if (!connection) return false;  // the engine let the section go on after a failed connection
    tcl_step(s, dev, connection, learn_streams_step);
    tcl_step(s, dev, connection, start_routing_step);
    tcl_wait(s, "Waiting {} seconds after starting TGN routing engine.", dev.attr("tgn_routing_threshold"));

    tcl_step(s, dev, connection, arp_nd_pim_step);
    tcl_step(s, dev, connection, tcl_start_traffic_step);
    tcl_wait(s, "Waiting {} seconds after starting traffic for steady state to be reached",
             dev.attr("tgn_first_sample_threshold"));
    tcl_step(s, dev, connection, first_sample_step);
    tcl_step(s, dev, connection, reference_rates_step);
    nb::object loss_title =
        nb::str(tcl_loss_step.title)
            .attr("format")(nb::arg("num") = dev.attr("tgn_traffic_loss_tolerance_percentage"),
                            nb::arg("d") = name);
    tcl_step(s, dev, connection, tcl_loss_step, loss_title);
    return true;
}

// initialize_traffic_tcl(self, testbed, steps)
void initialize_traffic_tcl(Args a) {
    Section s(a);
    s.start("Starts the traffic");
    // Without the option table there is nothing to enable traffic with.
    if (!s.has_option("tgn_keys")) return s.result("skipped", "TGN arguments not configured.");
    nb::object tgn_keys = s.option("tgn_keys");
    if (!truthy(tgn_keys[nb::str("tgn_enable")]))
        return s.result("skipped", "Traffic not enabled; 'tgn_enable' is set to False");
    nb::object tgn_device = nb::none();
    for (nb::handle dev : s.tgn_devices()) {
        tgn_device = nb::borrow(dev);
        if (!tcl_device(s, dev, tgn_keys)) return;
    }
    if (!truthy(tgn_device))
        s.result("skipped", "No traffic generator devices has been found in the testbed.");
}

const char* const kTclUnmapped = "TGN {} information not found in mapping datafile";

// stop_traffic_tcl(self, testbed, steps)
void stop_traffic_tcl(Args a) {
    Section s(a);
    s.start("Stops the traffic");
    nb::object tgn_device = nb::none();
    // As in stop_traffic: a generator missing from the mapping datafile must not keep the others sending
    // traffic.
    nb::list passed_over;  // their names in quotes
    for (nb::handle dev : s.tgn_devices()) {
        tgn_device = nb::borrow(dev);
        nb::object name = dev.attr("name");
        if (!s.has_option("mapping_data") || !s.mapped(dev)) {
            nb::object quoted = positional("'{}'", name);
            pass_over(s, positional(kTclUnmapped, quoted), quoted, passed_over);
            continue;
        }
        if (!truthy(dev.attr("is_connected")()))
            return s.result("skipped", positional("TGN '{}' not connected.", name));
        nb::object alias = s.option("mapping_data")[nb::str("devices")][name][nb::str("context")];
        nb::object connection = steal_checked(PyObject_GetAttr(dev.ptr(), alias.ptr()));
        if (!truthy(s.option("tgn_keys")[nb::str("tgn_disable_traffic_post_execution")]))
            return s.result("skipped",
                            "User has elected *NOT* to stop traffic after Quarl execution completes.");
        s.info("Stopping traffic");
        Guarded stopped = call_guarded(connection.attr("stop_traffic"), nb::handle(), s.tgn_error());
        if (stopped.failed()) {
            s.self.attr("failed")("Unable to stop traffic after Quarl execution.",
                                  nb::arg("from_exception") = stopped.exception());
            return;
        }
    }
    if (nb::len(passed_over))
        s.result("skipped", positional(kTclUnmapped, nb::str(", ").attr("join")(passed_over)));
    if (!truthy(tgn_device))
        s.result("skipped", "No traffic generator devices has been found in the testbed.");
}

}  // namespace

pyglue::FunctionDef initialize_traffic_tcl_def() {
    return {"initialize_traffic_tcl", "(self, testbed, steps)", pyglue::adapt<initialize_traffic_tcl>};
}
pyglue::FunctionDef initialize_traffic_def() {
    return {"initialize_traffic", "(self, testbed, steps)", pyglue::adapt<initialize_traffic>,
            "Connect to traffic generator device, load configuration, start protocols and traffic"};
}
pyglue::FunctionDef profile_traffic_def() {
    return {"profile_traffic", "(self, testbed, steps)", pyglue::adapt<profile_traffic>,
            "Connect to traffic generator device, create traffic profile, compare to golden profile"};
}
pyglue::FunctionDef stop_traffic_tcl_def() {
    return {"stop_traffic_tcl", "(self, testbed, steps)", pyglue::adapt<stop_traffic_tcl>};
}
pyglue::FunctionDef stop_traffic_def() {
    return {"stop_traffic", "(self, testbed, steps)", pyglue::adapt<stop_traffic>};
}

}  // namespace benchwork
