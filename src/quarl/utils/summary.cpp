// quarl.utils.summary: boxed text reports of a fixed width, filled row by row and written through the
// module logger one record per row, each at the log level the row carries.
#include "pyglue/pyglue.hpp"

#include <utility>
#include <vector>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::add;
using pyglue::call_method;
using pyglue::getattr;
using pyglue::global;
using pyglue::less;
using pyglue::setattr;
using pyglue::text_form;
using pyglue::truthy;
using pyglue::steal_checked;

constexpr const char* module_name = "quarl.utils.summary";

// len(obj) as an int object
nb::object length_of(nb::handle obj) { return nb::int_(pyglue::length(obj)); }
nb::object sub(nb::handle a, nb::handle b) { return steal_checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return steal_checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

// ---- wrapping ---------------------------------------------------------------------------------

// The blanks of the standard text wrapper: each of them becomes one space before wrapping.
bool wrapper_blank(Py_UCS4 ch) { return ch == ' ' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// text[start:end] with its wrapper blanks made spaces.
nb::object munged_substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    nb::object line = steal_checked(PyUnicode_Substring(text, start, end));
    Py_ssize_t n = end - start;
    int kind = PyUnicode_KIND(line.ptr());
    const void* data = PyUnicode_DATA(line.ptr());
    bool translate = false;
    for (Py_ssize_t i = 0; i < n && !translate; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        translate = wrapper_blank(ch) && ch != ' ';
    }
    if (!translate) return line;
    // Same characters but blanks, and blanks are ASCII: the substring's width fits the result exactly.
    nb::object munged = steal_checked(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(line.ptr())));
    void* out = PyUnicode_DATA(munged.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        PyUnicode_WRITE(kind, out, i, wrapper_blank(ch) ? ' ' : ch);
    }
    return munged;
}

// A chunk of the text as the standard wrapper splits it (a run of blanks, a word, a piece of a
// hyphenated word, a dash run), or a piece of one; `blank` also for an empty piece, which the wrapper
// drops as it drops blanks.
struct Chunk {
    Py_ssize_t start, end;
    bool blank;
    Py_ssize_t size() const { return end - start; }
};

// The character classes of the wrapper's word-splitting expression, as the regular-expression engine
// defines them for text.
bool is_word(Py_UCS4 ch) { return Py_UNICODE_ISALNUM(ch) || ch == '_'; }
bool is_letter(Py_UCS4 ch) { return is_word(ch) && !Py_UNICODE_ISDECIMAL(ch); }
bool is_word_punct(Py_UCS4 ch) {
    return is_word(ch) || ch == '!' || ch == '"' || ch == '\'' || ch == '&' || ch == '.' || ch == ',' || ch == '?';
}

// Splits a text into chunks exactly as the standard wrapper's expression does: blank runs; a dash run of
// two or more between a word character or punctuation and a word character (an em-dash); otherwise a
// word, ended by a blank, the end, a hyphen between letters ("up-to") or the start of an em-dash.
class ChunkSplitter {
public:
    ChunkSplitter(PyObject* text)
        : n_(PyUnicode_GET_LENGTH(text)), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)),
          dashes_(size_t(n_) + 1, 0) {
        for (Py_ssize_t i = n_ - 1; i >= 0; --i) dashes_[size_t(i)] = at(i) == '-' ? dashes_[size_t(i) + 1] + 1 : 0;
    }

    std::vector<Chunk> split() const {
        std::vector<Chunk> chunks;
        Py_ssize_t p = 0;
        while (p < n_) {
            Py_ssize_t end = p + 1;
            if (blank(p)) {
                while (end < n_ && blank(end)) ++end;
            } else if (p > 0 && is_word_punct(at(p - 1)) && em_dash(p)) {
                end = p + dashes_[size_t(p)];
            } else {
                end = word_end(p);
            }
            chunks.push_back({p, end, blank(p)});
            p = end;
        }
        return chunks;
    }

private:
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    bool blank(Py_ssize_t i) const { return wrapper_blank(at(i)); }
    bool letter(Py_ssize_t i) const { return i >= 0 && i < n_ && is_letter(at(i)); }
    // Two or more dashes from q, then a word character.
    bool em_dash(Py_ssize_t q) const {
        Py_ssize_t run = dashes_[size_t(q)];
        return run >= 2 && q + run < n_ && is_word(at(q + run));
    }
    // A hyphen at q that splits a word: letters before it ("ab-" or "a-b-") and after it ("cd", "c-d").
    bool splitting_hyphen(Py_ssize_t q) const {
        if (q >= n_ || at(q) != '-') return false;
        bool before = (letter(q - 2) && letter(q - 1)) || (letter(q - 3) && q >= 2 && at(q - 2) == '-' && letter(q - 1));
        bool after = letter(q + 1) && (letter(q + 2) || (q + 2 < n_ && at(q + 2) == '-' && letter(q + 3)));
        return before && after;
    }
    // The end of the shortest word from p (p is not blank) that one of the endings closes.
    Py_ssize_t word_end(Py_ssize_t p) const {
        for (Py_ssize_t q = p + 1;; ++q) {
            if (splitting_hyphen(q)) return q + 1;
            if (q == n_ || blank(q)) return q;
            if (is_word_punct(at(q - 1)) && em_dash(q)) return q;
        }
    }

    Py_ssize_t n_;
    int kind_;
    const void* data_;
    std::vector<Py_ssize_t> dashes_;  // length of the dash run starting at each position
};

// Wrap `text` at `width` columns exactly as textwrap.wrap(text, width) does with its default options
// (the same chunks, the same cutting of long words, the same dropping of blanks, quirks included).
// Texts holding tabs or whitespace other than the wrapper's own blanks go to the standard wrapper:
// for those it returns false and leaves `lines` alone.
bool wrap_plain(PyObject* text, Py_ssize_t width, nb::list& lines) {
    if (width <= 0) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!wrapper_blank(ch) && (ch == '\t' || Py_UNICODE_ISSPACE(ch))) return false;
    }
    std::vector<Chunk> chunks = ChunkSplitter(text).split();

    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;  // each line is one span of the text
    std::vector<Chunk> line;
    size_t next = 0;
    while (next < chunks.size()) {
        line.clear();
        Py_ssize_t used = 0;
        if (chunks[next].blank && !spans.empty()) ++next;  // no line starts with blanks but the first
        while (next < chunks.size() && used + chunks[next].size() <= width) {
            used += chunks[next].size();
            line.push_back(chunks[next++]);
        }
        if (next < chunks.size() && chunks[next].size() > width) {
            // A chunk longer than a line: take what fits (possibly nothing), cut after its last hyphen
            // there when something other than hyphens precedes it, and leave the rest.
            Chunk& rest = chunks[next];
            Py_ssize_t take = width - used;
            Py_ssize_t hyphen = -1;
            for (Py_ssize_t i = take - 1; i >= 0 && hyphen < 0; --i)
                if (PyUnicode_READ(kind, data, rest.start + i) == '-') hyphen = i;
            if (hyphen > 0) {
                for (Py_ssize_t i = 0; i < hyphen; ++i)
                    if (PyUnicode_READ(kind, data, rest.start + i) != '-') {
                        take = hyphen + 1;
                        break;
                    }
            }
            line.push_back({rest.start, rest.start + take, rest.blank || take == 0});
            rest.start += take;
        }
        if (!line.empty() && line.back().blank) line.pop_back();
        if (!line.empty()) spans.emplace_back(line.front().start, line.back().end);
    }
    for (auto [start, end] : spans)
        if (PyList_Append(lines.ptr(), munged_substring(text, start, end).ptr()) < 0) pyglue::throw_pending();
    return true;
}

// Append the lines of one text wrapped at `width` (an int when `columns` >= 0).
void wrap_into(const Args& a, nb::handle text, nb::handle width, Py_ssize_t columns, nb::list& lines) {
    if (columns >= 0 && PyUnicode_Check(text.ptr()) && wrap_plain(text.ptr(), columns, lines)) return;
    nb::object textwrap = global(a, PYGLUE_ID("textwrap"));
    nb::object wrapped = getattr(textwrap, PYGLUE_ID("wrap"))(text, width);
    steal_checked(PyObject_CallMethodOneArg(lines.ptr(), PYGLUE_ID("extend"), wrapped.ptr()));
}

// "| {msg} {l:>{width}}" with l "|" and the field width `width` - len(line) - 3.
nb::object make_row(nb::handle line, nb::handle width, Py_ssize_t columns) {
    if (columns >= 0 && PyUnicode_Check(line.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
        Py_ssize_t field = columns - n - 3;
        if (field >= 1) {
            nb::object row = steal_checked(PyUnicode_New(columns, PyUnicode_MAX_CHAR_VALUE(line.ptr())));
            int kind = PyUnicode_KIND(row.ptr());
            void* data = PyUnicode_DATA(row.ptr());
            PyUnicode_WRITE(kind, data, 0, '|');
            PyUnicode_WRITE(kind, data, 1, ' ');
            if (PyUnicode_CopyCharacters(row.ptr(), 2, line.ptr(), 0, n) < 0) pyglue::throw_pending();
            for (Py_ssize_t i = 2 + n; i < columns - 1; ++i) PyUnicode_WRITE(kind, data, i, ' ');
            PyUnicode_WRITE(kind, data, columns - 1, '|');
            return row;
        }
    }
    nb::object field = sub(sub(width, length_of(line)), nb::int_(3));
    return nb::str("| {msg} {l:>{width}}").attr("format")(nb::arg("msg") = line, nb::arg("l") = "|",
                                                          nb::arg("width") = field);
}

// The width as a C integer, or -1 when it is not a plain int that fits (the generic path then does the
// same arithmetic on the Python objects).
Py_ssize_t columns_of(nb::handle width) {
    if (!PyLong_CheckExact(width.ptr())) return -1;
    Py_ssize_t w = PyLong_AsSsize_t(width.ptr());
    if (w == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return w < 0 ? -1 : w;
}

// ---- Msg --------------------------------------------------------------------------------------

void msg_init(Args a) {
    enum { p_self, p_msg, p_level };
    setattr(a[p_self], PYGLUE_ID("msg"), a[p_msg]);
    setattr(a[p_self], PYGLUE_ID("level"), a[p_level]);
}

// ---- Summary ----------------------------------------------------------------------------------

void summary_init(Args a) {
    enum { p_self, p_title, p_width };
    nb::handle self = a[p_self], title = a[p_title], width = a[p_width];
    setattr(self, PYGLUE_ID("lenght"), nb::int_(4));
    setattr(self, PYGLUE_ID("title"), title);
    setattr(self, PYGLUE_ID("width"), width);
    setattr(self, PYGLUE_ID("summary_msgs"), nb::list());
    nb::object inner = sub(width, nb::int_(2));
    nb::str bar("|");
    setattr(self, PYGLUE_ID("title_line"), add(add(nb::str("+"), mul(nb::str("="), inner)), nb::str("+")));
    setattr(self, PYGLUE_ID("subtitle_line"), add(add(bar, mul(nb::str("="), inner)), bar));
    setattr(self, PYGLUE_ID("sep_line"), add(add(bar, mul(nb::str("-"), inner)), bar));
    setattr(self, PYGLUE_ID("star_line"), add(add(bar, mul(nb::str("*"), inner)), bar));
    call_method(self, PYGLUE_ID("add_title_line"));
    call_method(self, PYGLUE_ID("add_message"), title);
    call_method(self, PYGLUE_ID("add_title_line"));
}

void append_row(nb::handle msgs, nb::handle msg_class, nb::handle text, nb::handle level) {
    nb::object row = msg_class(text, level);
    if (PyList_Check(msgs.ptr())) {
        if (PyList_Append(msgs.ptr(), row.ptr()) < 0) pyglue::throw_pending();
    } else {
        steal_checked(PyObject_CallMethodOneArg(msgs.ptr(), PYGLUE_ID("append"), row.ptr()));
    }
}

void append_line_row(const Args& a, PyObject* line_attr) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object msg_class = global(a, PYGLUE_ID("Msg"));
    append_row(getattr(self, PYGLUE_ID("summary_msgs")), msg_class, getattr(self, line_attr), nb::str("info"));
}

void add_title_line(Args a) { append_line_row(a, PYGLUE_ID("title_line")); }
void add_subtitle_line(Args a) { append_line_row(a, PYGLUE_ID("subtitle_line")); }
void add_sep_line(Args a) { append_line_row(a, PYGLUE_ID("sep_line")); }
void add_star_line(Args a) { append_line_row(a, PYGLUE_ID("star_line")); }

void add_message(Args a) {
    enum { p_self, p_msg, p_indent, p_level };
    nb::handle self = a[p_self], msg = a[p_msg], level = a[p_level];
    nb::object level_length = length_of(level);
    if (less(getattr(self, PYGLUE_ID("lenght")), level_length)) setattr(self, PYGLUE_ID("lenght"), level_length);

    nb::object width = getattr(self, PYGLUE_ID("width"));
    Py_ssize_t columns = columns_of(width);
    nb::object text_width = sub(width, nb::int_(4));
    Py_ssize_t text_columns = columns >= 0 ? columns - 4 : -1;

    // Collect every line first: a failure part-way adds no row.
    nb::list lines;
    if (PyList_Check(msg.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(msg.ptr());
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(msg.ptr()); ++i)
            wrap_into(a, nb::borrow(PyList_GET_ITEM(msg.ptr(), i)), text_width, text_columns, lines);
    } else {
        wrap_into(a, msg, text_width, text_columns, lines);
    }
    if (PyList_GET_SIZE(lines.ptr()) == 0) return;

    nb::object msg_class = global(a, PYGLUE_ID("Msg"));
    nb::object msgs = getattr(self, PYGLUE_ID("summary_msgs"));
    // Held, not in the list: a line that is no text runs its own code (its length, its format), which may
    // empty any list holding it.
    for (const nb::object& line : pyglue::held_items(lines))
        append_row(msgs, msg_class, make_row(line, width, columns), level);
}

void print_rows(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object logger = global(a, PYGLUE_ID("logger"));
    nb::object rows = steal_checked(PyObject_GetIter(getattr(self, PYGLUE_ID("summary_msgs")).ptr()));
    nb::str blank(" ");
    while (PyObject* item = PyIter_Next(rows.ptr())) {
        nb::object row = nb::steal(item);
        nb::object level = getattr(row, PYGLUE_ID("level"));
        nb::object level_length = length_of(level);
        nb::object lenght = getattr(self, PYGLUE_ID("lenght"));
        if (less(level_length, lenght)) {
            nb::object prefix = mul(blank, sub(lenght, level_length));
            setattr(row, PYGLUE_ID("msg"), add(prefix, getattr(row, PYGLUE_ID("msg"))));
        }
        nb::object method = steal_checked(PyObject_GetAttr(logger.ptr(), level.ptr()));
        steal_checked(PyObject_CallOneArg(method.ptr(), getattr(row, PYGLUE_ID("msg")).ptr()));
    }
    if (PyErr_Occurred()) pyglue::throw_pending();
}

// ---- section and profile blocks ---------------------------------------------------------------

nb::object device_header(nb::handle device) { return add(nb::str("* Summary for device: "), text_form(device)); }

nb::object add_indent(Args a) {
    enum { p_self, p_msg, p_end };
    nb::str prefix = truthy(a[p_end]) ? nb::str("    - ") : nb::str("    ");
    return add(prefix, a[p_msg]);
}

void summarize_section(Args a) {
    enum { p_self, p_message, p_device, p_level, p_end };
    nb::handle self = a[p_self], message = a[p_message], device = a[p_device], level = a[p_level];
    nb::handle end = a[p_end];
    if (truthy(device)) {
        call_method(self, PYGLUE_ID("add_message"), device_header(device));
        call_method(self, PYGLUE_ID("add_sep_line"));
    }
    nb::object indented = call_method(self, PYGLUE_ID("add_indent"), message, end);
    self.attr("add_message")(indented, nb::arg("level") = level);
    call_method(self, PYGLUE_ID("add_subtitle_line"));
}

void summarize_profile(Args a) {
    enum { p_self, p_device, p_diff, p_golden, p_PTS };
    nb::handle self = a[p_self], device = a[p_device], diff = a[p_diff], golden = a[p_golden], pts = a[p_PTS];
    call_method(self, PYGLUE_ID("add_message"), device_header(device));
    const char* loc;
    const char* loc2;
    if (truthy(pts)) {
        loc = truthy(golden) ? "pts_golden_config" : "Common Setup snapshot";
        loc2 = "OPS object snapspshot";
    } else {
        loc = "original configuration taken at common setup";
        loc2 = "the one taken at common cleanup";
    }
    if (truthy(diff)) {
        nb::object text = steal_checked(PyUnicode_FromFormat(
            "Comparison between %s and %s is different as per the following diffs:\n", loc, loc2));
        self.attr("add_message")(call_method(self, PYGLUE_ID("add_indent"), text), nb::arg("level") = "error");
        nb::object diff_text = steal_checked(PyObject_Str(diff.ptr()));
        nb::object diff_lines = steal_checked(PyUnicode_Splitlines(diff_text.ptr(), 0));
        self.attr("add_message")(diff_lines, nb::arg("level") = "error");
    } else {
        nb::object text =
            steal_checked(PyUnicode_FromFormat("Comparison between %s and OPS object snapshots are equal", loc));
        self.attr("add_message")(call_method(self, PYGLUE_ID("add_indent"), text), nb::arg("level") = "info");
    }
    call_method(self, PYGLUE_ID("add_star_line"));
}

// ---- TriggerSummary ---------------------------------------------------------------------------

nb::object split_lines(nb::handle text) { return steal_checked(PyObject_CallMethodNoArgs(text.ptr(), PYGLUE_ID("splitlines"))); }

void summarize_trigger(Args a) {
    enum { p_self, p_description, p_info };
    nb::handle self = a[p_self], description = a[p_description], info = a[p_info];
    self.attr("summarize")("Description", split_lines(description), nb::arg("indent") = true);
    nb::object yaml = global(a, PYGLUE_ID("yaml"));
    nb::object dumped = yaml.attr("dump")(info, nb::arg("default_flow_style") = false, nb::arg("indent") = 4);
    self.attr("summarize")("Trigger datafile parameters:", split_lines(dumped), nb::arg("indent") = true);
}

void summarize(Args a) {
    enum { p_self, p_title, p_message, p_indent };
    nb::handle self = a[p_self], title = a[p_title], message = a[p_message], indent = a[p_indent];
    self.attr("add_message")(title, nb::arg("indent") = indent);
    call_method(self, PYGLUE_ID("add_sep_line"));
    self.attr("add_message")(message, nb::arg("indent") = indent);
    call_method(self, PYGLUE_ID("add_subtitle_line"));
}

}  // namespace

PYGLUE_MODULE(summary, m) {
    pyglue::Module mod(m);
    mod.attr("yaml", nb::module_::import_("yaml"));
    mod.attr("logging", nb::module_::import_("logging"));
    mod.attr("textwrap", nb::module_::import_("textwrap"));
    mod.attr("logger", pyglue::get_logger(nb::str(module_name)));

    pyglue::ClassBuilder summary(mod, "Summary");
    summary.def({"__init__", "(self, title, width)", pyglue::adapt<summary_init>})
        .def({"add_title_line", "(self)", pyglue::adapt<add_title_line>})
        .def({"add_subtitle_line", "(self)", pyglue::adapt<add_subtitle_line>})
        .def({"add_sep_line", "(self)", pyglue::adapt<add_sep_line>})
        .def({"add_star_line", "(self)", pyglue::adapt<add_star_line>})
        .def({"add_message", "(self, msg, indent=False, level='info')", pyglue::adapt<add_message>})
        .def({"print", "(self)", pyglue::adapt<print_rows>})
        .def({"summarize_section", "(self, message, device=None, level='info', end=True)",
              pyglue::adapt<summarize_section>, "Build a summary section as per the provided info"})
        .def({"summarize_profile", "(self, device, diff=None, golden=False, PTS=True)",
              pyglue::adapt<summarize_profile>, "Summarize PTS"})
        .def({"add_indent", "(self, msg, end=True)", pyglue::adapt<add_indent>});
    nb::object summary_class = summary.finish();

    pyglue::ClassBuilder trigger(mod, "TriggerSummary", summary_class);
    trigger
        .def({"summarize_trigger", "(self, description, info)", pyglue::adapt<summarize_trigger>,
              "Build a summary table for the trigger"})
        .def({"summarize", "(self, title, message, indent=False)", pyglue::adapt<summarize>,
              "Build a summary table as per the provided info"});
    trigger.finish();

    pyglue::ClassBuilder msg(mod, "Msg");
    msg.def({"__init__", "(self, msg, level='info')", pyglue::adapt<msg_init>});
    msg.finish();
}
