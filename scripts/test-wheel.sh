#!/usr/bin/env bash
# Installs a built wheel (default: the newest in dist/) into a fresh virtual
# environment with every compiler replaced by /bin/false (CC, CXX, and cc,
# c++, gcc, g++, clang, clang++ on PATH), so nothing can be compiled on the
# way; then runs the Python test suite against the installed package, not
# the checkout. Dependencies come as wheels where there are any (a pure-
# Python one may come as a source distribution, which needs no compiler).
# Usage: scripts/test-wheel.sh [WHEEL] [PYTEST_ARGS...]: pytest arguments (test files
# among them) instead of the whole of tests/python; "" for WHEEL takes the newest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVANEL_BUILD_DIR:-$root/build}"
wheel="${1:-$(ls -t "$root"/dist/korvanel-*.whl 2>/dev/null | head -n 1)}"
[ $# -gt 0 ] && shift
if [ ! -f "$wheel" ]; then
  echo "error: no wheel (build one with scripts/build-wheel.sh)" >&2
  exit 1
fi
venv="$build/wheel-venv"
rm -rf "$venv"
"$("$root/scripts/find-python.sh")" -m venv "$venv"

echo "== installing $(basename "$wheel") without a compiler"
no_compiler="$build/no-compiler"
mkdir -p "$no_compiler"
for compiler in cc c++ gcc g++ clang clang++; do ln -sf /bin/false "$no_compiler/$compiler"; done
export CC=/bin/false CXX=/bin/false PATH="$no_compiler:$PATH"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --prefer-binary "$wheel[test,audio,plot,lint]"

# The modules must come from the venv: run from outside the checkout.
(cd / && "$venv/bin/python" - "$venv" <<'PY'
import os, sys
import korvanel, korvanel_tools, korvanel_tools._native
venv = os.path.realpath(sys.argv[1])
for module in (korvanel, korvanel_tools, korvanel_tools._native):
    if not os.path.realpath(module.__file__).startswith(venv + os.sep):
        sys.exit(f"{module.__name__} comes from {module.__file__}, not from the wheel in {venv}")
    print(f"{module.__name__}: {module.__file__}")
PY
)

# Every x86-64 kernel build in the wheel that this processor runs gives the
# same answer.
(cd / && "$venv/bin/python" - "$root/examples/speech.wav" <<'PY'
import os, subprocess, sys
CALL = "import array, sys, wave, korvanel\n" \
       "w = wave.open(sys.argv[1]); s = array.array('h', w.readframes(w.getnframes()))\n" \
       "print(korvanel.do_sad(s, len(s)))"
answers = {}
for kernel in ("baseline", "avx2", "avx512"):
    run = subprocess.run([sys.executable, "-c", CALL, sys.argv[1]], capture_output=True, text=True,
                         env={**os.environ, "KORVANEL_KERNEL": kernel}, check=False)
    if run.returncode == 0:
        answers[kernel] = run.stdout.strip()
    elif "cannot run on this processor" not in run.stderr:
        sys.exit(f"KORVANEL_KERNEL={kernel}: {run.stderr}")
print("kernels:", answers)
if "baseline" not in answers or len(set(answers.values())) != 1:
    sys.exit("the kernel builds disagree or the baseline build does not run")
PY
)

echo "== Python tests against the installed wheel"
# pytest (not python -m pytest) keeps the checkout's folder off sys.path;
# the checkout supplies only the tests and their configuration.
[ $# -gt 0 ] || set -- tests/python
(cd "$root" && "$venv/bin/pytest" -p no:cacheprovider "$@")
