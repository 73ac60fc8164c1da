// What the device commands (parse, learn, vantor) do with the devices of a run before and between them: the
// --via table and the connection it chooses for a device, the checks of the selected devices' names and of the
// open files the run needs before any device is contacted, and the stop between devices, commands and features
// once an ending was requested.
#pragma once

#include "support.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// Between devices, between commands on a device and between features: an ending of the program (Ctrl-C,
// SIGTERM) that was recorded although its exception was swallowed on the way (a bare except in a parser, a
// __del__) is raised here, so the run stops before the next one.  The framework's check, read through the
// command module's `termination`.
inline void stop_if_ending_requested(const Args& a) {
    global(a, PYGLUE_ID("termination")).attr("raise_if_requested")();
}

// self.vias, the --via table, from the words "device:connection" (none or an empty list: no word); a later word
// for the same device wins.  The table is set on the command first, so the pairs before a malformed word stay
// in it.
inline void fill_via_table(nb::handle self, nb::handle words) {
    nb::dict vias;
    self.attr("vias") = vias;
    if (!pyglue::truthy(words)) return;
    for (nb::handle word : words) {
        nb::list parts = nb::list(word.attr("split")(":"));
        if (parts.size() != 2)
            pyglue::throw_error(PyExc_ValueError,
                                nb::str("--via {!r}: expected one device and one connection as "
                                        "DEVICE:CONNECTION, such as \"dravo-1:ssh\"")
                                    .format(word));
        vias[parts[0]] = parts[1];
    }
}

// Every entry of the --via table `vias` names a device of the testbed's `devices`, by its name or its alias:
// an entry for none (a misspelt name) would leave that device on its default connection unnoticed, so it
// fails the run, in one line, before any device is contacted.  (The entries and the names are held: the code of
// the devices -- an alias, a comparison, the mapping's lookup -- may change or empty any list or table holding
// them.)
inline void check_via_devices(nb::handle vias, nb::handle devices) {
    for (const nb::object& entry : pyglue::held_items(vias.attr("items")())) {
        auto [key, connection] = pyglue::unpack_pair(entry);
        if (pyglue::contains(devices, key)) continue;
        bool aliased = false;
        for (const nb::object& name : pyglue::held_items(devices)) {
            nb::object device = devices[name];
            nb::object alias = pyglue::optional_attr(device, "alias");
            aliased = aliased || (alias.is_valid() && pyglue::equal(alias, key));
        }
        if (!aliased)
            pyglue::throw_error(PyExc_Exception, nb::str("--via '{}:{}': the testbed has no device named or aliased "
                                                         "'{}'").format(key, connection, key));
    }
}

// What no file name or summary line can show in a device name: a lone surrogate (what a testbed file or the
// command line give for bytes that are not UTF-8) or a NUL byte.  Null when the name holds neither.  (Other
// control characters and line breaks are cleaned in file names, see file_part.)
inline const char* unshowable_in_name(nb::handle name) {
    if (pyglue::catch_error([&] { name.attr("encode")("utf-8"); }).is_valid())
        return "a lone surrogate (a byte that is not UTF-8 text)";
    if (PyUnicode_FindChar(name.ptr(), 0, 0, PyUnicode_GET_LENGTH(name.ptr()), 1) != -1) return "a NUL byte";
    return nullptr;
}

// The selected devices (`names`, looked up in the testbed's `devices`; a name it lacks is reported elsewhere) are
// named in files and summary lines: a device whose name holds what neither can show (unshowable_in_name) is
// refused, in one line that names it, before any device is contacted.  (The names are held: a device's code may
// empty any list holding them.)
inline void check_device_names(nb::handle devices, nb::handle names) {
    for (const nb::object& name : pyglue::held_items(names)) {
        if (!pyglue::contains(devices, name)) continue;
        nb::object device = devices[name];
        nb::object device_name = device.attr("name");
        if (!PyUnicode_Check(device_name.ptr())) continue;
        const char* unshowable = unshowable_in_name(device_name);
        if (!unshowable) continue;
        pyglue::throw_error(PyExc_Exception, nb::str("device {!r}: its name holds {}, which no file name or summary "
                                                     "line can show; rename it in the testbed file")
                                                 .format(device_name, unshowable));
    }
}

// The connection chosen for a device in the --via table `vias`: the entry of its name, else of its alias; an
// invalid object when there is neither.
inline nb::object chosen_via(nb::handle vias, nb::handle device) {
    for (const char* key : {"name", "alias"}) {
        nb::object value = device.attr(key);
        if (pyglue::contains(vias, value)) return vias[value];
    }
    return nb::object();
}

// ---- open files

// The files a device job holds open at once for its own use: the standard streams, the interpreter's, and those
// of the device being handled -- its connection log, the console file of its command or feature, the file being
// written whole, the output folder's record of results and its lock --, with room to spare.  Every file of a
// device is open only while it is written, whatever the number of devices.
constexpr long kOwnOpenFiles = 32;
// What each worker process of a parallel run holds open in the run's process (its channels and its record of
// temporary files), with room to spare.
constexpr long kOpenFilesPerWorker = 4;

// The number of worker processes that the parallel call `pcall` runs at once for `calls` calls: at most the
// MAX_WORKERS of its module, where it says, else one per call.
inline long parallel_workers(nb::handle pcall, long calls) {
    nb::object module_name = pyglue::optional_attr(pcall, "__module__");
    nb::object module = module_name.is_valid() && PyUnicode_Check(module_name.ptr())
                            ? nb::object(nb::module_::import_("sys").attr("modules").attr("get")(module_name))
                            : nb::none();
    nb::object most = module.is_none() ? nb::object() : pyglue::optional_attr(module, "MAX_WORKERS");
    if (!most.is_valid() || !PyLong_Check(most.ptr())) return calls;
    return std::min(calls, std::max(1L, nb::cast<long>(most)));
}

// Before any device is contacted: the process may open the files that a run on `devices` devices needs
// (kOwnOpenFiles, and kOpenFilesPerWorker per worker process when `parallel_call` is the parallel call that runs
// it, else null).  A lower limit of open files is raised up to its hard limit (setrlimit); where even that is
// lower, the run is refused, in one line naming the limit, the number needed and how to raise it.
inline void ensure_open_files(long devices, nb::handle parallel_call = nb::handle()) {
    long workers = parallel_call.is_valid() ? parallel_workers(parallel_call, devices) : 0;
    rlim_t needed = static_cast<rlim_t>(kOwnOpenFiles + kOpenFilesPerWorker * workers);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
        PyErr_SetFromErrno(PyExc_OSError);
        pyglue::throw_pending();
    }
    nb::object why = workers ? nb::str(" ({} of them for its {} parallel workers)")
                                   .format(kOpenFilesPerWorker * workers, workers)
                             : nb::str("");
    pyglue::throw_error(PyExc_Exception,
                        nb::str("a run on {} devices needs up to {} open files{}, but the limit of open files is {} "
                                "and cannot be raised above {}: raise it (ulimit -n {}, with a hard limit as high) "
                                "and run again")
                            .format(devices, static_cast<unsigned long long>(needed), why,
                                    static_cast<unsigned long long>(limit.rlim_cur),
                                    static_cast<unsigned long long>(limit.rlim_max),
                                    static_cast<unsigned long long>(needed)));
}

}  // namespace quarl_cli
