// Owned and borrowed interpreter references.
//
// Every new reference the module receives is put into a Ref at once, so an
// early return on any error path releases it exactly once. Borrowed references
// stay plain PyObject* and are never released.
#pragma once

#include <Python.h>

#include <utility>

namespace pulsaro {

class Ref {
public:
    Ref() = default;
    ~Ref() { Py_XDECREF(ptr_); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    // Adopt a new reference (the result of a call that returns one).
    static Ref steal(PyObject* obj) {
        Ref r;
        r.ptr_ = obj;
        return r;
    }
    // Take a new strong reference to a borrowed object.
    static Ref take(PyObject* obj) {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Hand ownership back to the interpreter (a return value, a stolen slot).
    PyObject* release() {
        PyObject* obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }
    void reset() {
        PyObject* old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace pulsaro
