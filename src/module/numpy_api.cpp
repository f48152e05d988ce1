// The one translation unit that defines NumPy's C-interface table; the
// others see it through numpy_api.hpp.
#define PULSARO_IMPORT_NUMPY_API
#include "module/numpy_api.hpp"

namespace pulsaro {

int import_numpy_api() { return _import_array(); }

}  // namespace pulsaro
