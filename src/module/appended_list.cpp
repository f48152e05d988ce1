// Filling a new list in one go, with the spare capacity appends would leave
// (appended_list.hpp): the capacity is measured on the running interpreter.
#include "module/appended_list.hpp"
#include "module/refs.hpp"

namespace pulsaro {

namespace {

// Counts whose capacity is measured and kept.
constexpr std::size_t kMeasured = 4096;

// The capacity count appends leave an empty list with, measured once on the
// running interpreter's own list (the growth rule differs between
// versions); 0 when it cannot be measured.
Py_ssize_t appended_capacity(std::size_t count) {
    static Py_ssize_t kept[kMeasured + 1];
    if (kept[count] != 0) return kept[count];
    Ref probe = Ref::steal(PyList_New(0));
    if (!probe) {
        PyErr_Clear();
        return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (PyList_Append(probe.get(), Py_None) < 0) {
            PyErr_Clear();
            return 0;
        }
    }
    kept[count] = reinterpret_cast<PyListObject*>(probe.get())->allocated;
    return kept[count];
}

void release(PyObject** items, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < count; ++i) Py_DECREF(items[i]);
}

}  // namespace

bool append_all(PyObject* list, PyObject** items, std::size_t count) {
    auto* target = reinterpret_cast<PyListObject*>(list);
    if (count > 0 && count <= kMeasured && PyList_CheckExact(list) && Py_SIZE(list) == 0 &&
        target->ob_item == nullptr) {
        const Py_ssize_t capacity = appended_capacity(count);
        if (capacity >= static_cast<Py_ssize_t>(count)) {
            auto** slots = static_cast<PyObject**>(
                PyMem_Malloc(static_cast<std::size_t>(capacity) * sizeof(PyObject*)));
            if (!slots) {
                release(items, 0, count);
                PyErr_NoMemory();
                return false;
            }
            for (std::size_t i = 0; i < count; ++i) slots[i] = items[i];
            target->ob_item = slots;
            target->allocated = capacity;
            Py_SET_SIZE(target, static_cast<Py_ssize_t>(count));
            return true;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int appended = PyList_Append(list, items[i]);
        Py_DECREF(items[i]);
        if (appended < 0) {
            release(items, i + 1, count);
            return false;
        }
    }
    return true;
}

}  // namespace pulsaro
