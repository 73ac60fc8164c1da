// quarl.ops.base.maker: the expansion of parser keywords into one combination per leaf (_product_dict).
#include "maker.hpp"

#include <memory>
#include <vector>

namespace makermod {

namespace {

// The choices of one parser keyword value, as a tuple: the walk reads them while the keys' own code (their
// hash) runs, which may empty any list holding them.
nb::object choices(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return nb::make_tuple(value);
        nb::object split = steal_checked(PyUnicode_Split(value.ptr(), nb::str(",").ptr(), -1));
        return steal_checked(PyList_AsTuple(split.ptr()));
    }
    if (PyLong_Check(value.ptr())) return nb::make_tuple(value);
    if (value.is_none()) return nb::make_tuple(nb::str(""));
    return steal_checked(PySequence_Tuple(value.ptr()));
}

// The combinations of _product_dict, produced one at a time; the conversions run at the first next().
struct ProductWalk final : pyglue::IteratorState {
    nb::object dicts;
    bool started = false, done = false;
    std::vector<nb::object> keys, alternatives;
    std::vector<Py_ssize_t> position;

    int traverse(visitproc visit, void* arg) const override {
        return pyglue::visit_objects(visit, arg, dicts, keys, alternatives);
    }

    PyObject* next() override {
        try {
            if (done) return nullptr;
            if (!started) {
                started = true;
                nb::object copy = new_dict();
                if (PyDict_Merge(copy.ptr(), dicts.ptr(), 1) < 0) pyglue::throw_pending();
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(copy.ptr(), &pos, &key, &value)) {
                    keys.push_back(nb::borrow(key));
                    alternatives.push_back(choices(nb::borrow(value)));
                }
                for (auto& choices_of_key : alternatives)
                    if (PyTuple_GET_SIZE(choices_of_key.ptr()) == 0) {
                        done = true;
                        return nullptr;
                    }
                position.assign(keys.size(), 0);
            } else {
                // Odometer step: the last key varies fastest.
                size_t i = keys.size();
                while (true) {
                    if (i == 0) {
                        done = true;
                        return nullptr;
                    }
                    --i;
                    if (++position[i] < PyTuple_GET_SIZE(alternatives[i].ptr())) break;
                    position[i] = 0;
                }
            }
            nb::object combination = new_dict();
            for (size_t i = 0; i < keys.size(); ++i)
                if (PyDict_SetItem(combination.ptr(), keys[i].ptr(),
                                   PyTuple_GET_ITEM(alternatives[i].ptr(), position[i])) < 0)
                    pyglue::throw_pending();
            return combination.release().ptr();
        } catch (...) {
            done = true;
            pyglue::translate_current_exception();
            return nullptr;
        }
    }
};

nb::object product_dict(Args a) {
    enum { p_dicts };
    auto walk = std::make_unique<ProductWalk>();
    walk->dicts = nb::borrow(a[p_dicts]);
    return pyglue::make_iterator(std::move(walk), "_product_dict");
}

}  // namespace

void define_keyword_expansion(pyglue::Module& mod) {
    mod.def({"_product_dict", "(dicts)", pyglue::adapt<product_dict>});
}

}  // namespace makermod
