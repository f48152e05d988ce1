#define PULSARO_IMPORT_NUMPY_API
#include "module/numpy_api.hpp"

namespace pulsaro {

int import_numpy_api() { return _import_array(); }

}  // namespace pulsaro
