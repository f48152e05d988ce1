// The module's function type: binding a call's arguments, running the
// method's body under its traceback entry, and the attributes that signature
// introspection reads.
#include "module/function.hpp"

#include <structmember.h>

#include <new>
#include <vector>

#include "module/binding.hpp"
#include "module/process_state.hpp"
#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro {

namespace {

// Runs a method's body under its entry: a failure leaves with the entry at
// the line of the failing step, and memory running out in the C++ parts is
// the interpreter's MemoryError like any other.
PyObject* run_body(const MethodSpec& spec, PyObject* const* args) {
    Frame f{spec.entry_name};
    PyObject* result = nullptr;
    try {
        result = spec.body(f, args);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        result = nullptr;
    }
    return f.leave(result);
}

PyObject* call_bound(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& spec = *f->spec;
    if (spec.form == CallForm::one_argument) {
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (bind_one_argument(spec, nargs, nkw) < 0) return nullptr;
        return run_body(spec, args);
    }
    PyObject* bound[kMaxParams];
    if (bind_keywords(spec, f->defaults, args, nargs, kwnames, bound) < 0) {
        add_traceback(spec.entry_name, spec.first_line);
        return nullptr;
    }
    return run_body(spec, bound);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return call_bound(reinterpret_cast<Function*>(callable), args, PyVectorcall_NARGS(nargsf),
                      kwnames);
}

// Calls that arrive with a tuple and a dictionary (the type's __call__ slot).
// The dictionary's keys are passed on unchecked, so a key that is not a
// string reaches the binding rules and their message.
PyObject* call_with_dict(PyObject* callable, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<Ref> held;
    held.reserve(static_cast<size_t>(nargs + 2 * nkw));
    std::vector<PyObject*> stack;
    stack.reserve(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        held.push_back(Ref::take(PyTuple_GET_ITEM(args, i)));
        stack.push_back(held.back().get());
    }
    Ref kwnames;
    if (nkw > 0) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, j = 0;
        PyObject *key, *value;
        while (j < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), j, new_reference(key));
            held.push_back(Ref::take(value));
            stack.push_back(held.back().get());
            ++j;
        }
    }
    return call_bound(reinterpret_cast<Function*>(callable), stack.data(), nargs, kwnames.get());
}

// The vectors of the call above may fail to grow: that is a MemoryError.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    try {
        return call_with_dict(callable, args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return new_reference(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<pulsaro function %U at %p>", f->qualname, self);
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    clear_reference(f->name);
    clear_reference(f->qualname);
    clear_reference(f->doc);
    clear_reference(f->module);
    clear_reference(f->defaults);
    clear_reference(f->globals);
    clear_reference(f->code);
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// No annotations, but an empty annotations dictionary: signature
// introspection on 3.9 treats an object as a function only when its
// __annotations__ is a dictionary.
PyObject* get_annotations(PyObject*, void*) { return PyDict_New(); }

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    FunctionType.tp_name = "pulsaro.function";
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_call = function_call;
    FunctionType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_members = function_members;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_descr_get = function_descr_get;
    return PyType_Ready(&FunctionType);
}

Ref make_function(const MethodSpec& spec, PyObject* defaults, PyObject* code) {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref::take(Py_None);
    if (!name || !qualname || !doc) return Ref();
    auto* f = PyObject_New(Function, &FunctionType);
    if (!f) return Ref();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = doc.release();
    f->module = new_reference(consts.pulsaro);
    f->defaults = new_reference(defaults ? defaults : Py_None);
    f->globals = new_reference(process_state.module_dict);
    f->code = new_reference(code);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

Ref make_code(const MethodSpec& spec) {
    // An empty code object carries the name, file and first line; its
    // parameters are then filled in, so signature introspection sees them.
    Ref empty = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, spec.name, spec.first_line)));
    if (!empty) return Ref();
    Ref varnames = Ref::steal(PyTuple_New(spec.n_params));
    if (!varnames) return Ref();
    for (int i = 0; i < spec.n_params; ++i) {
        PyTuple_SET_ITEM(varnames.get(), i, new_reference(consts.*(spec.params[i])));
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) return Ref();
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i,s:i,s:O}", "co_argcount", spec.n_params,
                                          "co_nlocals", spec.n_params, "co_varnames",
                                          varnames.get()));
    if (!kwargs) return Ref();
    return Ref::steal(PyObject_Call(replace.get(), consts.empty_tuple, kwargs.get()));
}

}  // namespace pulsaro
