// The iterator type behind the method bodies' generator expressions.
#include "module/genexpr.hpp"

#include "module/traceback.hpp"

namespace pulsaro {

namespace {

struct GenExpr {
    PyObject_HEAD
    GenExprTerms* terms;  // owned; nullptr once finished
    int line;
};

PyObject* genexpr_next(PyObject* self) {
    auto* g = reinterpret_cast<GenExpr*>(self);
    if (!g->terms) return nullptr;
    PyObject* item = g->terms->next();
    if (!item) {
        // Like a generator, it is finished after its last item or a failure.
        delete g->terms;
        g->terms = nullptr;
        if (PyErr_Occurred()) add_traceback(kGenExprEntry, g->line);
    }
    return item;
}

void genexpr_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GenExpr*>(self);
    delete g->terms;
    PyObject_Free(self);
}

PyTypeObject GenExprType = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

int ready_genexpr_type() {
    if (GenExprType.tp_flags & Py_TPFLAGS_READY) return 0;
    GenExprType.tp_name = "pulsaro.genexpr";
    GenExprType.tp_basicsize = sizeof(GenExpr);
    GenExprType.tp_dealloc = genexpr_dealloc;
    GenExprType.tp_flags = Py_TPFLAGS_DEFAULT;
    GenExprType.tp_iter = PyObject_SelfIter;
    GenExprType.tp_iternext = genexpr_next;
    return PyType_Ready(&GenExprType);
}

Ref make_genexpr(std::unique_ptr<GenExprTerms> terms, int line) {
    auto* g = PyObject_New(GenExpr, &GenExprType);
    if (!g) return Ref();
    g->terms = terms.release();
    g->line = line;
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace pulsaro
