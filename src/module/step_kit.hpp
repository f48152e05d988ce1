// The step kit: the questions every native stand-in asks before it computes
// in place of an interpreter-level step, answered in one place.
//
// A step of a method calls a function it finds at call time (np.mean,
// math.sqrt, PeakDetector.find_peaks, ...). C++ may give that call's result
// instead only while the function found is the very one it imitates
// (fast_path.hpp), and while the inputs the module already holds are still
// what the interpreter would read. So a step is a few lines:
//
//     CallSite mean = CallSite::find(consts.np, consts.mean);   // the lookup
//     if (!mean) return failure;                                // NameError, AttributeError, ...
//     if (mean.is(Callee::np_mean) && <inputs held natively>) -> the C++ result
//     else mean.call(<inputs as objects>)                       // built only now
//
// CallSite is the lookup, Number a result that is a double until an
// interpreter call needs its object, Outcome what a native attempt made of
// its step (Route: of a whole method), and WindowSnapshot a list of floats read once, which tells later
// whether the list still holds the very same items.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "module/fast_path.hpp"
#include "module/refs.hpp"
#include "module/sample_reader.hpp"

namespace pulsaro {

using fast_path::Builtin;
using fast_path::Callee;

// What a native attempt made of its step.
enum class Outcome {
    done,       // the step's work is done, its result kept where the step keeps it
    fell_back,  // nothing the interpreter can see has changed: the interpreter route takes over
    failed,     // an exception is set
};

// What the native route of a whole method gives: its result, a failure, or,
// having run no interpreter code, the word that the object protocol takes
// the call.
struct Route {
    Outcome outcome;
    Ref result;  // done: the method's result

    static Route fell_back() { return {Outcome::fell_back, Ref()}; }
    // An empty result is a failure, with the exception set.
    static Route finished(Ref result) {
        const Outcome outcome = result ? Outcome::done : Outcome::failed;
        return {outcome, std::move(result)};
    }
};

// <global>.<attribute> (or <global>.<attribute>.<inner>), looked up where
// and as the method looks it up: the global from the module namespace, then
// the builtins; each attribute by the object protocol.
class CallSite {
public:
    // Empty, with the exception set, when a lookup failed.
    static CallSite find(PyObject* global, PyObject* attribute, PyObject* inner = nullptr);

    explicit operator bool() const { return static_cast<bool>(fn_); }
    PyObject* fn() const { return fn_.get(); }

    // Whether the function found is the original of `which`, captured at
    // start-up: then C++ may stand in for the call.
    bool is(Callee which) const { return fast_path::stands_in_for(which, fn_.get()); }

    // Whether the lookup ran no interpreter code: every object an attribute
    // was read from is a plain module, whose attributes are entries of its
    // dictionary. Anything else (a class, an object with __getattr__ or
    // descriptors) may have run code that changed what the method reads.
    bool ran_no_code() const { return ran_no_code_; }

    Ref call(PyObject* arg) const { return Ref::steal(PyObject_CallOneArg(fn_.get(), arg)); }

private:
    Ref fn_;
    bool ran_no_code_ = true;
};

// A number one step hands the next: the double the native route computed,
// standing for a NumPy double or a float, or the object an interpreter call
// gave. The object of a double is made the first time a step hands it to
// interpreter code.
class Number {
public:
    enum class Type { float64, builtin_float };

    Number() = default;
    static Number native(double value, Type type = Type::float64) {
        Number n;
        n.native_ = true;
        n.value_ = value;
        n.type_ = type;
        return n;
    }
    // The result of an interpreter call; empty (a failure) when it is.
    static Number from(Ref object) {
        Number n;
        n.object_ = std::move(object);
        return n;
    }

    // False for a failed interpreter call.
    explicit operator bool() const { return native_ || object_; }
    bool is_native() const { return native_; }
    double value() const { return value_; }

    // The object; empty, with MemoryError set, when it could not be made.
    Borrowed object();

private:
    bool native_ = false;
    double value_ = 0.0;
    Type type_ = Type::float64;
    Ref object_;
};

// The samples of a window list, read once when it is a non-empty exact list
// of exact floats and NumPy doubles. The snapshot holds a reference to every
// item it read, so no item's address can be reused while it lives; floats
// are immutable, so a list that still holds the same items in the same
// order still holds the same values, with no need to read them again.
class WindowSnapshot {
public:
    explicit WindowSnapshot(PyObject* window);
    ~WindowSnapshot();
    WindowSnapshot(const WindowSnapshot&) = delete;
    WindowSnapshot& operator=(const WindowSnapshot&) = delete;

    PyObject* list() const { return list_; }
    // Whether the read succeeded: values() holds the items' doubles.
    bool holds_floats() const { return held_; }
    const double* values() const { return values_.data(); }
    std::size_t size() const { return n_; }

    // Whether the list still holds exactly the items read: the same length
    // and the same objects in every place.
    bool unchanged() const;

private:
    PyObject* list_;  // borrowed: the step that reads the window holds it
    std::size_t n_ = 0;
    bool held_ = false;
    samples::Buffer<PyObject*> items_;  // strong references while held_
    samples::Buffer<double> values_;
};

}  // namespace pulsaro
