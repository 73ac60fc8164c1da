// The connection and configuration sections: connect (with its per-device connection task),
// disconnect, configure with its inner functions (server lookup, file-transfer set-up, parallel
// configuration batches, verification under a timeout), and delete_plugin.  Every module global,
// the inner functions included, is read when a section runs, so a rebound name takes effect at the
// next call.
#include "benchwork.hpp"

#include <string_view>

namespace benchwork {
namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::contains;
using pyglue::equal;
using pyglue::fmt;
using pyglue::global;
using pyglue::join;
using pyglue::readable_attr;
using pyglue::try_except;
using pyglue::truthy;
using pyglue::unpack;
using pyglue::unpack_pair;

// The helpers below take the arguments of the section that calls them: the section itself is the
// first of every section's parameters.
constexpr size_t p_section = 0;

// Logging an error does not end the section or record a failure. Callers that need either must
// raise, or store the error, themselves.
void log_error(const Args& a, nb::handle text) { global(a, PYGLUE_ID("log")).attr("error")(text); }

// mapping.get(key, default)
nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    // Goes through the object's own `get`, so a dict or another object with that method will do.
    // For a dict the fallback stands in for an absent key alone: a key that is present with the
    // value None gives None, not the fallback.
    return mapping.attr("get")(key, fallback);
}

// Decides by the device's `type` alone. The loops below test it before they open or close a
// connection, prepare a file transfer, build jobs or delete a plugin, so a new loop over devices
// should make the same test at the same point.
bool is_excluded(const Args& a, nb::handle device) {
    return contains(global(a, PYGLUE_ID("EXCLUDED_DEVICE_TYPES")), device.attr("type"));
}

// This writes the log line and nothing more; the caller must still `continue` to leave the device
// out.
void log_not_supported(const Args& a, nb::handle device) {
    log_info(a, fmt("This subsection is not supported for TGN device '{}'", device.attr("name")));
}

// raise Exception(message) [from cause]; inside a handler the handled error becomes its context.
[[noreturn]] void raise_exception(nb::handle message, nb::handle cause = nb::handle()) {
    // With the default null cause the exception carries no explicit cause. Handlers that have
    // already logged the original error pass it here, so that its traceback stays attached to the
    // more general message.
    pyglue::raise(pyglue::make_exception(nb::handle(PyExc_Exception), message), cause);
}

// Builds a fresh list on each call, so a receiver that changes its list cannot alter the target of
// a later failure.
nb::list goto_cleanup() {
    nb::list next;
    next.append("common_cleanup");
    return next;
}

// For a mapping this gives its keys in a new list, so the mapping may change while the result is
// looped over. The keys must be comparable with one another: a mix of strings and integers raises
// TypeError.
nb::object sorted(const Args& a, nb::handle items) { return global(a, PYGLUE_ID("sorted"))(items); }

const char* const kSeeTestbedFiles =
    "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile";

// ---- connect ------------------------------------------------------------------------------------

// connection_task(dev): the closure's data is (self, testbed, summary_information, errored_message).
void connection_task(Args a) {
    // The enumerators are positions in the parameter text of the function's declaration, here
    // "(dev)" in kConnectionTask. A parameter added or moved in one place must be changed in the
    // other. The same holds for the enums of the sections below.
    enum { p_dev };
    constexpr size_t d_self = 0, d_testbed = 1, d_summary_information = 2, d_errored_message = 3;
    // The order of the closure's data is set by the make_tuple call in connect and must match the
    // d_ constants. The handles taken from the tuple own nothing; `data` keeps their objects alive
    // while the task runs.
    nb::tuple data = nb::borrow<nb::tuple>(a.data);
    nb::handle self = data[d_self], testbed = data[d_testbed];
    nb::handle summary_information = data[d_summary_information], errored_message = data[d_errored_message];
    nb::handle dev = a[p_dev];
    nb::object device = testbed.attr("devices")[dev];
    nb::object entry = self.attr("parent").attr("mapping_data")["devices"][dev];
    // A device given without settings (null in the datafile) connects with the defaults.
    if (entry.is_none()) entry = nb::dict();
    // An absent size is passed on as None rather than replaced by a number here, so connect_device
    // can tell "not given" from a chosen size.
    nb::object pool_size = get(entry, "pool_size", nb::none());
    nb::object netconf_pool_size = get(entry, "netconf_pool_size", nb::none());
    // The empty record is stored before the connection attempt and the same dict is then handed to
    // connect_device. A device whose attempt fails therefore still has an entry, and
    // report_devices tells the cases apart by the `connected` key. If one of the lookups above
    // raises, there is no record at all.
    nb::dict record;
    summary_information[device] = record;
    bool failed = false;
    // The error is recorded under the device's mapping name and not raised again, so the task ends
    // normally: a serial run goes on to the next device, and the pool sees no exception. The
    // traceback has to be fetched inside the handler, while the error is still the current one.
    try_except([&] { global(a, PYGLUE_ID("connect_device"))(device, pool_size, netconf_pool_size, record); },
               [&](nb::handle error) {
                   log_error(a, global(a, PYGLUE_ID("format_exc"))());
                   errored_message[dev] = error;
                   failed = true;
               });
    if (failed) return;

    nb::object name = device.attr("name");
    log_info(a, "");
    log_info(a, global(a, PYGLUE_ID("banner"))(
                    fmt("Identifying device '{d}' management interface", nb::arg("d") = name)));
    // Tries the connections in their own order and stops at the first one that yields a management
    // interface. Entries without an `ip` are passed over, as there is no address to search by.
    nb::object connections = device.attr("connections");
    for (nb::handle connection : connections) {
        nb::object description = connections[connection];
        if (!contains(description, "ip")) continue;
        // The `ip` value must be an object with an `exploded` attribute, as the ipaddress classes
        // have; a plain string would raise AttributeError. Such an error comes after the
        // connection succeeded and is not caught here, so it ends the task and is not put in
        // errored_message.
        device.attr("learn_management")(description["ip"].attr("exploded"));
        // Read after learn_management, because the attribute is expected to hold what that call
        // found. An empty value means this address gave nothing, and the next connection is tried.
        nb::object management = device.attr("management_interface");
        if (truthy(management)) {
            log_info(a, "");
            log_info(a, fmt("Device '{d}' management interface is '{m}'", nb::arg("d") = device.attr("name"),
                               nb::arg("m") = device.attr("management_interface")));
            return;
        }
    }
    // Reached when no connection led to an interface. That is reported as information and the
    // device still counts as connected.
    log_info(a, "");
    log_info(a, fmt("Device '{d}' does not have a management interface configured which could be found",
                       nb::arg("d") = device.attr("name")));
}

const pyglue::FunctionDef kConnectionTask{"connection_task", "(dev)", pyglue::adapt<connection_task>};

// One task per name on a pool with one worker per name; waits for them all.  Returns, for each name
// whose task ended with an error, that error (name -> exception, in the order of `names`): the pool
// keeps a task's error with its future, and a connect section must not lose it.
nb::dict run_on_pool(const Args& a, nb::handle task, nb::handle names) {
    // The futures are kept in the order of `names`, which is what lets the second loop pair them
    // by index. `names` is measured once and walked twice, so it must be a sized collection and
    // not an iterator, and it must not be empty.
    nb::list futures;
    nb::object pool = global(a, PYGLUE_ID("ThreadPoolExecutor"))(nb::arg("max_workers") = nb::len(names));
    pyglue::with_block(pool, [&](nb::handle executor) {
        for (nb::handle name : names) futures.append(executor.attr("submit")(task, name));
    });
    // The with block has waited for the workers by now, so exception() returns at once. With names
    // r1 and r2 where the task of r2 raised OSError, futures[0] gives None and is skipped,
    // futures[1] gives the error, and the result is {r2: OSError}.
    nb::dict errors;
    Py_ssize_t index = 0;
    for (nb::handle name : names) {
        nb::object error = futures[index++].attr("exception")();
        if (!error.is_none()) errors[name] = error;
    }
    return errors;
}

// The outcome of the connection tasks, for the summary.
struct Connections {
    nb::dict summary_information;  // device -> connection record (every device whose task reached it)
    nb::dict errored_message;      // name -> the error of connect_device, in the order of recording
    nb::dict task_errors;          // name -> an error that ended its task elsewhere (parallel mode)
};

// The rows of one connected device; false when its record says nothing of a connection.
bool connected_rows(nb::handle summary, nb::handle device, nb::handle record) {
    // A missing `connected` key and an empty list differ: the first returns false and leads to a
    // failure row or an exception, the second returns true and adds no rows.
    if (!contains(record, "connected")) return false;
    for (nb::handle connection : record["connected"]) {
        // Each entry must unpack into exactly three values: alias, connection and pool. For
        // ('cli', 'ssh', None) the row reads "Connected with alias 'cli' using connection 'ssh'";
        // with 3 as the last value, " with '3' connection pool" is added.
        nb::tuple parts = unpack(connection, 3);
        nb::object information = fmt("Connected with alias '{a}' using connection '{v}'",
                                        nb::arg("a") = parts[0], nb::arg("v") = parts[1]);
        // Compared with None rather than tested for truth, so a pool value of 0 would still be
        // shown.
        if (!parts[2].is_none())
            information = information + fmt(" with '{p}' connection pool", nb::arg("p") = parts[2]);
        summary.attr("summarize_section")(nb::arg("message") = information, nb::arg("device") = device.attr("name"));
    }
    return true;
}

void error_row(nb::handle summary, nb::handle device, nb::handle message) {
    summary.attr("summarize_section")(nb::arg("message") = message, nb::arg("level") = "error",
                                      nb::arg("device") = device.attr("name"));
}

// Each mapped device's rows, in sorted order of the names: what happened to that device.  A record
// without `connected` after a task that raised nothing ends a successful run with an Exception; after a
// failure it is one more error row, so the run still goes to the cleanup.
void report_devices(const Args& a, nb::handle summary, nb::handle testbed, nb::handle devices,
                    const Connections& done) {
    // Worked out once for the whole run, not per device: a failure of one device changes how a
    // missing connection of another is reported further down.
    bool any_failure = nb::len(done.errored_message) || nb::len(done.task_errors);
    for (nb::handle dev : sorted(a, devices)) {
        nb::object device = testbed.attr("devices")[dev];
        // This case has to come first. A device that failed in connect_device also has a record in
        // summary_information, so the later tests would take it for one that was reached.
        if (contains(done.errored_message, dev)) {
            error_row(summary, device, fmt("Failed to establish connection, {e}. Scroll up for tracebacks.",
                                              nb::arg("e") = done.errored_message[dev]));
            continue;
        }
        // The two lookups use different keys: summary_information is keyed by the device object,
        // the error dicts by the mapping name. Evaluating `connected` also writes the device's
        // connection rows, so it must run exactly once and before the error row that may follow.
        bool reached = contains(done.summary_information, device);
        bool connected = reached && connected_rows(summary, device, done.summary_information[device]);
        // A task error can follow a successful connection, for example when the search for the
        // management interface raises. The device then has its connection rows first and this
        // error row after them, and the text says which of the two cases it was.
        if (contains(done.task_errors, dev)) {
            const char* text = connected ? "Error after establishing connection, {e}. Scroll up for tracebacks."
                                         : "Failed to establish connection, {e}. Scroll up for tracebacks.";
            error_row(summary, device, fmt(text, nb::arg("e") = done.task_errors[dev]));
            continue;
        }
        // No record and no error means that no task was started for the device: connect leaves
        // excluded types out, while this loop walks the whole mapping.
        if (!reached) {
            summary.attr("summarize_section")(
                nb::arg("message") = "Connection to this device has not been established - This is expected",
                nb::arg("device") = device.attr("name"));
            continue;
        }
        if (connected) continue;
        nb::object message = fmt("Connection to '{d}' is not successfull", nb::arg("d") = dev);
        // The exception leaves connect at this point, before its summary is printed. With
        // any_failure set the loop carries on instead, so the remaining devices get their rows and
        // end_after_failure decides how the section ends.
        if (!any_failure) raise_exception(message);
        error_row(summary, device, message);
    }
}

// After the summary: the first recorded connection failure ends the section errored and sends the run
// to the cleanup; otherwise an error that ended a task in parallel mode ends the section as it would
// have in serial mode.
void end_after_failure(const Args& a, const Connections& done) {
    // A dict keeps insertion order, so the first item is the failure recorded earliest. In
    // parallel mode that depends on which task failed first, not on the order of the names.
    if (nb::len(done.errored_message)) {
        nb::object first = nb::iter(done.errored_message.attr("items")()).attr("__next__")();
        nb::object message = fmt("Failed to establish connection to {dev}. Please check summary table for "
                                 "details",
                                 nb::arg("dev") = first[0]);
        a[p_section].attr("errored")(message, nb::arg("goto") = goto_cleanup());
    }
    // The original exception object is made the pending Python error and then thrown, so the
    // section ends with the error's own type and traceback. The dict follows the order of the
    // names, so with several errors the one of the earliest mapped device is chosen.
    if (nb::len(done.task_errors)) {
        pyglue::restore_error(nb::iter(done.task_errors.attr("values")()).attr("__next__")());
        pyglue::throw_pending();
    }
}

// connect(self, testbed, steps, parallel=True)
void connect(Args a) {
    enum { p_self, p_testbed, p_steps, p_parallel };
    nb::handle self = a[p_self], testbed = a[p_testbed];
    nb::object script = self.attr("parent");
    nb::object devices = script.attr("mapping_data")["devices"];
    nb::list devs, devs_as_provided, dev_names;
    for (nb::handle dev : devices) {
        nb::object device = testbed.attr("devices")[dev];
        if (is_excluded(a, device)) {
            log_not_supported(a, device);
            continue;
        }
        devs.append(device);
        // The task is given the mapping's key, because it looks the device up by that key in both
        // the testbed and the mapping data. The device's own `name` goes into messages and need
        // not be the same text.
        devs_as_provided.append(dev);
        dev_names.append(device.attr("name"));
    }
    log_info(a, fmt("Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': {devs}",
                       nb::arg("devs") = join(", ", dev_names)));
    log_info(a, fmt("For more information visit Quarl connection section documentation: "
                       "{url}/harness/user/gettingstarted.html#set-up\n",
                       nb::arg("url") = script.attr("url")));

    // The closure below holds references to the first two dicts of this object, not copies. What
    // the tasks write is therefore visible here and to report_devices, which needs `done` to be
    // made before the closure.
    Connections done;
    nb::object task = pyglue::make_closure(
        kConnectionTask, a.function, nb::make_tuple(self, testbed, done.summary_information, done.errored_message));
    // The modes differ when a task raises something that connection_task does not catch. In
    // parallel the other tasks still finish and the error is collected; in the serial loop it
    // leaves connect at once, so later devices are not tried and no summary is printed.
    if (truthy(a[p_parallel])) {
        // A pool needs at least one worker; with no device to connect there is nothing to run.
        if (nb::len(devs_as_provided)) done.task_errors = run_on_pool(a, task, devs_as_provided);
        // The pool reports nothing by itself when a task raises, so each collected error is logged
        // here with its exception. The summary rows refer the reader to these tracebacks.
        for (nb::handle item : done.task_errors.attr("items")())
            pyglue::log_exception(global(a, PYGLUE_ID("log")),
                                  fmt("Connection task of device '{d}' ended with an error", nb::arg("d") = item[0]),
                                  item[1]);
    } else {
        for (nb::handle dev : devs_as_provided) task(dev);
    }
    log_info(a, "\n");

    // The table is filled and printed before end_after_failure, which may leave the function. The
    // failure message sends the reader to this table, so the order must stay.
    nb::object summary = new_summary(a, "Connection Summary");
    report_devices(a, summary, testbed, devices, done);
    summary.attr("print")();
    log_info(a, kSeeTestbedFiles);
    end_after_failure(a, done);
}

// ---- disconnect -----------------------------------------------------------------------------------

const char* const kAllowedMapping[] = {"cli", "yang", "rest", "xml", "web", "restconf", "netconf", "gnmi"};

// Closes the device's mapped connections, recording the connection types closed in `closed`.
void close_mapped_connections(nb::handle device, nb::handle closed) {
    // Walks the fixed list of types, not the mapping, so the closing order is the same for each
    // device and other keys are left alone. With {'cli': 'a', 'other': 'b'} the alias 'a' is
    // closed, 'cli' is recorded and 'other' is ignored.
    nb::object mapping = device.attr("mapping");
    for (const char* kind : kAllowedMapping) {
        if (!contains(mapping, kind)) continue;
        nb::object alias = mapping[kind];
        bool done;
        {
            nb::object method = device.attr("disconnect");
            nb::dict kwargs;
            kwargs["alias"] = alias;
            done = pyglue::drop_result(PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr()));
        }
        // A ValueError is taken to mean that the alias is unknown to the testbed and gets a
        // message naming the mapping key, with the original as its cause. Other errors pass on
        // unchanged. Either way the exception leaves disconnect, so later devices are not handled.
        if (!done) {
            pyglue::HandledError handled;
            if (!handled.matches(PyExc_ValueError)) handled.reraise();
            nb::object message = fmt("'{m}' was provided in the mapping_datafile but does not exists in the testbed file",
                                        nb::arg("m") = kind);
            pyglue::raise(pyglue::make_exception(nb::handle(PyExc_ValueError), message), handled.value());
        }
        // Recorded after the call succeeded, so the summary lists a type only when its disconnect
        // call returned without an error.
        closed.attr("append")(kind);
    }
}

// disconnect(self, testbed, steps)
void disconnect(Args a) {
    enum { p_self, p_testbed, p_steps };
    nb::handle self = a[p_self], testbed = a[p_testbed];
    nb::object devices = self.attr("parent").attr("mapping_data")["devices"];
    nb::dict summary_information;
    for (nb::handle dev : sorted(a, devices)) {
        nb::object device = testbed.attr("devices")[dev];
        // The entry is stored before the test for excluded types. An excluded device thus has an
        // empty list, which the summary shows as a disconnection that was not executed.
        nb::dict entry;
        entry["alias"] = nb::list();
        summary_information[device] = entry;
        nb::object context = readable_attr(device, "context");
        if (context.is_valid()) device.attr("context") = context;
        if (is_excluded(a, device)) {
            log_not_supported(a, device);
            continue;
        }
        // The list is passed by reference and filled in place; the summary loop below reads the
        // same object through summary_information.
        close_mapped_connections(device, entry["alias"]);
    }

    nb::object summary = new_summary(a, "Disconnection Summary");
    for (nb::handle dev : sorted(a, devices)) {
        nb::object device = testbed.attr("devices")[dev];
        nb::object name = device.attr("name");
        nb::object closed;
        if (contains(summary_information, device)) {
            nb::object entry = summary_information[device];
            if (contains(entry, "alias")) closed = entry["alias"];
        }
        // No record, no `alias` key and an empty list are treated alike: nothing was closed for
        // this device, and that is not an error.
        if (!closed.is_valid() || !truthy(closed)) {
            summary.attr("summarize_section")(
                nb::arg("message") = "Disconnection to this device has not been executed - This is expected",
                nb::arg("device") = name);
            continue;
        }
        for (nb::handle kind : closed)
            summary.attr("summarize_section")(nb::arg("message") = fmt("Disconnected with alias '{a}'", nb::arg("a") = kind),
                                              nb::arg("device") = name);
    }
    summary.attr("print")();
    log_info(a, kSeeTestbedFiles);
}

// ---- _configure_find_protocol -----------------------------------------------------------------------

const char* const kMissingAddressHelp =
    "A file transfer protocol '{p}' has been provided, but no server info found in the testbed yaml "
    "datafile.Example;\nservers:\n    {p}:\n        server: 'server_name'\n        address: 'server address'\n"
    "        username: 'username accessing the server'\n        password: 'password when accessinhg the server'\n"
    "        path: 'default path on the server'";

// The table is printed before the section is marked as errored, so the reason is already in the
// log if that call leaves the function.
void report_missing_server(const Args& a, nb::handle summary, nb::handle message, nb::handle result) {
    summary.attr("summarize_section")(nb::arg("message") = message, nb::arg("level") = "error");
    summary.attr("print")();
    log_info(a, "\n");
    a[p_section].attr("errored")(result);
}

// The server entry's address, or a null object when it has none: an address that cannot be read, or
// is empty or None, names no server to copy from (it would make sources such as "tftp://None/...").
nb::object server_address(nb::handle entry) {
    nb::object address = readable_attr(entry, "address");
    if (!address.is_valid() || !truthy(address)) return nb::object();
    return address;
}

// _configure_find_protocol(self, protocol, testbed, summary)
nb::object configure_find_protocol(Args a) {
    enum { p_self, p_protocol, p_testbed, p_summary };
    nb::handle protocol_in = a[p_protocol], testbed = a[p_testbed], summary = a[p_summary];
    nb::object address = nb::none();
    nb::object protocol = nb::borrow(protocol_in);
    // A protocol that was asked for must have a server entry with an address, and its absence is
    // an error. Without a request the code below searches for a usable server, and finding none is
    // a normal result.
    if (truthy(protocol)) {
        nb::object servers = testbed.attr("servers");
        if (!contains(servers, protocol)) {
            report_missing_server(
                a, summary, fmt("'{p}' protocol server is missing from the testbed file", nb::arg("p") = protocol),
                fmt("\n'{p}' protocol server must be provided in the testbed file", nb::arg("p") = protocol));
            return nb::make_tuple(address, protocol);
        }
        // The result can be a null object, which must not be put into the returned tuple; that is
        // why the error path builds its tuple with None instead of `address`.
        address = server_address(servers[protocol]);
        if (!address.is_valid()) {
            report_missing_server(
                a, summary,
                fmt("'{p}' protocol server is missing the address in the testbed yaml file", nb::arg("p") = protocol),
                fmt(kMissingAddressHelp, nb::arg("p") = protocol));
            return nb::make_tuple(nb::none(), protocol);
        }
        return nb::make_tuple(address, protocol);
    }
    // Here a testbed without a `servers` attribute is acceptable, so the attribute is read
    // tolerantly. The branch for a requested protocol reads it directly, and there a missing
    // attribute raises.
    nb::object servers = readable_attr(testbed, "servers");
    if (!servers.is_valid() || !truthy(servers)) return nb::make_tuple(address, protocol);
    nb::object supported = global(a, PYGLUE_ID("VALID_FILE_TRANSFER_PROTOCOL"));
    // The first usable server in sorted order wins. If the constant lists scp and tftp, and the
    // testbed has scp without an address and tftp with one, scp is passed over and the result is
    // the address of tftp with 'tftp' as the protocol.
    for (nb::handle item : sorted(a, servers)) {
        if (!contains(supported, item)) continue;
        nb::object found = server_address(servers[item]);
        if (!found.is_valid()) continue;
        return nb::make_tuple(found, item);
    }
    // Returns None with the falsy protocol as it came in. configure looks at the protocol, not the
    // address, to learn that there is no server.
    return nb::make_tuple(address, protocol);
}

// ---- commands built from values ---------------------------------------------------------------------

// Whether the text of `value` (str() of it) is one line with no control character: no line break of any kind
// (those of str.splitlines too), no C0 or C1 control character, no DEL.  A device reads a command up to its
// line end, so a line break in a value put into a command would send what follows as a command of its own.
// The datafile loaders refuse such values first; this is the last check of the command itself.
bool one_line(nb::handle value) {
    // `text` owns the string, and `raw` and `data` point into it, so it must stay alive through
    // the loop. The empty text passes, as it has no character to refuse.
    nb::object text = pyglue::str_of(value);
    PyObject* raw = text.ptr();
    int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(raw); i < n; ++i) {
        // Reads whole code points whatever width the string is stored in, so 0x2028 is compared as
        // one character. A line feed (0x0a) and next line (0x85) are refused; a no-break space
        // (0xa0) and an accented letter such as 0xe9 pass.
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) return false;
    }
    return true;
}

// ---- set_filetransfer_argument ----------------------------------------------------------------------

const char* const kServerSettings[] = {"path", "username", "password"};

// set_filetransfer_argument(self, testbed, address, protocol)
void set_filetransfer_argument(Args a) {
    enum { p_self, p_testbed, p_address, p_protocol };
    nb::handle self = a[p_self], testbed = a[p_testbed], address = a[p_address], protocol = a[p_protocol];
    nb::object script = self.attr("parent");
    for (nb::handle dev : sorted(a, script.attr("mapping_data")["devices"])) {
        nb::object device = testbed.attr("devices")[dev];
        if (is_excluded(a, device)) {
            log_not_supported(a, device);
            continue;
        }
        // Replaces the device's `filetransfer` on each run of this function. It happens before the
        // plugin steps, so a device without a plugin, or with a refused one, still has its file
        // transfer set up.
        device.attr("filetransfer") = global(a, PYGLUE_ID("FileUtils")).attr("from_device")(device);
        // A dictionary that holds the server's password: shown with it masked, as the testbed's credentials are.
        nb::object attributes = nb::module_::import_("kavex.topology.credentials").attr("Credential")();
        device.attr("filetransfer_attributes") = attributes;
        attributes["server_address"] = address;
        attributes["protocol"] = protocol;
        // A setting missing from the server entry is stored as None, so a later lookup such as the
        // `username` in copy_job finds the key.
        for (const char* key : kServerSettings)
            attributes[key] = get(testbed.attr("servers")[protocol], key, nb::none());

        nb::object debug_plugin = script.attr("debug_plugin");
        if (!truthy(debug_plugin)) continue;
        // The path is looked up on the host that runs the script. One of two conditions is enough
        // to go on: the file exists there, or the device's `custom` data has a `debug_plugin`
        // entry. If neither holds, the device is left out of the plugin copy.
        bool local_file = truthy(global(a, PYGLUE_ID("os")).attr("path").attr("isfile")(debug_plugin));
        if (!local_file && !contains(device.attr("custom"), "debug_plugin")) continue;
        if (!one_line(debug_plugin)) {  // its copy would send a second command; delete_plugin refuses it too
            log_info(a, fmt("Not copying the debug plugin to device '{d}': {p!r} holds a line break or a control "
                            "character",
                            nb::arg("d") = device.attr("name"), nb::arg("p") = debug_plugin));
            continue;
        }
        nb::dict packages;
        packages["sdk"] = global(a, PYGLUE_ID("sdk"));
        nb::object lookup = global(a, PYGLUE_ID("Lookup")).attr("from_device")(device, nb::arg("packages") = packages);
        nb::object ha = lookup.attr("sdk").attr("libs").attr("abstracted_libs").attr("ha").attr("HA")(
            nb::arg("device") = device, nb::arg("filetransfer") = device.attr("filetransfer"));
        // The result is stored on the device, separate from the script's own `debug_plugin`.
        // plugin_to_delete reads this attribute later as the name to delete, so the value must
        // name the file on the device.
        device.attr("debug_plugin") = ha.attr("get_debug_plugin")(script.attr("debug_plugin"));
    }
}

// ---- verify_configuration -----------------------------------------------------------------------

const char* const kVerifyKeys[] = {"method", "max_time", "interval"};

// module_path, name = method.rsplit('.', 1)
std::pair<nb::object, nb::object> split_method(nb::handle method) {
    // Splits at the last dot: 'pkg.checks.is_up' gives 'pkg.checks' and 'is_up'. A name without a
    // dot gives a single part, so the unpacking fails, and verify_configuration turns that into
    // its "not a valid one" message.
    return unpack_pair(method.attr("rsplit")(".", 1));
}

// verify_configuration(device, args)
void verify_configuration(Args a) {
    enum { p_device, p_args };
    nb::handle device = a[p_device], args = a[p_args];
    // Empty arguments mean that no verification was asked for. Otherwise the three keys must be
    // present and truthy, so a `max_time` or `interval` of 0 is refused like a missing one.
    if (!truthy(args)) return;
    for (const char* key : kVerifyKeys)
        if (!contains(args, key) || !truthy(args[key]))
            raise_exception(fmt("timeout has been provided but '{v}' is missing", nb::arg("v") = key));

    nb::object method_path = args["method"];
    std::pair<nb::object, nb::object> parts;
    // The handler ends by raising, so after this block `parts` holds two valid objects; the same
    // reasoning applies to `method` after the next block.
    try_except([&] { parts = split_method(method_path); },
               [&](nb::handle error) {
                   raise_exception(fmt("Method name '{m}' is not a valid one\n{e}", nb::arg("m") = method_path,
                                          nb::arg("e") = error));
               });
    nb::object method;
    try_except(
        [&] {
            // Import and attribute lookup share one handler, so a missing module and a missing
            // function give the same message, with the underlying error text showing which it was.
            nb::object module = global(a, PYGLUE_ID("importlib")).attr("import_module")(parts.first);
            method = nb::steal(pyglue::check(PyObject_GetAttr(module.ptr(), parts.second.ptr())));
        },
        [&](nb::handle error) {
            raise_exception(fmt("Could not find '{m}' - It could not be loaded\n{e}", nb::arg("m") = method_path,
                                   nb::arg("e") = error));
        });

    nb::object max_time = args["max_time"], interval = args["interval"];
    // Without `parameters` the method is called with the device alone. The next line sets the
    // `device` key, replacing an entry of that name from the datafile.
    nb::object parameters = contains(args, "parameters") ? nb::object(args["parameters"]) : nb::object(nb::dict());
    parameters["device"] = device;
    log_info(a, fmt("{method} has been provided to verify the configuration", nb::arg("method") = method_path));

    nb::object timeout = global(a, PYGLUE_ID("Timeout"))(nb::arg("max_time") = max_time, nb::arg("interval") = interval);
    // One attempt per round. A truthy result returns at once; a falsy result or an exception leads
    // to the sleep and another round, until iterate() gives a falsy value and the function raises.
    while (truthy(timeout.attr("iterate")())) {
        bool verified = false;
        try_except(
            [&] {
                // The keyword arguments are merged into a new dict for each attempt, so the call
                // is not handed the `parameters` dict itself.
                nb::dict kwargs;
                if (PyDict_Merge(kwargs.ptr(), parameters.ptr(), 1) < 0) pyglue::throw_pending();
                nb::object result = pyglue::steal_checked(PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr()));
                // Success is judged by truth: a method that returns None counts as not yet
                // verified and is tried again, even though it raised nothing.
                verified = truthy(result);
            },
            [&](nb::handle error) {
                // The error is logged and swallowed, which is what keeps the loop going; a device
                // may still be settling after its new configuration.
                log_error(a, fmt("{method} has raised an exception - Trying again\n{e}", nb::arg("method") = method_path,
                                    nb::arg("e") = error));
            });
        if (verified) return;
        timeout.attr("sleep")();
    }
    raise_exception(fmt("{method} failed to verify the configuration", nb::arg("method") = method_path));
}

// ---- pcall_configure --------------------------------------------------------------------------------

// The job's keyword arguments for its copy function: everything but sleep, verify and type.
nb::dict copy_arguments(nb::handle job) {
    // What remains is passed as keyword arguments to the copy function. A job from copy_job keeps
    // device, source, destination, invalid, config_file and, if set, vrf. A new job key meant for
    // this code alone must be added to the excluded names, or it will reach the copy function too.
    nb::dict arguments;
    for (nb::handle item : job.attr("items")()) {
        nb::object key = item[0];
        if (equal(key, "sleep") || equal(key, "verify") || equal(key, "type")) continue;
        arguments[key] = item[1];
    }
    return arguments;
}

// Reports failure by raising, not through the section: the arguments here belong to
// pcall_configure, whose first parameter is functions_list. configure catches the exception and
// marks its section as failed.
void apply_template_job(const Args& a, nb::handle job) {
    try_except([&] { job["device"].attr("configure")(job["rendered"]); },
               [&](nb::handle error) {
                   log_error(a, nb::str(error));
                   raise_exception(nb::str("Issue while applying the jinja2 configuration on the devices."), error);
               });
}

// Copies the batch's files in parallel, then waits the longest `sleep` of the batch.
void copy_batch(const Args& a, nb::handle functions_list, nb::handle batch, nb::handle copies) {
    try_except(
        [&] {
            log_info(a, global(a, PYGLUE_ID("banner"))("Applying configurations using asynchronous approach"));
            for (nb::handle copy : copies)
                log_info(a, fmt("Applying '{p}' on '{d}'", nb::arg("p") = copy["source"], nb::arg("d") = copy["device"]));
            // Returns after the batch's copies have been handed to the module's `pcall`, with each
            // dict in `copies` serving as the keyword arguments of one call.
            global(a, PYGLUE_ID("pcall"))(functions_list, nb::arg("ikwargs") = copies);
            // Looks at the whole batch, so the `sleep` of a template job in the same batch counts
            // as well. Values of 0, 30 and 10 give one wait of 30 seconds, not 40; a longest value
            // of 0 skips the wait.
            nb::list sleeps;
            for (nb::handle entry : batch)
                if (!entry.is_none() && truthy(entry) && contains(entry, "sleep")) sleeps.append(entry["sleep"]);
            nb::object wait = global(a, PYGLUE_ID("max"))(sleeps);
            if (truthy(wait)) {
                log_info(a, fmt("Sleeping for the '{s}' seconds , the longest provided in the config datafile per "
                                   "configuration file",
                                   nb::arg("s") = wait));
                global(a, PYGLUE_ID("time")).attr("sleep")(wait);
            }
        },
        [&](nb::handle error) {
            log_error(a, nb::str(error));
            raise_exception(nb::str("Issue while applying the configuration on the devices."), error);
        });
}

// Relies on each device having at least one job, because it takes the device object from jobs[0];
// configure stores a device in the dict only when its job list is not empty. The first device that
// does not answer ends the check with an exception.
void check_alive(const Args& a, nb::handle device_dict) {
    for (nb::handle jobs : device_dict.attr("values")()) {
        nb::object device = jobs[0]["device"];
        try_except(
            [&] {
                log_info(a, fmt("Sending empty command on device '{d}'", nb::arg("d") = device.attr("name")));
                device.attr("execute")("");
            },
            [&](nb::handle error) {
                log_error(a, nb::str(error));
                raise_exception(fmt("{d} is not responding after applying configuration", nb::arg("d") = device.attr("name")),
                                error);
            });
    }
}

// pcall_configure(functions_list, device_dict)
void pcall_configure(Args a) {
    enum { p_functions_list, p_device_dict };
    nb::handle functions_list = a[p_functions_list], device_dict = a[p_device_dict];
    nb::list verifications;
    // The job lists become the positional arguments of zip_longest, so batch n holds the nth job
    // of each device. With r1 having jobs a and b, and r2 having c, the batches are (a, c) and (b,
    // None): a device's jobs keep their order while different devices can work side by side.
    nb::object job_lists = pyglue::steal_checked(PySequence_Tuple(device_dict.attr("values")().ptr()));
    nb::object batches = pyglue::steal_checked(PyObject_Call(global(a, PYGLUE_ID("zip_longest")).ptr(), job_lists.ptr(), nullptr));
    for (nb::handle batch : batches) {
        nb::list copies;
        for (nb::handle entry : batch) {
            // None is the padding that zip_longest adds for a device whose jobs have run out.
            if (entry.is_none()) continue;
            // Template jobs are applied here one after another, before the copies of the same
            // batch start. File jobs are gathered and run together by copy_batch once the whole
            // batch has been looked at.
            if (equal(get(entry, "type", nb::none()), "jinja"))
                apply_template_job(a, entry);
            else if (truthy(entry))
                copies.append(copy_arguments(entry));
            // Verifications are collected over all batches and run after the last one, so each
            // device is checked in its final state and not between two of its jobs. The dict keys
            // are the parameter names of verify_configuration.
            nb::object verify = get(entry, "verify", nb::none());
            if (truthy(verify)) {
                nb::dict verification;
                verification["device"] = entry["device"];
                verification["args"] = verify;
                verifications.append(verification);
            }
        }
        if (!nb::len(copies)) continue;
        copy_batch(a, functions_list, batch, copies);
    }
    if (nb::len(verifications))
        global(a, PYGLUE_ID("pcall"))(global(a, PYGLUE_ID("verify_configuration")), nb::arg("ikwargs") = verifications);
    log_info(a, global(a, PYGLUE_ID("banner"))("Checking devices are still alive after applying configuration"));
    check_alive(a, device_dict);
}

// ---- configure ----------------------------------------------------------------------------------

// The section ends as skipped: there is nothing to configure.
void skip_no_configuration(const Args& a, nb::handle summary) {
    summary.attr("summarize_section")(nb::arg("message") = "No configuration to apply on any device",
                                      nb::arg("level") = "warning");
    summary.attr("print")();
    log_info(a, "\n");
    a[p_section].attr("skipped")("No configuration to be applied on any device");
}

// Whether the datafile holds items to configure, for a testbed without a file-transfer server.  Ends
// the section when it holds file items, which need one, or no items at all.
void check_without_server(const Args& a, nb::handle config_data, nb::handle summary) {
    nb::object sift = global(a, PYGLUE_ID("Sift"))(config_data);
    // The truth test comes first, so that a missing datafile, given as None, is not searched for a
    // key.
    bool has_devices = truthy(config_data) && contains(config_data, "devices");
    // File items are tested before templates: a datafile that holds both still needs a server and
    // ends as errored. One with templates alone continues, since a rendered template is sent over
    // the device's connection and needs no file server.
    if (has_devices && truthy(sift.attr("contains")("config"))) {
        summary.attr("summarize_section")(
            nb::arg("message") = "Can't proceed with configuration, Server info is missing from the testbed yaml file",
            nb::arg("level") = "error");
        summary.attr("print")();
        log_info(a, "\n");
        nb::object protocols = global(a, PYGLUE_ID("VALID_FILE_TRANSFER_PROTOCOL"));
        a[p_section].attr("errored")(fmt("To copy the configuration to the devices, a server must be "
                                         "provided in the testbed datafile. Supported types: {ps}",
                                         nb::arg("ps") = join(", ", protocols)));
        return;
    }
    if (has_devices && truthy(sift.attr("contains")("jinja2_config"))) return;
    skip_no_configuration(a, summary);
}

// The pair returned by _configure_find_protocol. A falsy protocol stands for "no server"; template
// jobs use neither field, while copy_job builds its source from them.
struct Server {
    nb::object address, protocol;
};

// The whole text of a configuration template, read as UTF-8: a file that is not UTF-8 text raises
// ValueError naming it and the place, for the section's failure to say which template it is.
nb::object read_template(const Args& a, nb::handle path) {
    // The encoding is named explicitly so that the result does not depend on the locale of the
    // host.
    nb::object stream = global(a, PYGLUE_ID("open"))(path, nb::arg("encoding") = "utf-8");
    return pyglue::closing(stream, [&] {
        return try_except([&] { return nb::object(stream.attr("read")()); },
                          [&](pyglue::HandledError& handled) -> nb::object {
                              // Decoding errors alone are reworded; a read error goes on
                              // unchanged. Both end up in the handler of template_job, which puts
                              // the error's text into the section's failure, so the path has to be
                              // in the message.
                              if (!handled.matches(PyExc_UnicodeDecodeError)) handled.reraise();
                              nb::object place =
                                  nb::module_::import_("connix.mock").attr("undecodable")(handled.value());
                              nb::object message = fmt("configuration template '{}' is not UTF-8 text: {}", path, place);
                              pyglue::raise(pyglue::make_exception(nb::handle(PyExc_ValueError), message),
                                            handled.value());
                          });
    });
}

nb::object template_job(const Args& a, nb::handle device, nb::handle item, nb::handle summary) {
    nb::object rendered;
    try_except(
        [&] {
            // Reading, parsing and rendering share one handler, so a missing file and a template
            // error are reported in the same way. An item without `jinja2_arguments` is rendered
            // with an empty dict.
            nb::object template_ = global(a, PYGLUE_ID("Template"))(read_template(a, item["jinja2_config"]));
            rendered = template_.attr("render")(get(item, "jinja2_arguments", nb::dict()));
        },
        [&](nb::handle error) {
            summary.attr("summarize_section")(nb::arg("message") = "Provided Jinja2 file is not valid",
                                              nb::arg("level") = "error", nb::arg("end") = false);
            summary.attr("print")();
            log_info(a, "\n");
            a[p_section].attr("failed")(nb::str(error), nb::arg("goto") = goto_cleanup());
        });
    // Reached with a null object when rendering failed and the call to `failed` returned. The job
    // dict needs a real Python object, hence None.
    if (!rendered.is_valid()) rendered = nb::none();
    nb::dict job;
    job["device"] = device;
    job["sleep"] = get(item, "sleep", nb::int_(0));
    job["rendered"] = rendered;
    // This value is what makes pcall_configure send the job through the device's `configure`. Jobs
    // from copy_job have no `type` key and are copied instead.
    job["type"] = "jinja";
    job["config_file"] = get(item, "jinja2_config", nb::none());
    job["verify"] = get(item, "verify", nb::none());
    return job;
}

nb::object copy_job(nb::handle device, nb::handle item, const Server& server) {
    nb::object config_file = item["config"];
    nb::object source, destination;
    if (equal(device.attr("os"), "zephra")) {
        source = fmt("{username}@{address}:/{config_file}",
                        nb::arg("username") = device.attr("filetransfer_attributes")["username"],
                        nb::arg("address") = server.address, nb::arg("config_file") = config_file);
        destination = nb::str("");
    } else {
        source = fmt("{e}://{address}/{config_file}", nb::arg("e") = server.protocol,
                        nb::arg("address") = server.address, nb::arg("config_file") = config_file);
        destination = nb::str("running-config");
    }
    nb::dict job;
    job["device"] = device;
    job["source"] = source;
    job["destination"] = destination;
    job["invalid"] = contains(item, "invalid") ? nb::object(item["invalid"]) : nb::object(nb::list());
    job["sleep"] = get(item, "sleep", nb::int_(0));
    job["config_file"] = item["config"];
    job["verify"] = get(item, "verify", nb::none());
    return job;
}

// Fails the section when the copy command of `job` (the item `key` of `device`) would hold a line break or
// a control character, in its source or its vrf, before any job is applied, as an item of another type does.
void refuse_unsafe_copy(nb::handle self, nb::handle device, nb::handle key, nb::handle job) {
    // A part that is absent or empty is passed over, so a template job, which has no `source`, is
    // checked for its vrf alone. A file given as 'r1.cfg\nreload' is caught through the source
    // built from it. The message shows the value as its repr, so the line break appears as an
    // escape and does not split the log line.
    for (const char* part : {"source", "vrf"}) {
        if (!contains(job, part) || !truthy(job[part]) || one_line(job[part])) continue;
        self.attr("failed")(fmt("Configuration item {k!r} of device '{d}' is not applied: the {p} of its copy "
                                "command, {v!r}, holds a line break or a control character",
                                nb::arg("k") = key, nb::arg("d") = device.attr("name"), nb::arg("p") = part,
                                nb::arg("v") = pyglue::str_of(job[part])));
    }
}

// The device's jobs of this phase, in the order of the item keys.
nb::list device_jobs(const Args& a, nb::handle device, nb::handle items, const Server& server, nb::handle summary) {
    nb::handle self = a[p_section];
    // The phase comes from the class of the running section, not from a parameter. A section that
    // is neither CommonSetup nor CommonCleanup takes items of both types.
    bool in_cleanup = pyglue::is_instance(self, global(a, PYGLUE_ID("CommonCleanup")));
    bool in_setup = pyglue::is_instance(self, global(a, PYGLUE_ID("CommonSetup")));
    nb::list jobs;
    // The key order decides the order in which a device is configured. String keys sort as text,
    // so '10' comes before '2'; integer keys sort by value.
    for (nb::handle key : sorted(a, items)) {
        nb::object item = items[key];
        nb::object type = get(item, "type", nb::str("setup"));
        bool setup = equal(type, "setup");
        if (!setup && !equal(type, "cleanup")) {
            self.attr("failed")(
                fmt("Configuration 'type' must be either setup or cleanup - not '{t}'", nb::arg("t") = type));
            continue;
        }
        // An item without `type` counts as setup. In CommonSetup a cleanup item is skipped
        // silently, and in CommonCleanup a setup item is, so one datafile can serve both phases.
        if ((setup && in_cleanup) || (!setup && in_setup)) continue;
        // An item with both `jinja2_config` and `config` is treated as a template. An item with
        // neither goes to copy_job, where the lookup of `config` raises.
        nb::object job = truthy(get(item, "jinja2_config", nb::none())) ? template_job(a, device, item, summary)
                                                                         : copy_job(device, item, server);
        // The vrf must be in the job before refuse_unsafe_copy runs, since that function checks it
        // along with the source.
        if (contains(item, "vrf")) job["vrf"] = item["vrf"];
        refuse_unsafe_copy(self, device, key, job);
        jobs.append(job);
    }
    return jobs;
}

// Runs after pcall_configure has returned without an error. Devices appear in the sorted order in
// which configure stored them, and their files in the order of the jobs.
void record_success(const Args& a, nb::handle summary, nb::handle device_dict) {
    for (nb::handle name : device_dict) {
        summary.attr("add_message")(
            nb::arg("msg") = fmt("Successfully applied the following configuration(s) on device: {}", name));
        summary.attr("add_sep_line")();
        for (nb::handle job : device_dict[name]) summary.attr("add_message")(nb::arg("msg") = nb::str(job["config_file"]));
        summary.attr("add_subtitle_line")();
    }
    summary.attr("print")();
    log_info(a, "\n");
}

// configure(self, testbed, steps)
void configure(Args a) {
    enum { p_self, p_testbed, p_steps };
    nb::handle self = a[p_self], testbed = a[p_testbed];
    nb::object script = self.attr("parent");
    log_info(a, "Configure each device with the configuration provided in the 'Config datafile'");
    log_info(a, fmt("For more information visit Quarl configure section "
                       "{url}/harness/user/gettingstarted.html#configuration",
                       nb::arg("url") = script.attr("url")));
    nb::object config_data = script.attr("config_data");
    nb::object requested = script.attr("filetransfer_protocol");
    // An empty protocol is normalised to None, so the lookup below searches the testbed for a
    // usable server instead of demanding a named one.
    if (!truthy(requested)) requested = nb::none();
    nb::object summary = new_summary(a, "Configuration Summary");

    nb::object found = global(a, PYGLUE_ID("_configure_find_protocol"))(self, requested, testbed, summary);
    Server server{found[0], found[1]};
    if (!truthy(server.protocol)) check_without_server(a, config_data, summary);
    // Has to run before the jobs are built, because copy_job may read the device's
    // filetransfer_attributes. It is left out when there is no server, as there is nothing to
    // store.
    if (truthy(server.protocol))
        global(a, PYGLUE_ID("set_filetransfer_argument"))(self, testbed, server.address, server.protocol);
    // Covers a run that has a server but no devices to configure, which check_without_server was
    // not asked about. The file-transfer set-up above has been done by then, so later copies can
    // still use it.
    if (!truthy(config_data) || !contains(config_data, "devices")) {
        skip_no_configuration(a, summary);
        return;
    }

    nb::list functions_list;
    nb::dict device_dict;
    nb::object devices = config_data["devices"];
    for (nb::handle name : sorted(a, devices)) {
        nb::object device;
        // A KeyError becomes a message naming the device that the testbed lacks. Another error,
        // raised by the lookup itself, is restored and thrown as it was, so it is not mistaken for
        // a missing device.
        try_except([&] { device = testbed.attr("devices")[name]; },
                   [&](nb::handle error) {
                       if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError)) {
                           pyglue::restore_error(error);
                           pyglue::throw_pending();
                       }
                       raise_exception(fmt("Couldn't configure '{d}' as it does notexists in the testbed file but "
                                              "is defined in the config datafile",
                                              nb::arg("d") = name));
                   });
        if (is_excluded(a, device)) continue;
        functions_list.append(global(a, PYGLUE_ID("FileUtils")).attr("from_device")(device).attr("copyfile"));
        nb::list jobs = device_jobs(a, device, devices[name], server, summary);
        // Devices without a job in this phase are left out. check_alive needs this, since it reads
        // the first job of each list, and the messages below then name just the devices that had
        // work.
        if (nb::len(jobs)) device_dict[name] = jobs;
    }

    // The handler is a lambda and cannot return from configure, so the flag carries the failure
    // out. Without it, a call to `failed` that returns would be followed by a success summary.
    bool applied = true;
    try_except([&] { global(a, PYGLUE_ID("pcall_configure"))(functions_list, device_dict); },
               [&](nb::handle error) {
                   // The names listed are those of the devices that had jobs, not the one that
                   // failed; the error text passed to `failed` below tells more about the cause.
                   summary.attr("summarize_section")(
                       nb::arg("message") = fmt("Failed in applying configuration(s) on one of the devices '{d}'",
                                                   nb::arg("d") = join(", ", device_dict)),
                       nb::arg("level") = "error", nb::arg("end") = false);
                   summary.attr("print")();
                   log_info(a, "\n");
                   self.attr("failed")(nb::str(error), nb::arg("goto") = goto_cleanup());
                   applied = false;
               });
    if (!applied) return;
    record_success(a, summary, device_dict);
    // This is the datafile's top-level `sleep`, one pause after the whole configuration. It comes
    // on top of the per-item `sleep` values that copy_batch has already waited for.
    if (contains(config_data, "sleep")) {
        nb::object seconds = config_data["sleep"];
        log_info(a, fmt("Sleeping for '{s}' seconds to make sure the configuration is stable. Sleeping time can be "
                           "adjusted in the configuration datafile",
                           nb::arg("s") = seconds));
        global(a, PYGLUE_ID("time")).attr("sleep")(seconds);
    }
    log_info(a, fmt("Configuration applied on the following devices: {devs}", nb::arg("devs") = join(", ", device_dict)));
}

// ---- delete_plugin --------------------------------------------------------------------------------

bool is_name_character(char c) {
    // Compares plain ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8
    // character fall outside them, so names with such characters are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

// A run of name characters that is not "." or "..".
bool is_plain_part(std::string_view part) {
    // Refusing the empty part is what rules out a doubled or trailing slash, and refusing the two
    // dot names keeps the path from pointing to another directory than the one written.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
        if (!is_name_character(c)) return false;
    return true;
}

// Whether the plugin's place names one file on the device: an optional file-system prefix ("bootflash:"),
// then plain names joined by "/" ("bootflash:plugin.bin", "bootflash:/debug/plugin.bin").  Blanks,
// wildcards, several names or a second command could delete more than the plugin, and the dialog
// confirms every deletion prompt.
bool is_plain_file_name(nb::handle plugin) {
    // A value that is not a string is refused rather than converted. A string that cannot be
    // encoded as UTF-8, such as one with a lone surrogate, raises instead of returning false.
    if (!PyUnicode_Check(plugin.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(plugin.ptr(), &size);
    if (!data) pyglue::throw_pending();
    // Built with the explicit size, so an embedded null character does not end the text early; it
    // is checked like the others and refused.
    std::string_view text(data, static_cast<size_t>(size));
    // Splits at the first colon only. For 'bootflash:/debug/plugin.bin' the prefix 'bootflash'
    // passes, the leading slash is dropped, and 'debug' and 'plugin.bin' pass, so the result is
    // true. In 'a:b:c' the second colon stays in the rest and is refused as a name character.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        if (!is_plain_part(text.substr(0, colon))) return false;
        text.remove_prefix(colon + 1);
    }
    // Drops one slash at most, so '//x' still starts with an empty part and fails. A bare
    // 'bootflash:' leaves no text, and the first pass of the loop refuses it.
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    for (;;) {
        size_t slash = text.find('/');
        // When no slash is left, `slash` is npos and substr takes the rest of the text, so the
        // last name is checked before the function returns true.
        if (!is_plain_part(text.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        text.remove_prefix(slash + 1);
    }
}

// The device's plugin to delete, or a null object when there is none to delete: no `debug_plugin`
// (silently), an empty one, or one that is not a single plain file name (each with an info line).
nb::object plugin_to_delete(const Args& a, nb::handle device) {
    // The tests go from absent to empty to malformed, and the text is returned unchanged. The
    // caller puts it straight into a command, so a new way of returning a value here must pass
    // is_plain_file_name as well.
    nb::object plugin = readable_attr(device, "debug_plugin");
    if (!plugin.is_valid()) return plugin;
    if (!truthy(plugin)) {
        log_info(a, fmt("Device '{d}' has no debug plugin to delete", nb::arg("d") = device.attr("name")));
        return nb::object();
    }
    if (!is_plain_file_name(plugin)) {
        log_info(a, fmt("Not deleting the debug plugin of device '{d}': {p!r} is not a single plain file name",
                           nb::arg("d") = device.attr("name"), nb::arg("p") = plugin));
        return nb::object();
    }
    return plugin;
}

// delete_plugin(self, testbed, testscript, steps)
void delete_plugin(Args a) {
    enum { p_self, p_testbed, p_testscript, p_steps };
    nb::handle self = a[p_self], testbed = a[p_testbed];
    log_info(a, "Delete all the devices' debug plugins copied during the run");
    // The dialog answers a deletion prompt with 'y'. It is built once, before the loop, and the
    // same object serves each device.
    nb::object statement = global(a, PYGLUE_ID("Statement"))(
        nb::arg("pattern") = ".*Do you want to delete.*", nb::arg("action") = "sendline(y)",
        nb::arg("loop_continue") = true, nb::arg("continue_timer") = false);
    nb::list statements;
    statements.append(statement);
    nb::object dialog = global(a, PYGLUE_ID("Dialog"))(statements);
    nb::object devices = testbed.attr("devices");
    // Walks the devices of the testbed, not those of the mapping data that the connect and
    // disconnect sections use, so it asks each one whether it is connected before sending a
    // command.
    for (nb::handle dev : devices) {
        nb::object device = devices[dev];
        if (is_excluded(a, device)) continue;
        if (!truthy(device.attr("is_connected")())) continue;
        nb::object plugin = plugin_to_delete(a, device);
        if (!plugin.is_valid()) continue;
        try_except(
            [&] {
                // The plugin name has passed is_plain_file_name, so it holds no blank or line
                // break and the text stays one command with one argument, for example 'delete
                // bootflash:plugin.bin'.
                nb::object command = fmt("delete {dp}", nb::arg("dp") = plugin);
                device.attr("execute")(command, nb::arg("reply") = dialog);
            },
            [&](nb::handle error) {
                // The failure is reported through the section with the caught error attached. The
                // remaining devices are tried if that call returns.
                self.attr("failed")(fmt("Unable to delete debug plugin from device {dev}", nb::arg("dev") = dev),
                                    nb::arg("from_exception") = error);
            });
    }
}

}  // namespace

pyglue::FunctionDef connect_def() {
    // The parameter text is what callers see and what fixes the positions named by the enum in
    // connect. `parallel` defaults to True, so the thread pool is used unless the caller turns it
    // off.
    return {"connect", "(self, testbed, steps, parallel=True)", pyglue::adapt<connect>,
            "Connect to all the devices defined in mapping file"};
}
pyglue::FunctionDef disconnect_def() {
    return {"disconnect", "(self, testbed, steps)", pyglue::adapt<disconnect>,
            "Disconnect to all the devices defined in mapping file"};
}
pyglue::FunctionDef configure_find_protocol_def() {
    // The name keeps its leading underscore because configure looks the function up under exactly
    // this name when it runs.
    return {"_configure_find_protocol", "(self, protocol, testbed, summary)", pyglue::adapt<configure_find_protocol>};
}
pyglue::FunctionDef configure_def() {
    return {"configure", "(self, testbed, steps)", pyglue::adapt<configure>, "Configure the devices"};
}
pyglue::FunctionDef pcall_configure_def() {
    // The parameter names matter too: a change here must fit the positional call in configure and
    // the enum in pcall_configure.
    return {"pcall_configure", "(functions_list, device_dict)", pyglue::adapt<pcall_configure>,
            "Use asynchronous execution when applying configurations to devices"};
}
pyglue::FunctionDef verify_configuration_def() {
    // pcall_configure passes `device` and `args` by keyword, so these two names cannot be changed
    // on their own.
    return {"verify_configuration", "(device, args)", pyglue::adapt<verify_configuration>};
}
pyglue::FunctionDef set_filetransfer_argument_def() {
    return {"set_filetransfer_argument", "(self, testbed, address, protocol)", pyglue::adapt<set_filetransfer_argument>,
            "Add filetransfer argument to the device object to be used in copying\n    to/from device during the run"};
}
pyglue::FunctionDef delete_plugin_def() {
    return {"delete_plugin", "(self, testbed, testscript, steps)", pyglue::adapt<delete_plugin>,
            "Delete all the plugins associated with the device during the run"};
}

}  // namespace benchwork
