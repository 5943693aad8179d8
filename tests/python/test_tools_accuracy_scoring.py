"""The accuracy benchmark's labelling and scoring on cases small enough to count by hand."""

from __future__ import annotations

import importlib.util
import sys
from collections.abc import Iterator
from types import ModuleType

import numpy as np
import pytest
from conftest import ROOT


@pytest.fixture(scope="module")
def accuracy() -> Iterator[ModuleType]:
    found = importlib.util.spec_from_file_location("accuracy", ROOT / "benchmarks" / "accuracy.py")
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules["accuracy"] = module
    found.loader.exec_module(module)
    yield module
    del sys.modules["accuracy"]


def test_frames_are_labelled_by_their_centre(accuracy: ModuleType) -> None:
    # 10 ms frames of 160 samples, centres at 80, 240, 400, ...: [100, 400) holds the centres 240 only,
    # [400, 401) the centre 400, and a last partial frame is not scored.
    labels = accuracy.frame_labels([(100, 400), (400, 401)], 5 * 160 + 100)
    assert labels.tolist() == [False, True, True, False, False]
    assert accuracy.frame_labels([], 320).tolist() == [False, False]


def test_counts_give_precision_recall_f1_and_share(accuracy: ModuleType) -> None:
    counts = accuracy.Counts()
    truth = np.array([1, 1, 1, 1, 0, 0, 0, 0], dtype=bool)
    found = np.array([1, 1, 1, 0, 1, 0, 0, 0], dtype=bool)
    counts.add(truth, found)
    assert (counts.true_positive, counts.false_positive, counts.false_negative) == (3, 1, 1)
    assert counts.precision == counts.recall == counts.f1 == 0.75
    assert counts.called_share == 0.5
    empty = accuracy.Counts()
    empty.add(np.zeros(4, dtype=bool), np.zeros(4, dtype=bool))
    assert empty.called_share == 0.0 and empty.precision == 1.0


def test_boundary_errors_only_where_one_segment_covers_one_sentence(accuracy: ModuleType) -> None:
    truth = [(1000, 2000), (3000, 4000), (5000, 6000), (7000, 8000)]
    detected = [
        (900, 2100),  # one to one: -100 at the start, +100 at the end
        (2900, 3500),
        (3600, 4050),  # two segments on one sentence: not counted
        (4900, 8100),  # one segment over two sentences: not counted
    ]
    assert accuracy.boundary_errors(truth, detected) == ([-100], [100])
    summary = accuracy.error_summary([-160, 0, 160])
    assert summary["count"] == 3 and summary["median"] == 0.0
    assert np.isnan(accuracy.error_summary([])["median"])


def test_runs_become_intervals(accuracy: ModuleType) -> None:
    flags = np.array([0, 1, 1, 0, 1], dtype=bool)
    assert accuracy.runs_to_intervals(flags, 160) == [(160, 480), (640, 800)]


def test_silero_state_machine_with_its_defaults(accuracy: ModuleType) -> None:
    # Windows of 512 samples: speech from window 2 to 11 (10 windows, 320 ms), a 64 ms dip
    # (shorter than the 100 ms of silence that ends speech), then speech until window 19.
    probs = np.zeros(30)
    probs[2:12] = 0.9
    probs[14:20] = 0.9
    pad = int(0.03 * 16000)
    assert accuracy.silero_timestamps(probs, 30 * 512) == [(2 * 512 - pad, 20 * 512 + pad)]
    # A lone 96 ms blip is shorter than the 250 ms speech minimum.
    blip = np.zeros(30)
    blip[5:8] = 0.9
    assert accuracy.silero_timestamps(blip, 30 * 512) == []
