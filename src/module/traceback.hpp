// Traceback entries for the module's functions.
#pragma once

#include <Python.h>

namespace pulsaro {

// File name that every entry of the module reports.
inline constexpr const char* kSourceFile = "pulsaro.cpp";

// Adds one entry (function name, the module's source file, line) to the
// pending exception, with the module namespace as the entry's globals.
void add_traceback(const char* function_name, int line);

// The current line of a running method body. The call machinery
// (function.cpp) gives each body its frame, under the method's entry name; a
// body notes the line of each step before the step runs, and when the body
// fails, its entry carries that line.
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

}  // namespace pulsaro
