"""The energy threshold in dBFS: the conversion, its scale (the detector's
own frame energies) and the frames it lets through, through the API and
the command."""

from __future__ import annotations

import json
import math
import subprocess

import numpy as np
import pytest
import soundfile
from conftest import COMMAND, EXAMPLE, RATE
from hypothesis import given
from hypothesis import strategies as st

import korvanel_tools
from korvanel_tools.settings import FULL_SCALE_ENERGY, SadConfig, dbfs_to_energy, energy_to_dbfs


def run(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), "-j", "1", *map(str, args)], capture_output=True, text=True, timeout=300, check=False
    )


@given(st.floats(-300, 140))
def test_levels_round_trip(level: float) -> None:
    assert energy_to_dbfs(dbfs_to_energy(level)) == pytest.approx(level, abs=1e-9)


@given(st.floats(1e-6, 1e15))
def test_energies_round_trip(energy: float) -> None:
    assert dbfs_to_energy(energy_to_dbfs(energy)) == pytest.approx(energy, rel=1e-12)


def test_the_shipped_threshold_and_the_reference() -> None:
    assert SadConfig().energy_threshold_dbfs == pytest.approx(-69.8233242, abs=1e-7)
    assert dbfs_to_energy(0.0) == FULL_SCALE_ENERGY
    assert dbfs_to_energy(-20.0) == pytest.approx(FULL_SCALE_ENERGY / 10, rel=1e-15)
    assert energy_to_dbfs(0.0) == -math.inf
    for refused in (math.inf, math.nan, 1e6):
        with pytest.raises(ValueError, match="dBFS"):
            dbfs_to_energy(refused)
    with pytest.raises(ValueError, match="frame energy"):
        energy_to_dbfs(-1.0)


@pytest.mark.parametrize("amplitude", [300.0, 3000.0, 30000.0])
def test_a_sine_has_its_level_in_dbfs(amplitude: float) -> None:
    """A sine of amplitude A whose period fits the frame (bin 24, 187.5 Hz),
    through the detector: its frame energies are 20 log10(A / 32768) dBFS."""
    times = np.arange(3 * RATE) / RATE
    sine = np.rint(amplitude * np.sin(2 * np.pi * 187.5 * times)).astype(np.int16)
    energies = korvanel_tools.detect(sine, RATE).frames.energy
    measured = energies[energies > 0]
    assert measured.size > 300
    level = 20 * math.log10(amplitude / 32768)
    assert [energy_to_dbfs(e) for e in measured] == pytest.approx([level] * measured.size, abs=0.01)


@pytest.fixture(scope="module")
def example() -> np.ndarray:
    samples, _ = soundfile.read(str(EXAMPLE), dtype="int16")
    return samples


@pytest.mark.parametrize("which", ["quietest", "loudest"])
def test_a_voiced_frame_at_the_threshold_in_dbfs(example: np.ndarray, which: str) -> None:
    """A voiced frame stays voiced with the threshold just below its level in
    dBFS and is not voiced with it just above: the conversion is the one
    the detector's comparison sees."""
    trace = korvanel_tools.detect(example, RATE).frames
    voiced = np.flatnonzero(trace.voiced)
    frame = voiced[
        np.argmin(trace.energy[voiced]) if which == "quietest" else np.argmax(trace.energy[voiced])
    ]
    level = energy_to_dbfs(float(trace.energy[frame]))
    for offset, scored in ((-1e-6, True), (1e-6, False)):
        config = SadConfig(energy_threshold=dbfs_to_energy(level + offset))
        frames = korvanel_tools.detect(example, RATE, config=config).frames
        assert bool(frames.voiced[frame]) is scored
        assert config.energy_threshold_dbfs == pytest.approx(level + offset, abs=1e-9)


def test_the_command_takes_the_threshold_in_dbfs() -> None:
    level = -55.5
    in_decibels = run("-f", "json", "--energy-threshold-db", level, EXAMPLE)
    linear = run("-f", "json", "--energy-threshold", repr(dbfs_to_energy(level)), EXAMPLE)
    assert in_decibels.returncode == linear.returncode == 0, in_decibels.stderr + linear.stderr
    assert json.loads(in_decibels.stdout) == json.loads(linear.stdout)
    shipped = json.loads(run("-f", "json", EXAMPLE).stdout)
    assert (
        json.loads(in_decibels.stdout)["segments"] != shipped["segments"]
    )  # the option reached the detector
    assert json.loads(in_decibels.stdout)["settings"]["energy_threshold"] == dbfs_to_energy(level)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--energy-threshold-db", "-60", "--energy-threshold", "3000"], "give one"),
        (["--energy-threshold-db", "inf"], "--energy-threshold-db"),
        (["--energy-threshold-db", "loud"], "--energy-threshold-db"),
    ],
)
def test_dbfs_usage_errors(args: list[str], message: str) -> None:
    result = run(*args, EXAMPLE)
    assert result.returncode == 2 and message in result.stderr, result.stderr
