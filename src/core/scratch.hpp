// Working memory for one call of a pure core or a native stand-in: on the
// stack for the window sizes the analyzer uses, on the heap beyond. No
// interpreter types here; the module's boundary wraps it (sample_reader.hpp)
// to turn a refused allocation into the interpreter's MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pulsaro::core {

// data() is null when the heap refused.
template <class T, std::size_t Local>
class Scratch {
public:
    explicit Scratch(std::size_t count) {
        if (count <= Local) {
            data_ = local_;
        } else if (count <= SIZE_MAX / sizeof(T)) {
            heap_ = static_cast<T*>(std::malloc(count * sizeof(T)));
            data_ = heap_;
        }
    }
    ~Scratch() { std::free(heap_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T* data() const { return data_; }

private:
    T local_[Local];
    T* data_ = nullptr;
    T* heap_ = nullptr;
};

}  // namespace pulsaro::core
