#!/usr/bin/env bash
# Runs the test suites under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, both non-recovering, so that any report fails
# the run, and the tests that use threads under ThreadSanitizer. GCC's
# `undefined` group leaves out float-cast-overflow (a double converted to an
# integer type that cannot hold it), which is added here; clang's group,
# used by scripts/fuzz.sh, has it.
#   1. the C++ unit tests, built with -fsanitize=address,undefined;
#   2. the Python tests, against a sanitized build of the korvanel module,
#      of korvanel_tools' native companion (the stream) and of the test-only
#      korvanel_fault_probe, with the ASan runtime preloaded into the
#      interpreter;
#   3. the C++ and Python tests that run threads, built with
#      -fsanitize=thread (only what they need: a few minutes on two cores).
# Expects the venv that scripts/test.sh sets up (pytest, numpy, hypothesis).
set -euo pipefail
source "$(dirname "$0")/build-env.sh"
venv="$build/venv"
out="$build/sanitize"

[ -x "$venv/bin/python" ] || "$root/scripts/setup-venv.sh" "$venv" test
"$venv/bin/python" -m pip install --quiet "cmake>=3.20" ninja "pybind11>=2.13,<2.14"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== sanitized build (address,undefined,float-cast-overflow)"
"$venv/bin/cmake" -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANEL_SANITIZE=address,undefined,float-cast-overflow -DKORVANEL_WERROR=ON \
  -DKORVANEL_BUILD_TESTS=ON -DKORVANEL_BUILD_PYTHON=ON -DKORVANEL_BUILD_FAULT_PROBE=ON \
  -DPython_EXECUTABLE="$venv/bin/python" -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$venv/bin/cmake" --build "$out" -j "$jobs"
# Lay the stub beside the module as an install does.
cp "$root/module/korvanel.pyi" "$out/"

# korvanel_tools as installed, but with the native companion of the build in
# $1: $1/tools is put first on the path.
lay_out_tools() {
  rm -rf "$1/tools"
  mkdir -p "$1/tools"
  cp -r "$root/src/korvanel_tools" "$1/tools/"
  cp "$1"/_native.cpython-*.so "$1/tools/korvanel_tools/"
}
lay_out_tools "$out"

echo "== C++ unit tests under ASan+LSan+UBSan"
(cd "$out" && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  "$venv/bin/ctest" --output-on-failure -j "$jobs")

echo "== Python tests against the sanitized module"
# The interpreter is not built with ASan, so the runtime must be loaded
# before anything else. Leak detection stays off here: CPython does not
# release everything at exit (interned strings, static types, the state of
# numpy and hypothesis), which LeakSanitizer would report by the thousand;
# leaks of the core are checked by the C++ run above with LSan on, and the
# fault probe counts the blocks a failing call leaves behind.
# PYTHONMALLOC=malloc sends Python's own objects through malloc too, so that
# ASan also guards the objects the binding reads and creates. The C++ runtime
# is preloaded after ASan's: the interpreter does not link it, and ASan's
# interceptor of __cxa_throw must find the real one when it starts.
# --capture=sys leaves fd 2 to the sanitizers, so their reports are shown.
# The tests that call the sanitized modules, in this process or in child
# interpreters that inherit its environment (the command's subprocesses and
# worker pools do not, so the rest would only run slower here); arguments
# replace the list.
python_tests=(tests/python/test_boundary.py tests/python/test_boundary_fuzz.py tests/python/test_buffer_input.py
              tests/python/test_detection.py tests/python/test_import_version.py tests/python/test_memory_error.py
              tests/python/test_tools_api.py tests/python/test_tools_detect_input.py
              tests/python/test_tools_frame_decision_kernels.py tests/python/test_tools_settings.py
              tests/python/test_tools_stream.py)
[ "$#" -gt 0 ] && python_tests=("$@")
preload="$(gcc -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# Runs the venv's interpreter in the checkout with the environment given
# before the arguments (NAME=value ...), e.g. a sanitizer's runtime preloaded.
python_with() {
  local settings=()
  while [ "$#" -gt 0 ] && [[ "$1" == *=* ]]; do settings+=("$1"); shift; done
  (cd "$root" && env "${settings[@]}" "$venv/bin/python" "$@")
}
# Exits unless the interpreter imports the modules of the sanitized build $1.
check_modules='
import os, sys
import korvanel, korvanel_tools._native as native
for found in (korvanel.__file__, native.__file__):
    if not os.path.realpath(found).startswith(os.path.realpath(sys.argv[1]) + os.sep):
        sys.exit(f"expected the sanitized modules of {sys.argv[1]}, imported {found}")
    print(f"sanitized module: {found}")
'
asan_env=(LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$out/tools:$out"
          ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" KORVANEL_SANITIZED=1)
python_with "${asan_env[@]}" -c "$check_modules" "$out"
python_with "${asan_env[@]}" -m pytest -p no:cacheprovider --capture=sys "${python_tests[@]}"
[ "$#" -gt 0 ] && exit 0  # a chosen list of Python tests: the thread run is not asked for

echo "== thread-sanitized build of what the thread tests run"
tsan="$build/tsan"
"$venv/bin/cmake" -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANEL_SANITIZE=thread -DKORVANEL_WERROR=ON -DKORVANEL_BUILD_TESTS=ON -DKORVANEL_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$venv/bin/python" -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$venv/bin/cmake" --build "$tsan" -j "$jobs" \
  --target test_speech_stream test_configured_detection korvanel korvanel_tools_native
cp "$root/module/korvanel.pyi" "$tsan/"
lay_out_tools "$tsan"

echo "== C++ thread tests under TSan"
# The suppressions say why each is there.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt"
(cd "$tsan" && "$venv/bin/ctest" --output-on-failure -j "$jobs" -R 'Thread|Parallel')

echo "== Python thread tests against the thread-sanitized modules"
# As above, the runtime goes first; Python's allocator stays, its reuse of
# memory between threads ordered by the interpreter lock, which TSan sees.
tsan_preload="$(gcc -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)"
tsan_env=(LD_PRELOAD="$tsan_preload" PYTHONPATH="$tsan/tools:$tsan" KORVANEL_SANITIZED=1)
python_with "${tsan_env[@]}" -c "$check_modules" "$tsan"
python_with "${tsan_env[@]}" -m pytest -p no:cacheprovider --capture=sys -k "thread or parallel" \
  tests/python/test_tools_stream.py tests/python/test_tools_stream_group.py
