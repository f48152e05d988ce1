#!/usr/bin/env bash
# Builds the module against Debian's debug interpreter (python3.11d) and runs
# the leak tests on it; with sys.gettotalrefcount() there, they also check
# that the interpreter's total reference count is back where it was.
# Needs: apt-get install python3.11-dbg python3.11-dev python3-numpy python3-pytest python3-hypothesis cmake
# Usage: tests/debug_build.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-debug"}
python=/usr/bin/python3.11d
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# Debian puts the debug headers in their own folder but the release ones
# come first on the default include path: without this -I the build takes
# the release pyconfig.h (no Py_DEBUG) and fails nothing, it just does not
# match the interpreter.
cmake -S "$root" -B "$build" "${generator[@]}" -DPython_EXECUTABLE="$python" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-I/usr/include/python3.11d" >/dev/null
cmake --build "$build" >/dev/null
module=$(ls "$build"/pulsaro*.so)
# A debug build counts references through _Py_RefTotal: its absence means
# the release headers were used after all.
if ! nm -D --undefined-only "$module" | grep -c _Py_RefTotal >/dev/null; then
    echo "$module was built against the release pyconfig.h" >&2
    exit 1
fi
cd "$root/tests/module"
PYTHONPATH="$build" "$python" -c 'import sys, pulsaro; assert hasattr(sys, "gettotalrefcount"); print(pulsaro.__file__)'
PYTHONPATH="$build" "$python" -m pytest -q -p no:cacheprovider test_leaks.py
