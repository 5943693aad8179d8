#!/usr/bin/env bash
# Runs the test suites under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, both non-recovering, so that any report fails
# the run. GCC's `undefined` group leaves out float-cast-overflow (a double
# converted to an integer type that cannot hold it), which is added here;
# clang's group, used by scripts/fuzz.sh, has it.
#   1. the C++ unit tests, built with -fsanitize=address,undefined;
#   2. the Python tests, against a sanitized build of the korvanel module
#      (and of the test-only korvanel_fault_probe), with the ASan runtime
#      preloaded into the interpreter.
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
# The tests that call the sanitized korvanel module in this process (the
# package's own companion module and the command's subprocesses are not the
# sanitized build, so the rest would only run slower here); arguments replace
# the list.
python_tests=(tests/python/test_boundary.py tests/python/test_boundary_fuzz.py tests/python/test_buffer_input.py
              tests/python/test_detection.py tests/python/test_import_version.py tests/python/test_memory_error.py
              tests/python/test_tools_api.py tests/python/test_tools_detect_input.py
              tests/python/test_tools_settings.py tests/python/test_tools_stream.py)
[ "$#" -gt 0 ] && python_tests=("$@")
preload="$(gcc -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
module="$(cd "$out" && ls korvanel.cpython-*.so)"
(cd "$root" && env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$out" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" KORVANEL_SANITIZED=1 \
  "$venv/bin/python" - "$out/$module" <<'PY'
import os, sys
import korvanel
if os.path.realpath(korvanel.__file__) != os.path.realpath(sys.argv[1]):
    sys.exit(f"expected the sanitized module {sys.argv[1]}, imported {korvanel.__file__}")
print(f"sanitized module: {korvanel.__file__}")
PY
)
(cd "$root" && env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$out" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" KORVANEL_SANITIZED=1 \
  "$venv/bin/python" -m pytest -p no:cacheprovider --capture=sys "${python_tests[@]}")
