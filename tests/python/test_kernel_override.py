"""KORVANEL_KERNEL forces one build of the fast path's kernels: every build
this processor runs gives the same answer, and a name that is unknown or
that this processor cannot run is refused by name when a detection starts."""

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


def run_with_kernel(kernel: str | None) -> str:
    env = {k: v for k, v in os.environ.items() if k != "KORVANEL_KERNEL"}
    if kernel is not None:
        env["KORVANEL_KERNEL"] = kernel
    out = subprocess.run(
        [sys.executable, "-c", PROBE],
        cwd=HERE,
        env=env,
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
    answers = {kernel: run_with_kernel(kernel) for kernel in ("baseline", "avx2", "avx512", "neon")}
    runnable = {kernel: answer for kernel, answer in answers.items() if not answer.startswith("ValueError")}
    assert "baseline" in runnable
    assert set(runnable.values()) == {default}, answers


@pytest.mark.parametrize("kernel", ["fastest", "AVX2", "sse9"])
def test_an_unknown_kernel_is_refused_by_name(kernel: str) -> None:
    answer = run_with_kernel(kernel)
    assert answer.startswith("ValueError"), answer
    assert "KORVANEL_KERNEL" in answer and f"'{kernel}'" in answer, answer


def test_a_kernel_this_processor_lacks_is_refused_by_name() -> None:
    answers = {kernel: run_with_kernel(kernel) for kernel in ("avx2", "avx512", "neon")}
    refused = {kernel: answer for kernel, answer in answers.items() if answer.startswith("ValueError")}
    assert refused, "every kernel runs here"  # no processor has both NEON and AVX2
    for kernel, answer in refused.items():
        assert f"'{kernel}'" in answer and "available: baseline" in answer, answer
