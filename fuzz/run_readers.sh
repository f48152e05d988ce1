#!/usr/bin/env bash
# Runs the mutation campaign over recordings (readers_mutate.py) for a time
# budget against the package installed in the running interpreter's
# environment, with the sanitizer runtime preloaded when that is the
# sanitizer build. Exits non-zero on any finding; the findings are kept in
# WORK_DIR/readers with their tracebacks.
# Usage: fuzz/run_readers.sh SECONDS [WORKERS] [WORK_DIR]   (PYTHON: interpreter)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=$1
workers=${2:-1}
work=${3:-"$here/build"}
python=${PYTHON:-python}
mkdir -p "$work/readers"
preload=""
if [ "${SANITIZED:-0}" = 1 ]; then
    preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
fi
# from a folder of its own, so the package comes from the environment, not a source tree
cd "$work/readers"
OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_PRELOAD="$preload" PYTHONMALLOC=${preload:+malloc} \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
    "$python" "$here/readers_mutate.py" "$seconds" "$workers" "$work/readers"
