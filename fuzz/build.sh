#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the native cores with clang, under
# AddressSanitizer and UndefinedBehaviorSanitizer (any report stops the run).
# Usage: fuzz/build.sh [OUT_DIR]   (default fuzz/build; PYTHON picks the
# interpreter whose headers the motion core's version switch reads, and
# which the statistics harness embeds, with its NumPy, as its oracle; it
# must be built with --enable-shared, as pyenv's and Debian's are)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out=${1:-"$here/build"}
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++}
python=${PYTHON:-python3}
py_include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
flags=(-std=c++17 -g -O1 -ffp-contract=off -fno-fast-math -fno-builtin-pow
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$src" -I"$here" -I"$py_include")
"$cxx" "${flags[@]}" "$here/peaks_fuzz.cpp" "$src/signal/peaks_core.cpp" -o "$out/peaks_fuzz"
"$cxx" "${flags[@]}" "$here/detrend_fuzz.cpp" "$src/signal/detrend_core.cpp" -o "$out/detrend_fuzz"
"$cxx" "${flags[@]}" "$here/motion_fuzz.cpp" -o "$out/motion_fuzz"
# the tracker's design header is written from tracker_design.py, as the build does
mkdir -p "$out/generated/tracker"
"$python" "$src/pulsaro_tools/tracker_design.py" --header > "$out/generated/tracker/design.hpp"
"$cxx" "${flags[@]}" -I"$out/generated" "$here/tracker_fuzz.cpp" "$src/tracker/core.cpp" "$src/tracker/fft.cpp" \
    -o "$out/tracker_fuzz"
"$cxx" "${flags[@]}" -I"$out/generated" "$here/state_fuzz.cpp" "$src/tracker/core.cpp" "$src/tracker/fft.cpp" \
    "$src/tracker/state.cpp" -o "$out/state_fuzz"
read -r py_libdir py_ldversion py_shared numpy_path < <("$python" -c '
import os, sysconfig, numpy
print(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDVERSION"),
      sysconfig.get_config_var("Py_ENABLE_SHARED"), os.path.dirname(os.path.dirname(numpy.__file__)))')
if [ "$py_shared" != 1 ]; then
    echo "fuzz/build.sh: $python has no shared libpython to embed in stats_fuzz" >&2
    exit 1
fi
"$cxx" "${flags[@]}" -DFUZZ_NUMPY_PATH="\"$numpy_path\"" "$here/stats_fuzz.cpp" \
    -L"$py_libdir" -l"python$py_ldversion" -Wl,-rpath,"$py_libdir" -o "$out/stats_fuzz"
echo "built: $out/{peaks,detrend,motion,tracker,state,stats}_fuzz"
