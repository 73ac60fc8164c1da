// The shared argument step of the commands that read the framework's general options (shell, parse, learn,
// vantor and the create subcommands): a word that looks like one of the command's options without being it (a
// look-alike dash, another case, a close misspelling) is a usage error naming the option meant, the other unknown
// words are named in one warning line and left in the process arguments for later readers.
#pragma once

#include "pyglue/pyglue.hpp"

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// Dashes that a document or a keyboard layout puts where "-" was meant: the hyphen, the non-breaking hyphen,
// the figure, en and em dashes, the horizontal bar, the minus sign, and their small and full-width forms.
// argparse never reads a word that starts with one as an option.
constexpr const char* kLookalikeDashes = "\u2010\u2011\u2012\u2013\u2014\u2015\u2212\ufe58\ufe63\uff0d";

// An option as typed (`option`: a word up to its "="), and the same in ASCII: a leading run of dashes that
// holds a look-alike one becomes "--", or "-" before a single character ("—devices" is "--devices").
struct TypedOption {
    nb::object typed, ascii, body;  // body: what follows the leading dashes
    bool lookalike = false;         // the leading dashes hold a look-alike one

    explicit TypedOption(nb::handle option) : typed(nb::borrow(option)), ascii(nb::borrow(option)) {
        nb::str lookalikes(kLookalikeDashes);
        body = typed.attr("lstrip")(nb::str("-") + lookalikes);
        nb::object lead = pyglue::steal_checked(
            PyUnicode_Substring(typed.ptr(), 0, pyglue::length(typed) - pyglue::length(body)));
        lookalike = pyglue::truthy(lead.attr("strip")("-"));
        if (lookalike) ascii = nb::str(pyglue::length(body) == 1 ? "-" : "--") + body;
    }
};

// What the options of a command say of an option typed with a look-alike dash or in another case: the option it
// is but for that (`meant`), or the long options that its ASCII form begins, as argparse reads an abbreviation
// (`begun`).
struct Resemblance {
    nb::object meant;
    nb::list begun;
};

// The option of `options` that `option` looks like without being it: the same but for the case ("--DEVICES")
// or a look-alike dash ("—devices"); else -- when it has a look-alike dash, or is an ASCII long option that
// argparse matches with no option because of its case ("--DEV") -- the long options whose ASCII form, in any
// case, it begins.  An ASCII word that begins an option as typed is argparse's own abbreviation: it is left to
// argparse, which takes it or refuses it as ambiguous.
inline Resemblance lookalike_option(nb::handle options, const TypedOption& option) {
    nb::object folded = option.ascii.attr("casefold")();
    Resemblance found;
    bool long_option = pyglue::truthy(option.ascii.attr("startswith")("--")), abbreviation = false;
    for (nb::handle candidate : options) {
        if (pyglue::equal(candidate.attr("casefold")(), folded)) return {nb::borrow(candidate), nb::list()};
        if (!long_option || !pyglue::truthy(candidate.attr("startswith")("--"))) continue;
        if (pyglue::truthy(candidate.attr("casefold")().attr("startswith")(folded))) found.begun.append(candidate);
        abbreviation = abbreviation || pyglue::truthy(candidate.attr("startswith")(option.ascii));
    }
    if (abbreviation && !option.lookalike) found.begun = nb::list();
    if (found.begun.size() == 1) found.meant = found.begun[0];
    return found;
}

// Whether the option `negation` is the negation of `option`: "--no-x" of "--x".
inline bool negates(nb::handle negation, nb::handle option) {
    return pyglue::truthy(option.attr("startswith")("--")) &&
           pyglue::equal(negation, nb::str("--no-") + pyglue::steal_checked(PyUnicode_Substring(option.ptr(), 2, PY_SSIZE_T_MAX)));
}

// The option of `options` that the ASCII `option` is a close misspelling of ("--devcies": "--devices"), or an
// invalid object.  A suggestion is never the word itself, nor its negation or the option it negates: "--ipython"
// is no misspelling of "--no-ipython".
inline nb::object misspelt_option(nb::handle options, nb::handle option) {
    nb::object close_matches = nb::module_::import_("difflib").attr("get_close_matches");
    nb::object close = close_matches(option, options, nb::arg("n") = pyglue::length(options), nb::arg("cutoff") = 0.8);
    for (nb::handle candidate : close)
        if (!pyglue::equal(candidate, option) && !negates(candidate, option) && !negates(option, candidate))
            return nb::borrow(candidate);
    return nb::object();
}

// The words of `argv` that may be options: those before its first "--" (after it, every word is an argument).
inline nb::list option_words(nb::handle argv) {
    nb::list words;
    for (nb::handle word : argv) {
        if (PyUnicode_Check(word.ptr()) && pyglue::equal(word, "--")) break;
        words.append(word);
    }
    return words;
}

// The option part of a word that may be an option: up to its "=", when the word starts with a dash (ASCII or
// look-alike) and holds no blank (argparse reads a word with a blank as an argument).  Invalid otherwise.
inline nb::object option_part(nb::handle word) {
    if (!PyUnicode_Check(word.ptr()) || pyglue::length(word) < 2 || pyglue::truthy(word.attr("__contains__")(" ")))
        return nb::object();
    nb::object first = word[0];
    if (!pyglue::equal(first, "-") && !pyglue::truthy(nb::str(kLookalikeDashes).attr("__contains__")(first)))
        return nb::object();
    return word.attr("split")("=", 1)[0];
}

// Refuse, as a usage error of `parser`, a word among `words` (the command line before "--") that looks like one
// of the parser's options without being it (lookalike_option), naming the option meant; that begins two or more
// of them so, naming them as argparse names those an ambiguous abbreviation could match; or that starts with a
// look-alike dash and is a close misspelling of one (misspelt_option).  Run before the parser reads the line:
// argparse takes a word with a look-alike dash for an argument (parse would run it as a show command).
inline void refuse_lookalike_options(nb::handle parser, nb::handle words) {
    nb::list options = pyglue::new_list(parser.attr("_option_string_actions"));
    for (nb::handle word : words) {
        nb::object part = option_part(word);
        if (!part.is_valid() || pyglue::contains(options, part)) continue;
        TypedOption option(part);
        if (!pyglue::truthy(option.body)) continue;
        Resemblance resemblance = lookalike_option(options, option);
        if (resemblance.begun.size() > 1)
            parser.attr("error")(nb::str("ambiguous option: {} could match {}")
                                     .format(word, pyglue::join(", ", resemblance.begun)));
        nb::object meant = resemblance.meant;
        if (!meant.is_valid() && option.lookalike) meant = misspelt_option(options, option.ascii);
        if (meant.is_valid())
            parser.attr("error")(nb::str("unknown option '{}': did you mean '{}'?").format(part, meant));
    }
}

// The words of a command line that the command's `parser` does not know (`unknown`, in their order), of which
// those among `words` (before "--") may be options.  One of those that starts with "-" and is a close
// misspelling of one of the parser's options ("--devcies", "--ouput=snap") is a usage error that names the
// option meant (the parser's error: exit status 2, before anything runs).  The other words are left to later
// readers of the process arguments; one warning line on standard error names them, so that a word that nobody
// reads is not dropped unseen.
inline void check_unknown_words(nb::handle parser, nb::handle unknown, nb::handle words) {
    if (!pyglue::truthy(unknown)) return;
    nb::list options = pyglue::new_list(parser.attr("_option_string_actions"));
    for (nb::handle word : unknown) {
        nb::object part = option_part(word);
        if (!part.is_valid() || !pyglue::equal(part[0], "-") || !pyglue::contains(words, word)) continue;
        nb::object meant = misspelt_option(options, part);
        if (meant.is_valid())
            parser.attr("error")(nb::str("unknown option '{}': did you mean '{}'?").format(part, meant));
    }
    nb::object text = nb::module_::import_("shlex").attr("join")(unknown);
    nb::object line = nb::str("{}: warning: unrecognised arguments (left in the process arguments for other "
                              "readers): {}\n")
                          .format(parser.attr("prog"), text);
    nb::module_::import_("sys").attr("stderr").attr("write")(line);
}

// The shared argument step of the commands that read the framework's general options: refuse a word that looks
// like an option without being it (refuse_lookalike_options), parse the known arguments, refuse a misspelt
// option and name the other unknown words (check_unknown_words), and leave only the program path and the
// unrecognised arguments in sys.argv.
inline nb::object shared_parse_args(Args a) {
    enum { p_self, p_argv };
    nb::handle self = a[p_self];
    nb::object parser = self.attr("parser");
    self.attr("add_general_opts")(parser);
    nb::object sys = nb::module_::import_("sys");
    // The line is read twice: an argv of None is the process arguments, as the parser reads it.
    nb::object given = nb::borrow(a[p_argv]);
    if (given.is_none()) given = pyglue::steal_checked(PySequence_GetSlice(sys.attr("argv").ptr(), 1, PY_SSIZE_T_MAX));
    nb::list line = pyglue::new_list(given);
    nb::list words = option_words(line);
    refuse_lookalike_options(parser, words);
    nb::object parsed = parser.attr("parse_known_args")(line);
    nb::object args = parsed[0], unknown = parsed[1];
    check_unknown_words(parser, unknown, words);
    nb::list argv;
    argv.append(sys.attr("argv")[0]);
    nb::object extend = argv.attr("extend");
    extend(unknown);
    sys.attr("argv") = argv;
    return args;
}

}  // namespace quarl_cli
