// Traceback entries for the module's functions.
#pragma once

#include <Python.h>

#include <new>

namespace pulsaro {

// File name that every entry of the module reports.
inline constexpr const char* kSourceFile = "pulsaro.cpp";

// Adds one entry (function name, the module's source file, line) to the
// pending exception, with the module namespace as the entry's globals.
void add_traceback(const char* function_name, int line);

// The current line of a running method body. A body notes the line of each
// step before the step runs; when the body fails, its entry carries that line.
struct Frame {
    const char* function_name;
    int line = 0;

    void at(int step_line) { line = step_line; }
    template <class T>
    T* leave(T* result) {
        if (!result) add_traceback(function_name, line);
        return result;
    }
};

// Runs a method body's steps under its entry: a failure leaves with the
// entry at the line of the failing step, and memory running out in the C++
// parts is the interpreter's MemoryError like any other.
template <class Steps>
PyObject* run_body(const char* function_name, Steps&& steps) {
    Frame f{function_name};
    PyObject* result = nullptr;
    try {
        result = steps(f);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        result = nullptr;
    }
    return f.leave(result);
}

}  // namespace pulsaro
