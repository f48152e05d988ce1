// Adding an entry of the module's own source file to a pending exception.
#include "module/traceback.hpp"

#include <Python.h>
#include <frameobject.h>

#include "module/process_state.hpp"
#include "module/refs.hpp"

namespace pulsaro {

void add_traceback(const char* function_name, int line) {
    // The code object's first line is the line the entry shows: a fresh frame
    // of an empty code object reports its first line on every interpreter.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* globals = process_state.module_dict;
    Ref scratch_globals;
    if (!globals) {
        scratch_globals = Ref::steal(PyDict_New());
        globals = scratch_globals.get();
    }
    Ref code;
    Ref frame;
    if (globals) {
        code = Ref::steal(reinterpret_cast<PyObject*>(
            PyCode_NewEmpty(kSourceFile, function_name, line)));
    }
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals, nullptr)));
    }
    if (!frame) {
        // Could not build the entry: keep the original exception unchanged.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace pulsaro
