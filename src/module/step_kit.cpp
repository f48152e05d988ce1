// The step kit's lookups, lazily made numbers and window snapshots.
#include "module/step_kit.hpp"

#include "module/name_lookup.hpp"
#include "module/numpy_api.hpp"
#include "module/protocol.hpp"

namespace pulsaro {

CallSite CallSite::find(PyObject* global, PyObject* attribute, PyObject* inner) {
    CallSite site;
    Ref owner = lookup_global(global);
    if (!owner) return site;
    site.ran_no_code_ = PyModule_CheckExact(owner.get());
    Ref fn = get_attr(owner.get(), attribute);
    if (fn && inner) {
        // The first attribute is the owner of the second, so for np.linalg.solve the flag stays
        // true only if np and np.linalg are both exact modules.
        site.ran_no_code_ = site.ran_no_code_ && PyModule_CheckExact(fn.get());
        fn = get_attr(fn.get(), inner);
    }
    site.fn_ = std::move(fn);
    return site;
}

Borrowed Number::object() {
    // A failed call's number has neither object nor double, so it skips this and returns empty.
    if (!object_ && native_) {
        object_ = type_ == Type::float64 ? new_float64(value_)
                                         : Ref::steal(PyFloat_FromDouble(value_));
    }
    return Borrowed(object_.get());
}

WindowSnapshot::WindowSnapshot(PyObject* window)
    : list_(window), n_(PyList_CheckExact(window) ? samples::length_of(window) : 0),
      items_(n_), values_(n_) {
    if (n_ == 0 || !items_.data() || !values_.data()) return;
    PyObject* const* items = samples::items_of(window);
    bool numpy_scalars = false;  // a NumPy double's value is its float layout's too
    if (!samples::read_reals(items, n_, values_.data(), &numpy_scalars)) return;
    // References are taken only once every item has been read, so a failed read leaves the
    // destructor nothing to release.
    for (std::size_t i = 0; i < n_; ++i) items_.data()[i] = new_reference(items[i]);
    held_ = true;
}

WindowSnapshot::~WindowSnapshot() {
    if (!held_) return;
    for (std::size_t i = 0; i < n_; ++i) Py_DECREF(items_.data()[i]);
}

bool WindowSnapshot::unchanged() const {
    if (!held_ || samples::length_of(list_) != n_) return false;
    // The item array is fetched afresh because a list that grew and shrank back may have moved it.
    PyObject* const* now = samples::items_of(list_);
    for (std::size_t i = 0; i < n_; ++i) {
        // Identity decides: an equal float in another object counts as a change.
        if (now[i] != items_.data()[i]) return false;
    }
    return true;
}

}  // namespace pulsaro
