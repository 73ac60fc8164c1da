// The record that an output folder keeps of whose each result file of the device commands is
// (.quarl-results.json), with the names that the programs writing into the folder have claimed in it: reading
// and writing the record, telling whether a claiming program has ended, the record as a run uses it
// (ResultRecord), the removal of earlier results that the record gives to the same owner, and the naming of an
// owner's files, kept apart from the run's other files and claimed in the record.
#pragma once

#include "device_output.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// ---- the record of results ----------------------------------------------------------------------------------

// The record that an output folder keeps of the files the device commands wrote in it: a hidden JSON file,
// ".quarl-results.json", which gives each file name to its owner (result_owner) under "files".  By it a run tells
// an earlier result of its own command or feature and device from a file of the same name that another device,
// command or program wrote, or that a user put there: a file name alone cannot tell them apart (two names that
// clean alike, learn's and vantor's files of one feature, a folder of an earlier version).  Under "claims" it
// lists the names that the programs writing into the folder now have taken (ResultRecord::claim), each with its
// owner, grouped by program: no other program takes them while that program runs.  (Earlier versions read
// "files" only, and wrote no "claims".)
constexpr const char* kResultRecordName = ".quarl-results.json";
constexpr const char* kResultRecordAbout =
    "The owner of each file that quarl parse, learn and vantor wrote in this folder: [program, command or "
    "feature, device]. A later run removes an earlier result only when this record gives it to the same owner, "
    "and gives no name of one owner to another. Under \"claims\", the names that programs writing into this "
    "folder have taken while they run, with their owner and whether a file had the name then; no other program "
    "takes them until that program has ended. The \"revision\" changes whenever the record is written.";

// The folder of an output directory text: an empty (or absent) one is the current folder.
inline nb::object output_folder(nb::handle directory) {
    if (directory.is_none() || !pyglue::truthy(directory)) return nb::str(".");
    return nb::borrow(directory);
}

// "parse's 'show version' on R1": the owner of a command's or feature's files as a warning names it.
inline nb::object owner_text(nb::handle owner) {
    return nb::str("{}'s {!r} on {}").format(owner[0], owner[1], owner[2]);
}

// Whether `error` says that a file or its folder is not there (the folder may not be made yet, or be a file).
inline bool not_there(nb::handle error) {
    return pyglue::is_instance(error, PyExc_FileNotFoundError) || pyglue::is_instance(error, PyExc_NotADirectoryError);
}

// The run's record of the files its devices, commands and features write (file name -> owner), kept on the
// command (`_output_names`) -- with the names that the output folder's record of results gives to owners
// (ResultRecord) --, and of the files each of them owns by itself, under its own name (`_own_names`, file name
// -> owner); both made anew by each run (start_output_names), and on first use when the steps are called on
// their own.
inline nb::object output_names(nb::handle self) {
    return self.attr("__dict__").attr("setdefault")("_output_names", nb::dict());
}
inline nb::object own_names(nb::handle self) {
    return self.attr("__dict__").attr("setdefault")("_own_names", nb::dict());
}
inline void start_output_names(nb::handle self) {
    self.attr("_output_names") = nb::dict();
    self.attr("_own_names") = nb::dict();
}

// Who a file of the device commands belongs to (its owner): the program that writes it ("parse", "learn",
// "vantor"; "connection log" for a device's connection log, which parse and learn both write), the command or
// feature ("" for a connection log), and the device's name -- all three as texts, as the output folder's record
// of results keeps them (ResultRecord).
inline nb::object result_owner(const char* program, nb::handle what, nb::handle device_name) {
    return nb::make_tuple(nb::str(program), pyglue::str_of(what), pyglue::str_of(device_name));
}

// ---- the programs that claim names in a folder

// What /proc says of the process `pid`: whether it has an entry there, whether it is a zombie (it has ended and
// is not yet reaped), and when it started (clock ticks after the machine's start; -1 when not told).
struct ProcessEntry {
    bool found = false, zombie = false;
    long long start = -1;
};

inline ProcessEntry process_entry(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, the fields after its last ")" do
    // not.  The start is the 22nd field.
    std::string::size_type name_end = text.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(text.substr(name_end + 1));
    ProcessEntry entry;
    std::string state, skipped;
    fields >> state;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    entry.found = true;
    entry.zombie = state == "Z";
    if (!(fields >> entry.start)) entry.start = -1;
    return entry;
}

// The identity of this start of the machine (the kernel's boot id), or "" where it is not told.
inline nb::object machine_start() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return nb::str(id.c_str());
}

// This program, as its claims name it: (host name, machine start, process id, process start or None).  The
// machine start and the process start tell this process from one that gets its id after it has ended, on this
// start of the machine or a later one.
inline nb::object this_program() {
    long pid = static_cast<long>(getpid());
    ProcessEntry entry = process_entry(pid);
    nb::object start = entry.start >= 0 ? nb::object(nb::int_(entry.start)) : nb::none();
    return nb::make_tuple(nb::module_::import_("socket").attr("gethostname")(), machine_start(), nb::int_(pid),
                          start);
}

// Whether the program `program` (as this_program gives it; `here` is this program) has ended: one of this host
// whose process is gone -- the machine has started again since, no process has its id, or the one that has it is
// a zombie or started at another time.  A program of another host (a folder shared over the network) counts as
// running: its end cannot be seen from here.
inline bool program_ended(nb::handle program, nb::handle here) {
    if (!pyglue::equal(program[0], here[0])) return false;
    nb::object boot = program[1], this_boot = here[1];
    if (pyglue::truthy(boot) && pyglue::truthy(this_boot) && !pyglue::equal(boot, this_boot)) return true;
    long pid = nb::cast<long>(nb::object(program[2]));  // a positive pid_t (claiming_program)
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    ProcessEntry entry = process_entry(pid);
    if (!entry.found) return false;
    nb::object start = program[3];
    return entry.zombie || (!start.is_none() && entry.start >= 0 && nb::cast<long long>(start) != entry.start);
}

// ---- reading and writing the record

// The line of a record's text that gives the file `name` its entry `entry` (a sequence of texts), as JSON writes
// a mapping's item.
inline nb::object entry_line(nb::handle name, nb::handle entry) {
    nb::object dumps = nb::module_::import_("json").attr("dumps");
    return dumps(name) + nb::str(": ") + dumps(entry);
}

// What a record holds: its files (file name -> owner tuple) and its claims (file name -> (owner tuple, program,
// whether the name was new: no file had it when it was claimed)), changed only through its methods, which keep
// with them the lines of the record's text (entry_line) that give them: `file_lines` (file name -> its line,
// made when the text is first made) and `claim_groups` (program -> {file name -> its line}), so that the text of
// a large record is made again without encoding what did not change, and the claims of a program are found
// without reading all claims.  `claims_error`: why its claims could not be read (they are then taken as none,
// and its files are kept), else a null object.  `stamp`: what tells this record file from any other
// (record_stamp), None when there is no file or it is not known.
struct RecordTables {
    nb::dict files, claims, claim_groups;
    nb::object file_lines = nb::none();
    nb::object claims_error;
    nb::object stamp = nb::none();

    // The file `name` is `owner`'s.
    void set_file(nb::handle name, nb::handle owner) {
        files[name] = owner;
        if (!file_lines.is_none()) file_lines[name] = entry_line(name, owner);
    }

    // The program `program` claims `name` for `owner`; `fresh`: no file had the name then.
    void add_claim(nb::handle name, nb::handle owner, nb::handle program, bool fresh) {
        if (claims.contains(name)) drop_claim(name);
        claims[name] = nb::make_tuple(owner, program, nb::bool_(fresh));
        if (!claim_groups.contains(program)) claim_groups[program] = nb::dict();
        nb::list entry = pyglue::new_list(owner);
        entry.append(fresh ? "new" : "existing");
        claim_groups[program][name] = entry_line(name, entry);
    }

    // The claim of `name` (one there is) leaves the record.
    void drop_claim(nb::handle name) {
        nb::object program = nb::object(claims[name])[1];
        nb::del(claims[name]);
        nb::dict group = claim_groups[program];
        nb::del(group[name]);
        if (!pyglue::truthy(group)) nb::del(claim_groups[program]);
    }

    // The text of the record under the revision `revision` (32 hexadecimal digits, record_revision): its files,
    // then -- when there are any -- its claims, a group per program.
    nb::object text(nb::handle revision) {
        nb::object dumps = nb::module_::import_("json").attr("dumps");
        if (file_lines.is_none()) {
            nb::dict lines;
            for (auto [name, owner] : files) lines[name] = entry_line(name, owner);
            file_lines = lines;
        }
        nb::object text = nb::str("{{\n \"revision\": \"{}\",\n \"about\": {},\n \"files\": {{\n  {}\n }}")
                              .format(revision, dumps(kResultRecordAbout),
                                      nb::str(",\n  ").attr("join")(file_lines.attr("values")()));
        if (!pyglue::truthy(claim_groups)) return text + nb::str("\n}\n");
        nb::list parts;
        static const char* const kProgramFields[] = {"host", "boot", "pid", "start"};
        for (auto [program, names] : claim_groups) {
            nb::dict fields;
            for (int i = 0; i < 4; ++i) fields[kProgramFields[i]] = program[i];
            parts.append(nb::str("  {{\"program\": {}, \"names\": {{\n   {}\n  }}}}")
                             .format(dumps(fields, nb::arg("sort_keys") = true),
                                     nb::str(",\n   ").attr("join")(names.attr("values")())));
        }
        return text + nb::str(",\n \"claims\": [\n{}\n ]\n}}\n").format(pyglue::join(",\n", parts));
    }
};

// The revision of a record, from the first bytes of its text (`head`): the text under "revision" when the record
// opens with it, as this program writes it, else None.
inline nb::object record_revision(nb::handle head) {
    static const char kOpening[] = "{\n \"revision\": \"";
    const Py_ssize_t opening = sizeof(kOpening) - 1, digits = 32;
    const char* bytes = PyBytes_AS_STRING(head.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(head.ptr());
    if (size < opening + digits + 1 || std::string(bytes, opening) != kOpening || bytes[opening + digits] != '"')
        return nb::none();
    return nb::str(bytes + opening, digits);
}

// What tells the record file open as `file` (a binary file object) from any other, as `head` (its first bytes)
// shows it: its revision with its device, inode, size and time of change.  A program that writes the record
// (every one replaces the file with a new one) gives it a new revision; the file's own identity tells a record
// that some other writer changed (an earlier version, an editor).
inline nb::object file_stamp(nb::handle file, nb::handle head) {
    nb::object status = nb::module_::import_("os").attr("fstat")(file.attr("fileno")());
    return nb::make_tuple(record_revision(head), status.attr("st_dev"), status.attr("st_ino"), status.attr("st_size"),
                          status.attr("st_mtime_ns"));
}

// The stamp (file_stamp) of the record at `path`, read from its first bytes, or None when there is no such file
// (or it cannot be read: it is then read whole, which reports why).
inline nb::object record_stamp(nb::handle path) {
    nb::object stamp = nb::none();
    pyglue::catch_error([&] {
        nb::object file = nb::module_::import_("builtins").attr("open")(path, "rb");
        pyglue::with_block(file, [&](nb::handle opened) { stamp = file_stamp(opened, opened.attr("read")(64)); });
    });
    return stamp;
}

// Whether `value` is a list of `count` texts.
inline bool text_list(nb::handle value, Py_ssize_t count) {
    if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) != count) return false;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(value.ptr(), i))) return false;
    return true;
}

// The program of a group of claims, {"host", "boot", "pid", "start"} as this_program gives it, or an invalid
// object when it is not one: a host and a boot text, a process id that names one process (kill() reads 0 and
// negative ids as groups), a start that is a count or null.
inline nb::object claiming_program(nb::handle value) {
    if (!PyDict_Check(value.ptr()) || PyDict_GET_SIZE(value.ptr()) != 4) return nb::object();
    nb::dict fields = nb::borrow<nb::dict>(value);
    nb::object host = fields.get("host", nb::none()), boot = fields.get("boot", nb::none());
    nb::object pid = fields.get("pid", nb::none()), start = fields.get("start", nb::none());
    auto count = [](nb::handle number, long long most) {
        if (!PyLong_CheckExact(number.ptr())) return false;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        return !overflow && n >= 0 && n <= most;
    };
    if (!PyUnicode_Check(host.ptr()) || !PyUnicode_Check(boot.ptr()) || !count(pid, INT_MAX) ||
        nb::cast<long long>(pid) == 0 || !(start.is_none() || count(start, LLONG_MAX)))
        return nb::object();
    return nb::make_tuple(host, boot, pid, start);
}

// The claims of a record's data, added to `tables` (RecordTables::add_claim); raises ValueError, naming what is
// wrong, when they are not a list of {"program": ..., "names": {file name: [program, command or feature, device,
// "new" or "existing"]}}, and then adds none.
inline void read_claims(nb::handle data, RecordTables& tables) {
    struct Claim {
        nb::object name, owner, program;
        bool fresh;
    };
    std::vector<Claim> claims;
    nb::object groups = data.attr("get")("claims", nb::list());
    if (!PyList_Check(groups.ptr()))
        pyglue::throw_error(PyExc_ValueError, "its \"claims\" are not a list of programs with the names they claimed");
    for (nb::handle group : groups) {
        nb::object program, names;
        if (PyDict_Check(group.ptr())) {
            program = claiming_program(nb::borrow<nb::dict>(group).get("program", nb::none()));
            names = nb::borrow<nb::dict>(group).get("names", nb::none());
        }
        if (!program.is_valid() || !PyDict_Check(names.ptr()))
            pyglue::throw_error(PyExc_ValueError, nb::str("its claims {!r} are not a program with the names it "
                                                          "claimed").format(group));
        for (auto [name, claim] : nb::borrow<nb::dict>(names)) {
            nb::object kind = text_list(claim, 4) ? nb::object(claim[3]) : nb::none();
            if (!PyUnicode_Check(name.ptr()) || !(pyglue::equal(kind, "new") || pyglue::equal(kind, "existing")))
                pyglue::throw_error(PyExc_ValueError, nb::str("its claim {!r} is not a file name with its [program, "
                                                              "command or feature, device, \"new\" or \"existing\"]")
                                                          .format(name));
            nb::object owner = pyglue::steal_checked(PyList_GetSlice(claim.ptr(), 0, 3));
            claims.push_back({nb::borrow(name), nb::tuple(owner), program, pyglue::equal(kind, "new")});
        }
    }
    for (const Claim& claim : claims) tables.add_claim(claim.name, claim.owner, claim.program, claim.fresh);
}

// What the record at `path` holds: empty tables when there is no such file.  Raises when it cannot be read, or
// holds something other than a record: ValueError, naming what is wrong.  Claims that cannot be read are only
// noted (RecordTables::claims_error): the files of the record are still its own.
inline RecordTables read_result_record(nb::handle path) {
    RecordTables tables;
    nb::object bytes, stamp;
    nb::object missing = pyglue::catch_error([&] {
        nb::object file = nb::module_::import_("builtins").attr("open")(path, "rb");
        pyglue::with_block(file, [&](nb::handle opened) {
            bytes = opened.attr("read")();
            stamp = file_stamp(opened, bytes);
        });
    });
    if (missing.is_valid()) {
        if (not_there(missing)) return tables;
        pyglue::restore_error(missing);
        throw pyglue::error_already_set();
    }
    nb::object data = nb::module_::import_("json").attr("loads")(bytes.attr("decode")("utf-8"));
    nb::object files = PyDict_Check(data.ptr()) ? nb::object(data.attr("get")("files")) : nb::none();
    if (!PyDict_Check(files.ptr()))
        pyglue::throw_error(PyExc_ValueError, "it holds no mapping of file names under \"files\"");
    for (auto [name, owner] : nb::borrow<nb::dict>(files)) {
        if (!PyUnicode_Check(name.ptr()) || !text_list(owner, 3))
            pyglue::throw_error(PyExc_ValueError, nb::str("its entry {!r} is not a file name with its [program, "
                                                          "command or feature, device]").format(name));
        tables.files[name] = pyglue::steal_checked(PySequence_Tuple(owner.ptr()));
    }
    tables.claims_error = pyglue::catch_error([&] { read_claims(data, tables); });
    tables.stamp = stamp;
    return tables;
}

// ---- the record as a command uses it

// The record of results of an output folder, as a command uses it (a view on its state, which is kept on the
// command as `_result_record`, so that every step of a run, and the worker processes it forks, share it).
// A run reads the record when it starts (open): the names it gives to owners are then not given to other ones
// (name_files), so that two names that clean alike keep the numbered names they had, whatever devices a run
// takes.  Before it writes a file, a run claims its name in the record (claim), under a lock of the folder, so
// that two programs writing into one folder at once never take the same name; it gives its claims back when it
// ends (close), and a later run takes over those of a program that ended without giving them back (killed, or
// stopped at once by a second Ctrl-C).  The run notes each result file it writes, and merges its notes into the
// record file when it ends (parse) or after each feature (learn, vantor) -- written whole, under the folder's
// lock.  What the run knows of the record stays in memory: a change reads the file again only when another
// program has written it since (record_stamp), so that the cost of a device does not grow with the record; parse
// claims the names of all its devices at once, before the first one.
// Worker processes claim and note nothing for good: their caller claims their names before it starts them, and
// notes what their results name.  A step called on its own (no run opened the folder's record) reads the record
// anew, and saves its notes and gives back its claims when it is done.  A record that cannot be read is taken as
// none (one whose claims alone cannot be read keeps its files), and one that cannot be written is warned about,
// each in one line on the module's `log`: the results are written all the same, under names that the run then
// claims without the record, by creating each file where no file is (claim_by_creation).
class ResultRecord {
public:
    ResultRecord(const Args& a, nb::handle self, nb::handle directory) : a_(a), self_(self) {
        nb::object held = self.attr("__dict__").attr("get")("_result_record");
        if (!held.is_none() && pyglue::equal(held["directory"], directory)) {
            state_ = nb::borrow<nb::dict>(held);
            return;
        }
        state_ = read(a, self, directory, false);
    }
    // A step called on its own that leaves by an error gives back its claims all the same.
    ~ResultRecord() {
        if (!batched() && pyglue::truthy(state_["claims"])) pyglue::cleanup_keeping_error([&] { settle(true); });
    }
    ResultRecord(const ResultRecord&) = delete;
    ResultRecord& operator=(const ResultRecord&) = delete;

    // Read the record of the folder `directory` for a run of the command `self`, which saves its notes when
    // told to (save) and gives back its claims when it ends (close).
    static void open(const Args& a, nb::handle self, nb::handle directory) {
        self.attr("_result_record") = read(a, self, directory, true);
    }

    // The end of the run of the command `self`, if it opened a record: its notes are saved and its claims given
    // back.
    static void close(const Args& a, nb::handle self) {
        nb::object held = self.attr("__dict__").attr("get")("_result_record");
        if (held.is_none()) return;
        ResultRecord record(a, self, held["directory"]);
        self.attr("__dict__").attr("pop")("_result_record");
        record.settle(true);
    }

    // The owner the record gives the file `path` of the folder to, or None.
    nb::object owner_of(nb::handle path) const {
        return state_["owners"].attr("get")(os().attr("path").attr("basename")(path));
    }

    // This run wrote the file `path` of the folder for `owner`.
    void note(nb::handle path, nb::handle owner) {
        nb::object name = os().attr("path").attr("basename")(path);
        state_["owners"][name] = owner;
        state_["pending"][name] = owner;
        if (!in_worker() && placeholders().contains(name)) {
            nb::del(placeholders()[name]);
            termination().attr("temporary_ended")(path);
        }
    }

    // Whether the file `path` of the folder is one that this run created empty to take its name (claim) and has
    // not written yet.
    bool unwritten_placeholder(nb::handle path) const {
        return placeholders().contains(os().attr("path").attr("basename")(path));
    }

    // Claim the files `files` (paths in the folder) for `owner`, in the record as it is now, under the folder's
    // lock: true when they are this run's to write -- no other owner has one of them (in the record's files, or in
    // a claim of a program that runs), nor does another program for the same owner --, and then the record says
    // so until the run ends; false when one of them is taken, and then `names` (the run's own record of names,
    // output_names) says what holds it, so that the run does not ask again.  Names the run claimed already need
    // no new claim, nor do those of a worker process (its caller claimed them before it started the worker).
    // Where the record cannot be written, a warning says so, once, and the run claims its names without it, from
    // then on: by creating each file, empty, where no file is (claim_by_creation).
    bool claim(nb::handle files, nb::handle owner, nb::handle names) {
        nb::object os = this->os();
        nb::dict claimed = state_["claims"];
        Paths paths;
        bool ours = true;
        for (nb::handle file : files) {
            paths.emplace_back(nb::borrow(file), os.attr("path").attr("basename")(file));
            ours = ours && pyglue::equal(claimed.get(paths.back().second, nb::none()), owner);
        }
        if (ours || in_worker()) return true;
        if (unrecorded()) return claim_by_creation(paths, owner, names);
        bool free = true;
        nb::object failed = transact([&](RecordTables& tables) {
            nb::object program = state_["program"];
            for (const auto& [path, name] : paths) {
                nb::object holder = tables.files.get(name, nb::none()), held = tables.claims.get(name, nb::none());
                if (!holder.is_none() && !pyglue::equal(holder, owner)) names[path] = holder;
                else if (!held.is_none() && !(pyglue::equal(held[0], owner) && pyglue::equal(held[1], program)))
                    names[path] = held;
                else continue;
                free = false;
            }
            if (!free) return false;
            for (const auto& [path, name] : paths) {
                bool fresh = !pyglue::truthy(os.attr("path").attr("lexists")(path));
                tables.add_claim(name, owner, program, fresh);
                claimed[name] = owner;
            }
            return true;
        });
        if (!failed.is_valid() || not_there(failed)) return free;
        // Within claiming() the record is written at its end, which finds what cannot be.
        if (claiming_ && tables_) return free;
        for (const auto& path_name : paths) claimed.attr("pop")(path_name.second, nb::none());
        become_unrecorded(failed);
        return free && claim_by_creation(paths, owner, names);
    }

    // Run `work` with the folder's lock held from its first claim to its end, so that the names it claims are
    // written into the record at once.  When that record cannot be written, none of those names is this run's:
    // the run's own record of names is put back as it was, and `work` runs again, claiming them without the
    // record (claim).  The names are copied to be put back only once `work` first changes the record (transact):
    // until then it claims nothing new, and a `work` that finds all its names claimed already (a device of a
    // large run, each) costs nothing that grows with the run's names.
    template <class Work>
    void claiming(Work&& work) {
        nb::object failed;
        claiming_ = true;
        then_always(work, [&] {
            claiming_ = false;
            if (tables_) failed = pyglue::catch_error([&] { finish(); });
        });
        auto [names_before, claims_before] = std::exchange(before_claiming_, {});
        if (!failed.is_valid() || not_there(failed)) return;
        nb::dict names = nb::borrow<nb::dict>(output_names(self_));
        names.clear();
        names.update(names_before);
        state_["claims"] = claims_before;
        become_unrecorded(failed);
        work();
    }

    // The notes of a step called on its own are saved, and its claims given back, once it is done; a run's wait
    // for save and close.
    void done() {
        if (!batched()) settle(true);
    }

    // Merge the notes into the record file (settle).
    void save() { settle(false); }

    // Whether names are claimed in the record (it could be written so far), not by creating their files.
    bool recorded() const { return !unrecorded(); }

private:
    static nb::dict read(const Args& a, nb::handle self, nb::handle directory, bool batched) {
        nb::object os = global(a, PYGLUE_ID("os"));
        nb::dict state;
        state["directory"] = directory;
        state["path"] = os.attr("path").attr("join")(output_folder(directory), kResultRecordName);
        state["batched"] = batched;
        state["warned"] = false;
        state["pending"] = nb::dict();
        state["claims"] = nb::dict();  // file name -> owner: the names this run has claimed
        state["unrecorded"] = false;   // whether the record could not be written: claims are then by creation
        state["placeholders"] = nb::dict();  // file name -> (path, device, inode) of each one created to claim it
        state["program"] = this_program();
        nb::dict owners;
        nb::object log = global(a, PYGLUE_ID("log"));
        keep_known(state, RecordTables());
        nb::object failed = pyglue::catch_error([&] {
            RecordTables tables = read_result_record(state["path"]);
            keep_known(state, tables);
            owners = nb::borrow<nb::dict>(tables.files.attr("copy")());
            if (tables.claims_error.is_valid())
                log.attr("warning")(nb::str("cannot read the folder's record of results {} ({}): its claims are taken "
                                            "as none, and its files are kept")
                                        .format(state["path"], error_line(tables.claims_error)));
        });
        if (failed.is_valid())
            log.attr("warning")(nb::str("cannot read the folder's record of results {} ({}): it is taken as none (no "
                                        "earlier result is removed), and replaced by this run's")
                                    .format(state["path"], error_line(failed)));
        state["owners"] = owners;
        // The names it gives away are taken for this run's naming (name_files), before any is claimed.
        nb::object names = output_names(self);
        for (auto [name, owner] : owners) names.attr("setdefault")(output_path(directory, name), owner);
        return state;
    }

    // The record as this run last read or wrote it (`tables`), kept in its state: as long as the file is the one it
    // stamps, a change of the record starts from it without reading the file again.
    static void keep_known(nb::dict state, const RecordTables& tables) {
        state["known"] = nb::make_tuple(tables.files, tables.claims, tables.claim_groups);
        state["known_file_lines"] = tables.file_lines;
        state["known_stamp"] = tables.stamp;
    }
    // The record known (keep_known), with the lines of its text made so far (RecordTables::text).
    RecordTables known() const {
        RecordTables tables;
        nb::object known = state_["known"];
        tables.files = known[0];
        tables.claims = known[1];
        tables.claim_groups = known[2];
        tables.file_lines = state_.get("known_file_lines", nb::none());
        tables.stamp = state_["known_stamp"];
        return tables;
    }

    bool batched() const { return pyglue::truthy(state_["batched"]); }
    bool unrecorded() const { return pyglue::truthy(state_["unrecorded"]); }
    nb::dict placeholders() const { return state_["placeholders"]; }

    using Paths = std::vector<std::pair<nb::object, nb::object>>;  // (path, its name in the folder)

    // The record cannot be written (`error`): warn once, and claim names without it from now on.
    void become_unrecorded(nb::handle error) {
        state_["unrecorded"] = true;
        warn_unwritten(error, true);
    }

    // Claim the files `paths` for `owner` where the record cannot say so: each is created, empty, where no file
    // or link is (exclusively), so that no other program takes its name, and is written in place later; true when
    // every one was created (or is this run's already), else -- a file has one of the names -- false, with those
    // created removed again and `names` saying that a file holds the name.  An ending at once removes those that
    // are not written yet (they are recorded with the program's temporary files until noted or given back).
    bool claim_by_creation(const Paths& paths, nb::handle owner, nb::handle names) {
        nb::object os = this->os();
        nb::dict claimed = state_["claims"], made = placeholders();
        nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_NOFOLLOW") |
                           os.attr("O_CLOEXEC");
        Paths created;
        nb::object taken;
        for (const auto& [path, name] : paths) {
            if (pyglue::equal(claimed.get(name, nb::none()), owner)) continue;
            nb::object termination = this->termination(), failed;
            pyglue::with_block(termination.attr("signals_held")(), [&](nb::handle) {
                termination.attr("temporary_created")(path);
                failed = pyglue::catch_error([&] {
                    nb::object descriptor = os.attr("open")(path, flags, 0666);
                    nb::object status = os.attr("fstat")(descriptor);
                    os.attr("close")(descriptor);
                    made[name] = nb::make_tuple(path, status.attr("st_dev"), status.attr("st_ino"));
                });
                if (failed.is_valid()) termination.attr("temporary_ended")(path);
            });
            if (failed.is_valid()) {
                if (!pyglue::is_instance(failed, PyExc_FileExistsError)) {
                    pyglue::restore_error(failed);
                    throw pyglue::error_already_set();
                }
                taken = nb::borrow(path);
                break;
            }
            created.emplace_back(path, name);
        }
        if (!taken.is_valid()) {
            for (const auto& path_name : paths) claimed[path_name.second] = owner;
            return true;
        }
        for (const auto& [path, name] : created) remove_placeholder(name);
        names[taken] = nb::make_tuple("", "", "");  // a file that no owner of the run writes
        return false;
    }

    // Remove the empty file this run created to claim the name `name`, unless something else stands there now.
    void remove_placeholder(nb::handle name) {
        nb::object made = placeholders().attr("pop")(name);
        nb::object path = made[0], os = this->os(), termination = this->termination();
        pyglue::with_block(termination.attr("signals_held")(), [&](nb::handle) {
            pyglue::catch_error([&] {
                nb::object status = os.attr("lstat")(path);
                if (pyglue::equal(status.attr("st_dev"), made[1]) && pyglue::equal(status.attr("st_ino"), made[2]) &&
                    pyglue::equal(status.attr("st_size"), nb::int_(0)))
                    os.attr("remove")(path);
            });
            termination.attr("temporary_ended")(path);
        });
    }

    // Whether this is a worker process that a run forked (its state is the run's, its process another).
    bool in_worker() const {
        return nb::cast<long>(nb::object(state_["program"][2])) != static_cast<long>(getpid());
    }

    // Merge the notes into the record file, and with `release` give back the names this run claimed (give_back:
    // a file that an interruption put in place unnoted -- a connection log, the console file of the command it
    // cut short -- stays the run's).  When it cannot be written, the notes are kept for a later try and a warning
    // says so, once; claims that cannot be given back are taken over once this program has ended.
    void settle(bool release) {
        nb::dict claimed = state_["claims"];
        bool releasing = release && pyglue::truthy(claimed) && !in_worker();
        if (!pyglue::truthy(state_["pending"]) && !releasing) return;
        nb::object program = state_["program"];
        nb::object failed = transact([&](RecordTables& tables) {
            bool changed = false;
            for (auto [name, owner] : nb::borrow<nb::dict>(state_["pending"])) {
                changed = changed || !tables.files.contains(name) || !pyglue::equal(tables.files[name], owner);
                tables.set_file(name, owner);
            }
            if (!releasing) return changed;
            for (auto [name, owner] : claimed) {
                nb::object held = tables.claims.get(name, nb::none());
                if (held.is_none() || !pyglue::equal(held[1], program)) continue;
                give_back(tables, name, held);
                changed = true;
            }
            return changed;
        });
        if (releasing) claimed.clear();
        if (release && !in_worker())
            for (const nb::object& name : pyglue::held_items(placeholders().attr("keys")())) remove_placeholder(name);
        // A folder that is gone holds none of the files noted.
        if (!failed.is_valid() || not_there(failed)) {
            state_["pending"].attr("clear")();
            return;
        }
        warn_unwritten(failed);
    }

    // `claims`: the names this run claims cannot be written either.
    void warn_unwritten(nb::handle error, bool claims = false) {
        if (pyglue::truthy(state_["warned"])) return;
        state_["warned"] = true;
        warn(nb::str("could not write the folder's record of results {} ({}): a later run cannot tell this run's "
                     "results from another's, and keeps them{}")
                 .format(state_["path"], error_line(error),
                         claims ? "; this run takes only names that no file has" : ""));
    }

    // Change the record: under an exclusive lock of the folder (flock; where the folder cannot be locked, without
    // one), the record file as it is now -- the record this run knows while the file is the one it last read or
    // wrote, else the file read again: another program changed it; one that cannot be read counts as empty --,
    // with the claims of programs that have ended taken over (take_over_ended), changed by `change` (which
    // returns whether it changed the tables), and written whole when changed.  Within claiming() the lock, and
    // the tables, are kept to its end.  Returns the error that kept it from being done (the folder may be gone),
    // else a null object.
    template <class Change>
    nb::object transact(Change&& change) {
        return pyglue::catch_error([&] {
            if (!tables_ && claiming_)
                before_claiming_ = {output_names(self_).attr("copy")(), state_["claims"].attr("copy")()};
            if (!tables_) begin();
            then_always([&] { changed_ = change(*tables_) || changed_; },
                        [&] {
                            if (!claiming_) finish();
                        });
        });
    }

    // Lock the folder and read the record (transact).
    void begin() {
        nb::object os = this->os();
        lock_ = os.attr("open")(output_folder(state_["directory"]), os.attr("O_RDONLY"));  // may be gone
        then_always(
            [&] {
                nb::object fcntl = nb::module_::import_("fcntl");
                pyglue::catch_error([&] { fcntl.attr("flock")(lock_, fcntl.attr("LOCK_EX")); });
                RecordTables tables = known();
                nb::object stamp = record_stamp(state_["path"]);
                if (stamp.is_none() || !pyglue::equal(stamp, tables.stamp)) {
                    tables = RecordTables();
                    pyglue::catch_error([&] { tables = read_result_record(state_["path"]); });
                    keep_known(state_, tables);
                }
                changed_ = take_over_ended(tables);
                tables_ = tables;
            },
            [&] {
                if (!tables_) unlock();
            });
    }

    // Write the record when it changed, under a new revision, and unlock the folder (transact).  Until it is
    // written, the record this run knows is not the file's: the next change reads the file again.
    void finish() {
        then_always(
            [&] {
                if (!changed_) return;
                state_["known_stamp"] = nb::none();
                nb::object revision = nb::module_::import_("os").attr("urandom")(16).attr("hex")();
                nb::object text = tables_->text(revision);
                state_["known_file_lines"] = tables_->file_lines;
                write_text_file(a_, state_["path"], {text});
                state_["known_stamp"] = record_stamp(state_["path"]);
            },
            [&] { unlock(); });
    }

    void unlock() {
        tables_.reset();
        changed_ = false;
        nb::object folder = std::move(lock_);
        lock_ = nb::object();
        if (folder.is_valid()) os().attr("close")(folder);
    }

    // The claim `held` of the name `name` leaves the record.  A file that its program wrote under the name -- one
    // is there now, and none was when the name was claimed -- and that the record does not give to anyone yet is
    // given to the claim's owner, as the program would have noted it.  (A file that had the name before stays the
    // record's as it was: none can tell whether the program replaced it.)  This run then knows the file as the
    // record gives it (owner_of).
    void give_back(RecordTables& tables, nb::handle name, nb::handle held) {
        if (pyglue::truthy(held[2]) && !tables.files.contains(name) &&
            pyglue::truthy(os().attr("path").attr("lexists")(output_path(state_["directory"], name)))) {
            tables.set_file(name, held[0]);
            state_["owners"].attr("setdefault")(name, held[0]);
        }
        tables.drop_claim(name);
    }

    // The claims of programs that have ended without giving them back (program_ended) are given back for them
    // (give_back).  Returns whether it changed the tables.
    bool take_over_ended(RecordTables& tables) {
        nb::object here = state_["program"];
        bool changed = false;
        for (const nb::object& program : pyglue::held_items(tables.claim_groups.attr("keys")())) {
            if (pyglue::equal(program, here) || !program_ended(program, here)) continue;
            for (const nb::object& name : pyglue::held_items(tables.claim_groups[program].attr("keys")()))
                give_back(tables, name, tables.claims[name]);
            changed = true;
        }
        return changed;
    }

    nb::object os() const { return global(a_, PYGLUE_ID("os")); }
    static nb::object termination() { return nb::module_::import_("kavex.utils.termination"); }
    void warn(nb::handle text) const { global(a_, PYGLUE_ID("log")).attr("warning")(text); }

    const Args& a_;
    nb::handle self_;  // the command
    nb::dict state_;
    // While the record is being changed (transact): the folder, open and locked, and the record as read.
    nb::object lock_;
    std::optional<RecordTables> tables_;
    bool changed_ = false;
    bool claiming_ = false;  // within claiming()
    // Within claiming(), from its first change of the record: the run's own record of names and its claims as they
    // were before it.
    std::pair<nb::object, nb::object> before_claiming_;
};

// Save the notes of the run's record of results of the command `self`, if its run opened one.
inline void save_result_record(const Args& a, nb::handle self) {
    nb::object held = self.attr("__dict__").attr("get")("_result_record");
    if (!held.is_none()) ResultRecord(a, self, held["directory"]).save();
}

// Run `work`, then save the notes of the run's record of results (save_result_record), also when `work`
// raised (its error is then raised as it was): an interrupted run leaves its record saying whose are the
// results it wrote.
template <class Work>
void with_record_saved(const Args& a, nb::handle self, Work&& work) {
    then_always(work, [&] { save_result_record(a, self); });
}

// Run `work`, the part of a run that uses the record of results it opened, then end the run's use of the record
// (ResultRecord::close), also when `work` raised: its claims never outlive it.
template <class Work>
void with_record_closed(const Args& a, nb::handle self, Work&& work) {
    then_always(work, [&] { ResultRecord::close(a, self); });
}

// A command or feature on a device has result files of kinds that say different things (its parsed structure
// and its exception file, say), named `prefix` followed by an ending.  Once a run has reached an outcome for it,
// the files of the other kinds (`endings`) that an earlier run left would stand beside it as though this run had
// produced them: each is removed with the module's `os` when the record of results gives it to the same owner.
// One that the record does not give to that owner -- another's, or one it cannot tell (a folder of an earlier
// version, a file a user put there) -- is kept, and named in one warning line on the module's `log`, as is one
// that cannot be removed.  (Where a run wrote no result because its files could not be written, nothing is
// removed: the earlier files stay as they were, as a failed write leaves them.)
inline void remove_earlier_results(const Args& a, const ResultRecord& record, nb::handle owner, nb::handle prefix,
                                   std::initializer_list<const char*> endings) {
    nb::object os = global(a, PYGLUE_ID("os")), log = global(a, PYGLUE_ID("log"));
    for (const char* ending : endings) {
        nb::object path = prefix + nb::str(ending);
        // The empty file that took a name for this run is no earlier result: it goes as the run ends.
        if (!pyglue::truthy(os.attr("path").attr("lexists")(path)) || record.unwritten_placeholder(path)) continue;
        if (!pyglue::equal(record.owner_of(path), owner)) {
            log.attr("warning")(nb::str("kept {}: the folder's record of results does not say it is an earlier result "
                                        "of {} (remove it by hand if it is)").format(path, owner_text(owner)));
            continue;
        }
        nb::object failed = pyglue::catch_error([&] { os.attr("remove")(path); });
        if (failed.is_valid() && !pyglue::is_instance(failed, PyExc_FileNotFoundError))
            log.attr("warning")(
                nb::str("could not remove {}, a result of an earlier run: {}").format(path, error_line(failed)));
    }
}

// ---- naming the files ----------------------------------------------------------------------------------------

// What naming the files of an owner does: `reserve` notes its own name before the run claims any (so that no
// other owner's numbered name takes it), `claim` gives it the name its files are written under.
enum class Naming { reserve, claim };

// The prefix of the files that `owner` (a device's connection log, a command or feature on a device) writes:
// its files are the prefix followed by each of `endings`.  It is `prefix` when none of those files is another
// owner's yet, else the first of `prefix`-2, `prefix`-3 ... whose files are all free and none of which another
// owner owns by itself (own_names); the files are then recorded as the owner's (output_names).  Two devices,
// commands or features whose texts clean to the same file part ("a/b" and "a-b") thus never write the same
// file, and a numbered name never takes the own name of another one of the run ("a-b-2"): the later one gets
// the numbered prefix, which its summary names -- and keeps it in later runs into the folder, whose record of
// results gives its names to it.  With the folder's `record`, the files are claimed in it (ResultRecord::claim)
// before they are the owner's: a name that another program writing into the folder at once has taken is not
// given either.  With Naming::reserve the files of `prefix` are only noted as owned by `owner`, and `prefix` is
// returned.
inline nb::object name_files(nb::handle self, nb::handle owner, nb::handle prefix,
                             std::initializer_list<const char*> endings, Naming naming = Naming::claim,
                             ResultRecord* record = nullptr) {
    nb::object names = output_names(self), own = own_names(self);
    if (naming == Naming::reserve) {
        for (const char* ending : endings) own.attr("setdefault")(prefix + nb::str(ending), owner);
        return nb::borrow(prefix);
    }
    for (int n = 1;; ++n) {
        nb::object candidate = n == 1 ? nb::borrow(prefix) : nb::object(prefix + nb::str("-{}").format(n));
        nb::list files;
        for (const char* ending : endings) files.append(candidate + nb::str(ending));
        bool free = true;
        for (nb::handle file : files) {
            nb::object holder = names.attr("get")(file);
            free = free && (holder.is_none() || holder.equal(owner));
            nb::object own_holder = own.attr("get")(file);
            free = free && (n == 1 || own_holder.is_none() || own_holder.equal(owner));
        }
        if (!free || (record && !record->claim(files, owner, names))) continue;
        for (nb::handle file : files) names[file] = owner;
        return candidate;
    }
}

// The connection log of a device: connection_<name>.txt in the output directory, its name cleaned as the
// other file names are and kept apart from the other devices' (name_files).
inline nb::object connection_log_path(nb::handle self, nb::handle directory, nb::handle device_name,
                                      Naming naming = Naming::claim, ResultRecord* record = nullptr) {
    nb::object prefix = output_path(directory, nb::str("connection_{}").format(file_part(device_name)));
    return name_files(self, result_owner("connection log", nb::str(""), device_name), prefix, {".txt"}, naming,
                      record) +
           nb::str(".txt");
}

}  // namespace quarl_cli
