// Wheel builds only (PULSARO_PORTABLE_WHEEL): what lets a wheel built on a
// new system load on an older one, without changing a result.
//
// pow and exp go through the first symbol versions glibc gave them: the
// linker sends every call here (--wrap). glibc 2.29's new versions differ
// from the first ones only in how errors are reported (the first keep the
// old matherr handling of results that are already infinite or zero), not
// in any result.
//
// std::__throw_bad_array_new_length, which GCC 11 and later call from
// std::allocator for a size past max_size(), comes from libstdc++ 11
// (GLIBCXX_3.4.29). The local definition throws std::bad_alloc, its base
// and what every method entry catches (a MemoryError either way), whose
// type information the oldest libstdc++ has.
#include <new>
#include <features.h>   // __GLIBC__, on glibc systems

#if defined(__GLIBC__) && defined(__x86_64__)
#define PULSARO_LIBM_FIRST_VERSION "GLIBC_2.2.5"
#elif defined(__GLIBC__) && defined(__aarch64__)
#define PULSARO_LIBM_FIRST_VERSION "GLIBC_2.17"
#endif

extern "C" {
#if defined(PULSARO_LIBM_FIRST_VERSION)
double pulsaro_first_pow(double, double);
double pulsaro_first_exp(double);
__asm__(".symver pulsaro_first_pow, pow@" PULSARO_LIBM_FIRST_VERSION);
__asm__(".symver pulsaro_first_exp, exp@" PULSARO_LIBM_FIRST_VERSION);
#else   // no symbol versions to choose from: the ordinary functions
double __real_pow(double, double);
double __real_exp(double);
#define pulsaro_first_pow __real_pow
#define pulsaro_first_exp __real_exp
#endif

__attribute__((used, visibility("hidden"))) double __wrap_pow(double x, double y) {
    return pulsaro_first_pow(x, y);
}
__attribute__((used, visibility("hidden"))) double __wrap_exp(double x) {
    return pulsaro_first_exp(x);
}
}

namespace std {
void __throw_bad_array_new_length() {
    throw std::bad_alloc();
}
}   // namespace std
