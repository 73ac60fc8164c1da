// The function type: C++ functions that behave like Python functions.
//
// A function object carries its declared parameters (parsed once from signature text), binds
// arguments itself in a vectorcall entry point and hands the C++ implementation one borrowed item
// per parameter.  It binds as a method through tp_descr_get (and takes the interpreter's
// method-call shortcut), pickles by reference to its qualified name, answers inspect.signature()
// and keeps an attribute dictionary.
#include "pyglue/pyglue.hpp"

#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

namespace pyglue {
namespace {

// The enumerator order is load-bearing: get_signature casts a Kind to int and uses it as an index
// into kind_names, so the two lists have to change together.
enum class Kind : unsigned char { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // The C++ body. call_bound invokes it with one item per declared parameter, so it can index
    // items by position without checking how the caller spelled the arguments.
    Impl impl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weaklist;
    // Arbitrary object given to make_function, or null. It is handed to impl on each call, which
    // is how a closure reaches its captured state.
    PyObject* data;
    PyObject* globals;         // the defining module's dict, or null
    PyObject* text_signature;  // the declared parameter list, as given
    PyObject* signature;       // inspect.Signature, built on first request
    // Parameters in declaration order: names, kinds, defaults (null: required).
    PyObject* names;  // tuple of interned str
    // Runs parallel to names and defaults: index i describes the same parameter in all three. It
    // is held by pointer because the object comes from the Python allocator, which runs no C++
    // constructors or destructors; make_function creates it and function_dealloc deletes it.
    std::vector<Kind>* kinds;
    std::vector<PyObject*>* defaults;  // owned references or null
    // Also the index of the first parameter that a positional argument cannot fill. Positional
    // arguments from this index on go to the *args tuple or are an error.
    Py_ssize_t n_positional;           // positional-only plus positional-or-keyword
    Py_ssize_t var_positional;         // index, or -1
    Py_ssize_t var_keyword;            // index, or -1
    // True only when no parameter has a default or a special kind. It lets function_vectorcall
    // pass the caller's array straight through when the argument count matches.
    bool simple;                       // only positional-or-keyword parameters
};

// Null until the first make_function call creates the type. is_function checks for that, so it can
// be asked before any function exists.
PyTypeObject* function_type = nullptr;

// ---- signature text ---------------------------------------------------------------------------

struct ParsedParam {
    // Bare name, with leading stars and surrounding whitespace removed by parse_signature.
    std::string name;
    Kind kind;
    std::string default_expr;  // empty: none
};

// Text made up only of whitespace has no first kept character, so it returns an empty string
// before the npos positions can be used in the substr arithmetic.
std::string strip(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Split "a, b=(1, 2), *c" at top-level commas.
std::vector<std::string> split_params(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    // Counts open brackets of all three sorts together. In "a, b=(1, 2)" the comma after 1 is seen
    // at depth 1 and stays in the text, giving "a" and "b=(1, 2)".
    int depth = 0;
    // Holds the quote character that opened the current string literal, or 0 outside one.
    // Brackets, commas and the other quote character have no meaning until that same character
    // closes it.
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            current += c;
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the literal.
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            parts.push_back(strip(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // The last piece has no comma after it and is added here. Empty text and a trailing comma
    // leave nothing to add, so "()" yields no parameters and "(a,)" yields one.
    if (!strip(current).empty()) parts.push_back(strip(current));
    return parts;
}

// Turns signature text into parameters in declaration order. For "(a, /, b, *, c=1)" the result is
// a positional-only, b positional-or-keyword and c keyword-only with default text "1"; the two
// markers produce no entry. Default text is only cut out here, and make_function evaluates it
// later. A null signature means no parameters.
std::vector<ParsedParam> parse_signature(const char* signature) {
    std::string text = strip(signature ? signature : "()");
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        throw_error(PyExc_SystemError, ("malformed signature text: " + text).c_str());
    std::vector<ParsedParam> params;
    bool keyword_only = false;
    for (const std::string& part : split_params(text.substr(1, text.size() - 2))) {
        if (part == "/") {
            // The slash applies backwards: whatever was declared before it becomes
            // positional-only, so kinds already assigned are rewritten.
            for (auto& p : params) p.kind = Kind::positional_only;
            continue;
        }
        if (part == "*") {
            keyword_only = true;
            continue;
        }
        ParsedParam p;
        std::string decl = part;
        // The first equals sign separates name from default, so later ones belong to the
        // expression: "a='x=y'" gives the name a and the default 'x=y'.
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
            decl = strip(part.substr(0, eq));
            p.default_expr = strip(part.substr(eq + 1));
        }
        // The two-star test has to come first, since a "**" declaration also begins with "*" and
        // would otherwise be taken for *args.
        if (decl.rfind("**", 0) == 0) {
            p.kind = Kind::var_keyword;
            p.name = decl.substr(2);
        } else if (decl.rfind("*", 0) == 0) {
            p.kind = Kind::var_positional;
            p.name = decl.substr(1);
            // Parameters after *args can be reached only by keyword, just as after a bare star.
            keyword_only = true;
        } else {
            p.kind = keyword_only ? Kind::keyword_only : Kind::positional_or_keyword;
            p.name = decl;
        }
        params.push_back(std::move(p));
    }
    return params;
}

// ---- argument binding -------------------------------------------------------------------------

PyObject* callable_name(FunctionObject* f) { return f->qualname ? f->qualname : f->name; }

// The position of the parameter that the keyword `key` names: -1 when none does, -2 when comparing raised (the
// error set).  Matched as the interpreter matches keywords: by identity (interned names), then by the
// keyword's own equality, whose errors are raised; a keyword is never hashed.
Py_ssize_t find_param(FunctionObject* f, PyObject* key) {
    Py_ssize_t n = PyTuple_GET_SIZE(f->names);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->names, i) == key) return i;
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int same = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->names, i), Py_EQ);
        if (same) return same > 0 ? i : -2;
    }
    return -1;
}

// "'a', 'b' and 'c'", as the interpreter lists missing arguments.
PyObject* join_names(const std::vector<PyObject*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names are joined as "'a' and 'b'", while three or more get a comma before the last:
        // "'a', 'b', and 'c'".
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        PyObject* r = PyObject_Repr(names[i]);
        if (!r) return nullptr;
        const char* utf8 = PyUnicode_AsUTF8(r);
        if (!utf8) {
            Py_DECREF(r);
            return nullptr;
        }
        out += utf8;
        Py_DECREF(r);
    }
    return PyUnicode_FromString(out.c_str());
}

// Sets a TypeError that names all the missing arguments at once. If building the list fails, the
// error from that failure stays set instead, so the caller returns null in either case.
void missing_error(FunctionObject* f, const std::vector<PyObject*>& names, const char* what) {
    PyObject* joined = join_names(names);
    if (!joined) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", callable_name(f),
                 (Py_ssize_t)names.size(), what, names.size() == 1 ? "" : "s", joined);
    Py_DECREF(joined);
}

// The items, like data and globals, are borrowed. An implementation that keeps one beyond the call
// needs its own reference.
PyObject* call_bound(FunctionObject* f, PyObject* const* items) {
    return f->impl(Args{items, f->data, reinterpret_cast<PyObject*>(f), f->globals});
}

// Binds in a fixed order: surplus positionals into a tuple, positionals into slots, keywords into
// slots or a dict, then defaults. A null slot means "not given yet" throughout, which is how
// duplicates and missing arguments are detected. It returns null with an error set on failure.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // nargsf may carry the vectorcall offset flag in its top bit, so the count has to be extracted
    // with the macro.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->names);
    // With an exact positional match and nothing to default, the caller's array already has the
    // layout impl expects, so no slots are needed.
    if (f->simple && nkw == 0 && nargs == nparams) return call_bound(f, args);

    // Up to 16 parameters are bound on the stack, and larger signatures use the vector. Either way
    // the slots hold borrowed pointers and need no cleanup on the error returns.
    PyObject* small[16];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (nparams > 16) {
        large.resize(nparams);
        slots = large.data();
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = nullptr;
    // They live until this function returns, so the borrowed pointers placed in slots remain valid
    // while impl runs.
    nb::object var_args, var_kwargs;  // owned holders for the *args tuple and **kwargs dict

    if (nargs > f->n_positional) {
        if (f->var_positional < 0) {
            // Counts parameters without a default to choose the wording. With (a, b=1) and three
            // arguments, required is 1 and n_positional is 2, giving "takes from 1 to 2 positional
            // arguments but 3 were given".
            Py_ssize_t required = 0;
            for (Py_ssize_t i = 0; i < f->n_positional; ++i)
                if (!(*f->defaults)[i]) ++required;
            if (required == f->n_positional)
                PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                             callable_name(f), f->n_positional, f->n_positional == 1 ? "" : "s", nargs,
                             nargs == 1 ? "was" : "were");
            else
                PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                             callable_name(f), required, f->n_positional, nargs, nargs == 1 ? "was" : "were");
            return nullptr;
        }
        var_args = nb::steal(PyTuple_New(nargs - f->n_positional));
        if (!var_args) return nullptr;
        for (Py_ssize_t i = f->n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(var_args.ptr(), i - f->n_positional, Py_NewRef(args[i]));
    }
    for (Py_ssize_t i = 0; i < nargs && i < f->n_positional; ++i) slots[i] = args[i];

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Vectorcall stores keyword values directly after the positional ones, in the order of
        // kwnames.
        PyObject* value = args[nargs + k];
        Py_ssize_t i = find_param(f, key);
        if (i == -2) return nullptr;
        // An unknown name is treated like a **kwargs entry. The index is tested first because -1
        // cannot be used on kinds.
        Kind kind = i >= 0 ? (*f->kinds)[i] : Kind::var_keyword;
        // Besides unknown names, this takes keywords that match a parameter which cannot be filled
        // by keyword. With (a, /, **kw), the call f(1, a=2) binds a to 1 and puts a=2 into kw;
        // without **kw the same keyword is an error.
        if (i < 0 || kind == Kind::var_positional || kind == Kind::var_keyword || kind == Kind::positional_only) {
            if (f->var_keyword < 0) {
                if (i >= 0 && kind == Kind::positional_only)
                    PyErr_Format(PyExc_TypeError,
                                 "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                                 callable_name(f), key);
                else
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                                 callable_name(f), key);
                return nullptr;
            }
            if (!var_kwargs) {
                var_kwargs = nb::steal(PyDict_New());
                if (!var_kwargs) return nullptr;
            }
            if (PyDict_SetItem(var_kwargs.ptr(), key, value) < 0) return nullptr;
            continue;
        }
        // The slot was filled by a positional argument or an earlier keyword. Defaults are applied
        // only after this loop, so they cannot cause a false duplicate.
        if (slots[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", callable_name(f), key);
            return nullptr;
        }
        slots[i] = value;
    }

    // Gathered over the whole parameter list before anything is raised, so one error can name
    // every missing argument of its kind. Missing positionals are reported ahead of missing
    // keyword-only ones.
    std::vector<PyObject*> missing_positional, missing_keyword;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (slots[i]) continue;
        Kind kind = (*f->kinds)[i];
        if (kind == Kind::var_positional) {
            // When no surplus arguments were given, impl still receives an empty tuple, and
            // likewise an empty dict for **kwargs, so it need not test for null.
            if (!var_args) var_args = nb::steal(PyTuple_New(0));
            slots[i] = var_args.ptr();
        } else if (kind == Kind::var_keyword) {
            if (!var_kwargs) var_kwargs = nb::steal(PyDict_New());
            slots[i] = var_kwargs.ptr();
        } else if ((*f->defaults)[i]) {
            // Borrowed from the function object. As in Python, one default object is shared by all
            // calls, so a mutable default keeps its changes.
            slots[i] = (*f->defaults)[i];
        } else {
            (kind == Kind::keyword_only ? missing_keyword : missing_positional)
                .push_back(PyTuple_GET_ITEM(f->names, i));
        }
    }
    if (!missing_positional.empty()) {
        missing_error(f, missing_positional, "positional");
        return nullptr;
    }
    if (!missing_keyword.empty()) {
        missing_error(f, missing_keyword, "keyword-only");
        return nullptr;
    }
    if (f->var_positional >= 0) slots[f->var_positional] = var_args.ptr();
    if (f->var_keyword >= 0) slots[f->var_keyword] = var_kwargs.ptr();
    return call_bound(f, slots);
}

// ---- type slots -------------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->data);
    Py_VISIT(f->globals);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->signature);
    if (f->defaults)
        for (PyObject* d : *f->defaults) Py_VISIT(d);
    return 0;
}

// Breaks reference cycles through the fields listed in function_traverse. The names and signature
// text stay until function_dealloc, because the getters, callable_name and find_param use them
// without null checks.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->data);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->signature);
    if (f->defaults)
        for (PyObject*& d : *f->defaults) Py_CLEAR(d);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking comes first, so that a collection triggered by the releases below cannot traverse
    // a half-dismantled object.
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->names);
    Py_CLEAR(f->text_signature);
    delete f->kinds;
    delete f->defaults;
    tp->tp_free(self);
    // The type is released last, after its tp_free has been used; this may be the final reference
    // to it.
    Py_DECREF(tp);
}

// Access through a class or on None yields the function itself, and access through an instance
// yields a bound method that passes obj as the first argument.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", callable_name(f), self);
}

// A string result tells pickle to store a global reference, which is looked up by this name in the
// function's module. Only functions reachable under their qualified name can therefore be pickled.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(callable_name(reinterpret_cast<FunctionObject*>(self)));
}

// Builds the inspect.Signature from the parsed parameters and caches it. On failure nothing is
// cached, and the C++ exception is turned into a Python error because it must not cross into the
// interpreter.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->signature) return Py_NewRef(f->signature);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object empty = parameter.attr("empty");
        static const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                           "KEYWORD_ONLY", "VAR_KEYWORD"};
        nb::list params;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->names); ++i) {
            // A null default becomes Parameter.empty, the marker for "required", which keeps it
            // distinct from a default of None.
            PyObject* d = (*f->defaults)[i];
            params.append(parameter(nb::handle(PyTuple_GET_ITEM(f->names, i)),
                                    parameter.attr(kind_names[int((*f->kinds)[i])]),
                                    nb::arg("default") = d ? nb::handle(d) : nb::handle(empty)));
        }
        f->signature = inspect.attr("Signature")(params).release().ptr();
        return Py_NewRef(f->signature);
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

PyObject* get_text_signature(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->text_signature);
}

int set_str_member(PyObject** slot, PyObject* value, const char* what) {
    // value is null when the attribute is being deleted; that is refused too, so the field never
    // becomes null through a setter.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Py_SETREF stores the new string before releasing the old one, so code run by that release
    // finds a valid field.
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_member(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_member(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are not ordinary attributes: PyType_FromSpec reads them to learn where
// the attribute dictionary, weak reference list and vectorcall pointer sit in the struct.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, which unpacks the tuple and dict and calls the same
// vectorcall entry, so both calling routes share one binder.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating a
// bound method. That is valid only while function_descr_get binds in just that way.
PyType_Spec function_spec = {
    "quarl.builtin_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* get_function_type() {
    if (!function_type) {
        function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!function_type) throw_pending();
    }
    return function_type;
}

// Evaluates a default as a Python expression. Without globals it uses a temporary dict, and
// without locals the globals serve as both, so names in the expression resolve as they would at
// module level.
nb::object eval_default(const std::string& expr, nb::handle globals, nb::handle locals) {
    nb::object g = globals ? nb::borrow(globals) : nb::steal(PyDict_New());
    // Evaluation needs builtins in the globals. An existing entry is left alone; otherwise one is
    // added to the caller's dict.
    if (!PyDict_GetItemString(g.ptr(), "__builtins__")) PyDict_SetItemString(g.ptr(), "__builtins__", PyEval_GetBuiltins());
    PyObject* value = PyRun_String(expr.c_str(), Py_eval_input, g.ptr(), locals ? locals.ptr() : g.ptr());
    return steal_checked(value);
}

}  // namespace

nb::object make_function(const FunctionDef& def, nb::handle module, nb::handle qualname, nb::handle globals,
                         nb::handle locals, nb::handle data) {
    PyTypeObject* tp = get_function_type();
    // Parsed before the object is allocated, so malformed text throws with nothing to undo.
    std::vector<ParsedParam> params = parse_signature(def.signature);
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw_pending();
    // Fill every field before anything can fail, so dealloc sees a consistent object.
    f->vectorcall = function_vectorcall;
    f->impl = def.impl;
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = qualname ? Py_NewRef(qualname.ptr()) : Py_NewRef(f->name);
    f->module = Py_XNewRef(module.ptr());
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->data = Py_XNewRef(data.ptr());
    f->globals = globals && PyDict_Check(globals.ptr()) ? Py_NewRef(globals.ptr()) : nullptr;
    f->text_signature = PyUnicode_FromString(def.signature ? def.signature : "()");
    f->signature = nullptr;
    f->names = PyTuple_New(Py_ssize_t(params.size()));
    f->kinds = new std::vector<Kind>();
    f->defaults = new std::vector<PyObject*>(params.size(), nullptr);
    f->n_positional = 0;
    f->var_positional = -1;
    f->var_keyword = -1;
    f->simple = true;
    // From here the holder owns the object, and any throw below releases it through
    // function_dealloc.
    nb::object holder = nb::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);
    if (!f->name || !f->doc || !f->text_signature || !f->names) throw_pending();
    // Defaults are evaluated once, here, in declaration order. An exception from one of them
    // leaves this function and no function object is returned.
    for (size_t i = 0; i < params.size(); ++i) {
        const ParsedParam& p = params[i];
        PyObject* pname = PyUnicode_InternFromString(p.name.c_str());
        if (!pname) throw_pending();
        PyTuple_SET_ITEM(f->names, Py_ssize_t(i), pname);
        f->kinds->push_back(p.kind);
        if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) ++f->n_positional;
        if (p.kind == Kind::var_positional) f->var_positional = Py_ssize_t(i);
        if (p.kind == Kind::var_keyword) f->var_keyword = Py_ssize_t(i);
        if (p.kind != Kind::positional_or_keyword || !p.default_expr.empty()) f->simple = false;
        if (!p.default_expr.empty()) (*f->defaults)[i] = eval_default(p.default_expr, globals, locals).release().ptr();
    }
    return holder;
}

// Names the inner function as Python does: inside "Model.fit", a definition called "step" gets
// "Model.fit.<locals>.step". Module and globals come from outer, which must be a function of this
// type because it is cast unchecked. With no locals passed, defaults see only the globals.
nb::object make_closure(const FunctionDef& def, PyObject* outer, nb::handle data) {
    auto* o = reinterpret_cast<FunctionObject*>(outer);
    nb::object qualname = steal_checked(PyUnicode_FromFormat("%U.<locals>.%s", callable_name(o), def.name));
    return make_function(def, o->module, qualname, nb::handle(o->globals), nb::handle(), data);
}

// An exact type test is enough, since the type spec lacks the flag that permits subclasses.
bool is_function(PyObject* obj) { return function_type && Py_IS_TYPE(obj, function_type); }

// Casts without checking, so call it only on an object for which is_function is true.
Impl function_impl(PyObject* fn) { return reinterpret_cast<FunctionObject*>(fn)->impl; }

}  // namespace pyglue
