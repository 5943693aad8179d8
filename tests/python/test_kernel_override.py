"""KORVANEL_KERNEL forces one build of the native kernels, the fast path's and
the cell decision's: every build this processor runs gives the same answer
(the decision's kernels the bits of their numpy forms), and a name that is
unknown or that this processor cannot run is refused by name when a
detection, or a decision kernel, first runs."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

# Prints do_sad's answer on voiced syllables, or the error's type and message.
PROBE = """
import sys
import korvanel
from signals import pcm, silence, syllables
samples = pcm(silence(0.5), syllables(8), silence(0.7))
try:
    print(korvanel.do_sad(samples, len(samples)))
except Exception as error:
    print(type(error).__name__, error)
"""

# The same for the first native call of the cell decision (the band powers).
DECISION_PROBE = """
import numpy as np
from korvanel_tools.refine import speech_model
try:
    print(speech_model.band_levels(np.arange(1000, dtype=np.int16)).sum())
except Exception as error:
    print(type(error).__name__, error)
"""

ALL_KERNELS = ("baseline", "avx2", "avx512", "neon")


def kernel_env(kernel: str | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "KORVANEL_KERNEL"}
    if kernel is not None:
        env["KORVANEL_KERNEL"] = kernel
    return env


def run_with_kernel(kernel: str | None, probe: str = PROBE) -> str:
    out = subprocess.run(
        [sys.executable, "-c", probe],
        cwd=HERE,
        env=kernel_env(kernel),
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    )
    return out.stdout.strip()


def test_every_runnable_kernel_gives_the_same_answer() -> None:
    default = run_with_kernel(None)
    assert default.startswith("["), default
    assert default != "[0]"
    answers = {kernel: run_with_kernel(kernel) for kernel in ALL_KERNELS}
    runnable = {kernel: answer for kernel, answer in answers.items() if not answer.startswith("ValueError")}
    assert "baseline" in runnable
    assert set(runnable.values()) == {default}, answers


@pytest.mark.parametrize("kernel", ["fastest", "AVX2", "sse9"])
def test_an_unknown_kernel_is_refused_by_name(kernel: str) -> None:
    answer = run_with_kernel(kernel)
    assert answer.startswith("ValueError"), answer
    assert "KORVANEL_KERNEL" in answer and f"'{kernel}'" in answer, answer


@pytest.mark.parametrize("probe", [PROBE, DECISION_PROBE], ids=["detection", "decision"])
def test_a_kernel_this_processor_lacks_is_refused_by_name(probe: str) -> None:
    answers = {kernel: run_with_kernel(kernel, probe) for kernel in ALL_KERNELS[1:]}
    refused = {kernel: answer for kernel, answer in answers.items() if answer.startswith("ValueError")}
    assert refused, "every kernel runs here"  # no processor has both NEON and AVX2
    for kernel, answer in refused.items():
        assert f"'{kernel}'" in answer and "available: baseline" in answer, answer


@pytest.mark.parametrize("kernel", ALL_KERNELS)
def test_the_decision_kernels_of_every_build_are_their_numpy_forms(kernel: str) -> None:
    """The native-against-numpy tests of the cell decision's kernels, in a
    process of their own whose kernels are the build KORVANEL_KERNEL forces
    (read once a process)."""
    if run_with_kernel(kernel, DECISION_PROBE).startswith("ValueError"):
        pytest.skip(f"{kernel} kernels cannot run here")
    tests = HERE / "test_tools_frame_decision_kernels.py"
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tests)],
        cwd=HERE,
        env=kernel_env(kernel),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-2000:]
