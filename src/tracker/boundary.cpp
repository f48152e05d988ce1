// pulsaro_tools._tracker_core: the thin interpreter boundary of the tracker's
// numeric core. Arrays come in through the buffer protocol (C-contiguous
// float64, as pulsaro_tools.tracker prepares them); numbers go out as floats
// or are written into arrays the caller made.
#include <Python.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "module/refs.hpp"
#include "tracker/core.hpp"

namespace {

using pulsaro::Ref;

// A Py_buffer that is released when it goes out of scope.
class BufferView {
public:
    BufferView() { std::memset(&view_, 0, sizeof view_); }
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // A C-contiguous float64 array of ndim dimensions (ndim 0: one or two);
    // `columns` > 0 fixes the second dimension. False with an exception set
    // otherwise.
    bool acquire(PyObject* obj, const char* name, int ndim, Py_ssize_t columns, bool writable) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
        if (writable) {
            flags |= PyBUF_WRITABLE;
        }
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
            return false;
        }
        held_ = true;
        if (view_.itemsize != sizeof(double) || view_.format == nullptr ||
            std::strcmp(view_.format, "d") != 0) {
            PyErr_Format(PyExc_TypeError, "%s must be a float64 array", name);
            return false;
        }
        const bool dims_ok = ndim == 0 ? (view_.ndim == 1 || view_.ndim == 2) : view_.ndim == ndim;
        if (!dims_ok || (view_.ndim == 2 && columns > 0 && view_.shape[1] != columns)) {
            PyErr_Format(PyExc_ValueError, "%s has the wrong shape", name);
            return false;
        }
        return true;
    }

    const double* data() const { return static_cast<const double*>(view_.buf); }
    double* mutable_data() const { return static_cast<double*>(view_.buf); }
    Py_ssize_t rows() const { return view_.shape[0]; }
    Py_ssize_t columns() const { return view_.ndim == 2 ? view_.shape[1] : 1; }

private:
    Py_buffer view_;
    bool held_ = false;
};

// Runs a step of the numeric core, whose only failure is running out of
// memory (its buffers are vectors): false with MemoryError set then.
template <typename Step>
bool run_core(Step&& step) {
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

struct CoreObject {
    PyObject_HEAD
    tracker::TrackerCore* core;
    // Set while update_many() runs the core without the interpreter lock:
    // every other use of the core is refused until it is done. Only read
    // and written with the lock held.
    bool busy;
};

PyTypeObject* core_type = nullptr;   // TrackerCore, made when the module is

// RuntimeError, false, if the core is being updated off the interpreter lock.
bool idle(PyObject* self) {
    if (reinterpret_cast<CoreObject*>(self)->busy) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this TrackerCore is being updated by update_many() in another thread; "
                        "it cannot be used until that is done");
        return false;
    }
    return true;
}

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"channels", "keep", nullptr};
    Py_ssize_t channels = 1;
    int keep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|np:TrackerCore", const_cast<char**>(keywords),
                                     &channels, &keep)) {
        return nullptr;
    }
    if (channels < 1 || channels > 64) {
        PyErr_SetString(PyExc_ValueError, "TrackerCore needs 1 to 64 PPG channels");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    auto* obj = reinterpret_cast<CoreObject*>(self.get());
    if (!run_core([obj, channels, keep] {
            obj->core = new tracker::TrackerCore(static_cast<std::size_t>(channels), keep != 0);
        })) {
        return nullptr;   // core still null: the dealloc deletes nothing
    }
    return self.release();
}

void core_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<CoreObject*>(self)->core;
    type->tp_free(self);
    Py_DECREF(type);   // instances of heap types own a reference to their type
}

tracker::TrackerCore* core_of(PyObject* self) { return reinterpret_cast<CoreObject*>(self)->core; }

bool expect_arguments(Py_ssize_t nargs, Py_ssize_t expected, const char* signature) {
    if (nargs != expected) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd arguments (%zd given)", signature, expected, nargs);
        return false;
    }
    return true;
}

// The PPG (n,) or (n, channels) and accelerometer (n, 3) buffers of one
// call, n >= 1, from its first two arguments; `expected` arguments in all,
// or TypeError naming the call's signature. `channels` 0 takes any count.
bool acquire_samples(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t expected,
                     const char* signature, Py_ssize_t channels, BufferView& ppg_view,
                     BufferView& acc_view) {
    if (!expect_arguments(nargs, expected, signature)) {
        return false;
    }
    if (!ppg_view.acquire(args[0], "ppg", 0, 0, false) || !acc_view.acquire(args[1], "acc", 2, 3, false)) {
        return false;
    }
    if (channels > 0 && ppg_view.columns() != channels) {
        PyErr_Format(PyExc_ValueError, "ppg has %zd channels, this stream %zd", ppg_view.columns(), channels);
        return false;
    }
    if (ppg_view.rows() != acc_view.rows() || ppg_view.rows() == 0 || ppg_view.columns() == 0) {
        PyErr_SetString(PyExc_ValueError, "ppg and acc must hold the same number (>= 1) of samples");
        return false;
    }
    return true;
}

Py_ssize_t stream_channels(PyObject* self) {
    return static_cast<Py_ssize_t>(core_of(self)->ppg_channels());
}

PyObject* estimate_tuple(const tracker::Estimate& e) {
    return Py_BuildValue("(dd)", e.bpm, e.confidence);
}

PyObject* core_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!idle(self)) {
        return nullptr;
    }
    BufferView ppg, acc;
    if (!acquire_samples(args, nargs, 2, "update(ppg, acc)", stream_channels(self), ppg, acc)) {
        return nullptr;
    }
    tracker::TrackerCore* core = core_of(self);
    tracker::Estimate estimate{};
    if (!run_core([&] {
            estimate = core->update(ppg.data(), acc.data(), static_cast<std::size_t>(ppg.rows()));
        })) {
        return nullptr;
    }
    return estimate_tuple(estimate);
}

PyObject* core_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!idle(self)) {
        return nullptr;
    }
    BufferView ppg, acc, bpm, confidence;
    const Py_ssize_t channels = stream_channels(self);
    if (!acquire_samples(args, nargs, 5, "run(ppg, acc, batch, bpm, confidence)", channels, ppg, acc)) {
        return nullptr;
    }
    const Py_ssize_t batch = PyLong_AsSsize_t(args[2]);
    if (batch == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!bpm.acquire(args[3], "bpm", 1, 0, true) ||
        !confidence.acquire(args[4], "confidence", 1, 0, true)) {
        return nullptr;
    }
    const Py_ssize_t batches = bpm.rows();
    // Division, not batches * batch: a huge `batch` would overflow the product.
    if (batch < 1 || confidence.rows() != batches || ppg.rows() % batch != 0 ||
        ppg.rows() / batch != batches) {
        PyErr_SetString(PyExc_ValueError,
                        "run() needs len(bpm) == len(confidence) batches of `batch` samples");
        return nullptr;
    }
    tracker::TrackerCore* core = core_of(self);
    const double* p = ppg.data();
    const double* a = acc.data();
    double* out_bpm = bpm.mutable_data();
    double* out_confidence = confidence.mutable_data();
    const bool ran = run_core([&] {
        for (Py_ssize_t b = 0; b < batches; ++b) {
            const tracker::Estimate e =
                core->update(p + b * batch * channels, a + 3 * b * batch, static_cast<std::size_t>(batch));
            out_bpm[b] = e.bpm;
            out_confidence[b] = e.confidence;
        }
    });
    if (!ran) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// One core's part of update_many(): the core (a strong reference, so a
// caller dropping it meanwhile frees nothing), its batch, its estimate.
struct Update {
    Ref core;
    BufferView ppg, acc;
    tracker::Estimate estimate{};
    bool ran = false;
};

// Marks the cores of a set busy and, whatever happens, idle again (with the
// interpreter lock held: it is destroyed before update_many() returns).
class BusySet {
public:
    ~BusySet() {
        for (CoreObject* obj : held_) {
            obj->busy = false;
        }
    }
    // An idle core (the caller has looked); reserve() made the room.
    void add(PyObject* core) {
        auto* obj = reinterpret_cast<CoreObject*>(core);
        obj->busy = true;
        held_.push_back(obj);
    }
    void reserve(std::size_t count) { held_.reserve(count); }

private:
    std::vector<CoreObject*> held_;
};

// update_many(updates): a list of (core, ppg, acc) tuples, each as
// core.update(ppg, acc) takes them; every batch is checked first, then all
// the cores run without the interpreter lock. The list of their (bpm,
// confidence) in order, None for a core that ran out of memory.
PyObject* update_many(PyObject*, PyObject* updates) {
    if (!PyList_Check(updates)) {
        PyErr_SetString(PyExc_TypeError, "update_many() takes a list of (core, ppg, acc) tuples");
        return nullptr;
    }
    // A copy of the list holding its own references: a batch's buffer export
    // may run Python code, which could empty the caller's list meanwhile.
    Ref items = Ref::steal(PyList_GetSlice(updates, 0, PY_SSIZE_T_MAX));
    if (!items) {
        return nullptr;
    }
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    std::vector<std::unique_ptr<Update>> set;
    BusySet busy;   // declared after `set`: the cores are idle again before their references go
    try {
        set.reserve(static_cast<std::size_t>(count));
        busy.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);   // a tuple's items stay while it does
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 ||
            !PyObject_TypeCheck(PyTuple_GET_ITEM(item, 0), core_type)) {
            PyErr_Format(PyExc_TypeError, "update_many(): item %zd is not a (core, ppg, acc) tuple", i);
            return nullptr;
        }
        PyObject* core = PyTuple_GET_ITEM(item, 0);
        std::unique_ptr<Update> update;
        if (!run_core([&] { update.reset(new Update()); })) {
            return nullptr;
        }
        update->core = Ref::take(core);
        if (reinterpret_cast<CoreObject*>(core)->busy) {
            PyErr_Format(PyExc_RuntimeError,
                         "update_many(): the core of item %zd is being updated already (twice in this list, "
                         "or by update_many() in another thread)", i);
            return nullptr;
        }
        if (!acquire_samples(&PyTuple_GET_ITEM(item, 1), 2, 2, "update_many(): an item's (ppg, acc)",
                             stream_channels(core), update->ppg, update->acc)) {
            return nullptr;
        }
        busy.add(core);
        set.push_back(std::move(update));   // reserved: no allocation
    }
    Py_BEGIN_ALLOW_THREADS
    for (const auto& update : set) {
        try {
            update->estimate = core_of(update->core.get())
                                   ->update(update->ppg.data(), update->acc.data(),
                                            static_cast<std::size_t>(update->ppg.rows()));
            update->ran = true;
        } catch (const std::bad_alloc&) {
            // this core's result is None; the others go on
        }
    }
    Py_END_ALLOW_THREADS
    Ref results = Ref::steal(PyList_New(count));
    if (!results) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Update& update = *set[static_cast<std::size_t>(i)];
        PyObject* result = update.ran ? estimate_tuple(update.estimate) : (Py_INCREF(Py_None), Py_None);
        if (result == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(results.get(), i, result);   // steals
    }
    return results.release();
}

// A 1-D float64 array of `places` values (one per `each`) for `call`:
// ValueError naming them otherwise.
bool acquire_places(PyObject* obj, const char* name, bool writable, Py_ssize_t places, const char* call,
                    const char* each, BufferView& view) {
    if (!view.acquire(obj, name, 1, 0, writable)) {
        return false;
    }
    if (view.rows() != places) {
        PyErr_Format(PyExc_ValueError, "%s needs %s of length %zd (one value per %s)", call, name, places, each);
        return false;
    }
    return true;
}

// The writable outputs bpm and confidence from args[first] and
// args[first + 1], one place per `each` (`places` of them).
bool acquire_outputs(PyObject* const* args, Py_ssize_t first, const char* call, const char* each,
                     Py_ssize_t places, BufferView& bpm, BufferView& confidence) {
    return acquire_places(args[first], "bpm", true, places, call, each, bpm) &&
           acquire_places(args[first + 1], "confidence", true, places, call, each, confidence);
}

PyObject* core_smooth(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!idle(self)) {
        return nullptr;
    }
    if (!expect_arguments(nargs, 2, "smooth(bpm, confidence)")) {
        return nullptr;
    }
    tracker::TrackerCore* core = core_of(self);
    if (core->drained() > 0) {
        PyErr_Format(PyExc_ValueError,
                     "smooth() needs every update held, and %zu were drained: smooth_chunk() takes them back",
                     core->drained());
        return nullptr;
    }
    BufferView bpm, confidence;
    if (!acquire_outputs(args, 0, "smooth()", "kept update", static_cast<Py_ssize_t>(core->kept()), bpm,
                         confidence)) {
        return nullptr;
    }
    if (!run_core([&] { core->smooth(bpm.mutable_data(), confidence.mutable_data()); })) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* core_kept(PyObject* self, PyObject*) {
    if (!idle(self)) {
        return nullptr;
    }
    const tracker::TrackerCore* core = core_of(self);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(core->kept()),
                         static_cast<Py_ssize_t>(core->kept_rows()));
}

PyObject* core_drain(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!idle(self)) {
        return nullptr;
    }
    if (!expect_arguments(nargs, 3, "drain(dt, rows, before)")) {
        return nullptr;
    }
    tracker::TrackerCore* core = core_of(self);
    const auto belief = static_cast<Py_ssize_t>(core->belief_size());
    BufferView dt, rows, before;
    if (!dt.acquire(args[0], "dt", 1, 0, true) ||
        !rows.acquire(args[1], "rows", 2, static_cast<Py_ssize_t>(core->row_width()), true) ||
        !acquire_places(args[2], "before", true, belief, "drain()", "mode and rate", before)) {
        return nullptr;
    }
    if (dt.rows() != static_cast<Py_ssize_t>(core->kept()) ||
        rows.rows() != static_cast<Py_ssize_t>(core->kept_rows())) {
        PyErr_Format(PyExc_ValueError, "drain() needs dt of %zu places and rows of %zu (as kept() says)",
                     core->kept(), core->kept_rows());
        return nullptr;
    }
    core->drain(dt.mutable_data(), rows.mutable_data(), before.mutable_data());
    Py_RETURN_NONE;
}

PyObject* core_smooth_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!idle(self)) {
        return nullptr;
    }
    const char* signature = "smooth_chunk(dt, rows, before, backward, bpm, confidence)";
    if (!expect_arguments(nargs, 6, signature)) {
        return nullptr;
    }
    tracker::TrackerCore* core = core_of(self);
    const auto belief = static_cast<Py_ssize_t>(core->belief_size());
    BufferView dt, rows, before, backward, bpm, confidence;
    if (!dt.acquire(args[0], "dt", 1, 0, false) ||
        !rows.acquire(args[1], "rows", 2, static_cast<Py_ssize_t>(core->row_width()), false) ||
        !acquire_places(args[2], "before", false, belief, "smooth_chunk()", "mode and rate", before) ||
        !acquire_places(args[3], "backward", true, belief, "smooth_chunk()", "mode and rate", backward) ||
        !acquire_outputs(args, 4, "smooth_chunk()", "time step", dt.rows(), bpm, confidence)) {
        return nullptr;
    }
    const std::size_t updates = static_cast<std::size_t>(dt.rows());
    const char* problem = tracker::TrackerCore::chunk_problem(dt.data(), updates,
                                                              static_cast<std::size_t>(rows.rows()));
    if (problem != nullptr) {
        PyErr_Format(PyExc_ValueError, "smooth_chunk(): %s", problem);
        return nullptr;
    }
    if (!run_core([&] {
            core->smooth_chunk(dt.data(), updates, rows.data(), before.data(), backward.mutable_data(),
                               bpm.mutable_data(), confidence.mutable_data());
        })) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* core_state(PyObject* self, PyObject*) {
    if (!idle(self)) {
        return nullptr;
    }
    const tracker::TrackerCore* core = core_of(self);
    const std::size_t size = core->state_size();
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) {
        return nullptr;
    }
    auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    if (!run_core([&] { core->write_state(out, size); })) {
        return nullptr;
    }
    return bytes.release();
}

PyObject* core_from_state(PyObject* type, PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    std::unique_ptr<tracker::TrackerCore> core;
    std::string problem;
    const bool made = run_core([&] {
        core = tracker::TrackerCore::from_state(static_cast<const unsigned char*>(view.buf),
                                                static_cast<std::size_t>(view.len), problem);
    });
    PyBuffer_Release(&view);
    if (!made) {
        return nullptr;
    }
    if (!core) {
        PyErr_Format(PyExc_ValueError, "not a tracker core's state: %s", problem.c_str());
        return nullptr;
    }
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    Ref self = Ref::steal(cls->tp_alloc(cls, 0));
    if (!self) {
        return nullptr;
    }
    reinterpret_cast<CoreObject*>(self.get())->core = core.release();
    return self.release();
}

// Pickled as its state, made again by from_state().
PyObject* core_reduce(PyObject* self, PyObject*) {
    Ref from_state = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_state"));
    if (!from_state) {
        return nullptr;
    }
    Ref state = Ref::steal(core_state(self, nullptr));
    if (!state) {
        return nullptr;
    }
    return Py_BuildValue("(O(O))", from_state.get(), state.get());
}

PyObject* screen(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    BufferView ppg, acc;
    if (!acquire_samples(args, nargs, 2, "screen(ppg, acc)", 0, ppg, acc)) {
        return nullptr;
    }
    const tracker::BatchScreen s =
        tracker::screen(ppg.data(), static_cast<std::size_t>(ppg.rows() * ppg.columns()), acc.data(),
                        static_cast<std::size_t>(ppg.rows()));
    return Py_BuildValue("(NNNd)", PyBool_FromLong(s.ppg_finite), PyBool_FromLong(s.acc_finite),
                         PyBool_FromLong(s.acc_all_zero), s.mean_magnitude);
}

PyObject* design(PyObject*, PyObject*) {
    Ref values = Ref::steal(PyDict_New());
    if (!values) {
        return nullptr;
    }
    std::vector<std::pair<std::string, std::vector<double>>> entries;
    if (!run_core([&] { entries = tracker::design_values(); })) {
        return nullptr;
    }
    for (const auto& entry : entries) {
        Ref numbers = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(entry.second.size())));
        if (!numbers) {
            return nullptr;
        }
        for (std::size_t i = 0; i < entry.second.size(); ++i) {
            PyObject* number = PyFloat_FromDouble(entry.second[i]);
            if (number == nullptr) {
                return nullptr;
            }
            PyTuple_SET_ITEM(numbers.get(), static_cast<Py_ssize_t>(i), number);   // steals
        }
        if (PyDict_SetItemString(values.get(), entry.first.c_str(), numbers.get()) < 0) {
            return nullptr;
        }
    }
    return values.release();
}

PyMethodDef core_methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_update)),
     METH_FASTCALL, "update(ppg, acc) -> (bpm or nan, confidence)"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_run)), METH_FASTCALL,
     "run(ppg, acc, batch, bpm, confidence): one update per batch, results written in place"},
    {"smooth", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_smooth)), METH_FASTCALL,
     "smooth(bpm, confidence): the offline track of every kept update, written in place"},
    {"kept", core_kept, METH_NOARGS,
     "kept() -> (updates, rows): what is held for the offline pass since the last drain"},
    {"drain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_drain)), METH_FASTCALL,
     "drain(dt, rows, before): hand the held updates out (time steps, NaN: not live; rows of the live "
     "ones; the forward belief before them) and forget them"},
    {"smooth_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_smooth_chunk)),
     METH_FASTCALL,
     "smooth_chunk(dt, rows, before, backward, bpm, confidence): the offline track of drained "
     "updates, backward message carried in place"},
    {"state", core_state, METH_NOARGS,
     "state() -> bytes: the stream's whole state, which from_state() makes a core of again"},
    {"from_state", core_from_state, METH_O | METH_CLASS,
     "from_state(data) -> TrackerCore: the core whose state() gave these bytes (ValueError for any "
     "other bytes)"},
    {"__reduce__", core_reduce, METH_NOARGS, "Pickled as its state()."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* core_channels(PyObject* self, void*) { return PyLong_FromSsize_t(stream_channels(self)); }

PyGetSetDef core_getset[] = {
    {"channels", core_channels, nullptr, "The stream's PPG channels.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot core_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_getset, core_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_methods, core_methods},
    {Py_tp_doc, const_cast<char*>("One stream's tracker state (numeric core).")},
    {0, nullptr},
};

PyType_Spec core_spec = {
    "pulsaro_tools._tracker_core.TrackerCore",
    sizeof(CoreObject),
    0,
    Py_TPFLAGS_DEFAULT,
    core_slots,
};

int exec_module(PyObject* module) {
    Ref type = Ref::steal(PyType_FromSpec(&core_spec));
    if (!type) {
        return -1;
    }
    core_type = reinterpret_cast<PyTypeObject*>(type.get());   // kept alive by the module
    if (PyModule_AddObject(module, "TrackerCore", type.get()) < 0) {
        return -1;
    }
    type.release();   // the module holds it now
    const long states = static_cast<long>(tracker::grid_states());
    if (PyModule_AddIntConstant(module, "STATES", states) < 0 ||
        PyModule_AddIntConstant(module, "ROW_WIDTH", 4 * states) < 0 ||
        PyModule_AddIntConstant(module, "BELIEF", 2 * states) < 0) {
        return -1;
    }
    return 0;
}

PyMethodDef module_methods[] = {
    {"design", design, METH_NOARGS, "The constants the core was built with."},
    {"update_many", update_many, METH_O,
     "update_many(updates) -> [(bpm or nan, confidence) or None, ...]: each (core, ppg, acc) of the list "
     "as core.update(ppg, acc), all without the interpreter lock (None: that core ran out of memory)"},
    {"screen", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(screen)), METH_FASTCALL,
     "screen(ppg, acc) -> (ppg finite, acc finite, acc all zero, mean row magnitude)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tracker_core",
    "Numeric core of pulsaro_tools.tracker.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tracker_core() { return PyModuleDef_Init(&module_def); }
