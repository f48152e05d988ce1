// The process-wide record that start-up fills (process_state.hpp).
#include "module/process_state.hpp"

namespace pulsaro {

ProcessState process_state;

}  // namespace pulsaro
