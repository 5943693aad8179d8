"""Preloaded by the `dask worker` processes that test_scan starts by hand.

Each variable makes the worker what a real cluster can hold by mistake or
by design: KORVANEL_TEST_WORKER_VERSION another installation of korvanel,
KORVANEL_TEST_ENERGY_THRESHOLD one whose exact preset differs,
KORVANEL_TEST_SLOW_SECONDS a slow one (each file takes that much longer),
so that a fault can strike while a scan is still going.
"""

from __future__ import annotations

import dataclasses
import os
import time

import korvanel_tools._version

version = os.environ.get("KORVANEL_TEST_WORKER_VERSION")
if version:
    korvanel_tools._version.__version__ = version

energy_threshold = os.environ.get("KORVANEL_TEST_ENERGY_THRESHOLD")
if energy_threshold:
    from korvanel_tools.refine import presets

    exact = presets._PRESETS["exact"]
    config = dataclasses.replace(exact.config, energy_threshold=float(energy_threshold))
    presets._PRESETS["exact"] = dataclasses.replace(exact, config=config)

slow_seconds = os.environ.get("KORVANEL_TEST_SLOW_SECONDS")
if slow_seconds:
    from korvanel_tools import detection

    detect_file = detection.detect_file

    def slow_detect_file(*args: object, **kwargs: object) -> object:
        time.sleep(float(slow_seconds))
        return detect_file(*args, **kwargs)  # type: ignore[arg-type]

    detection.detect_file = slow_detect_file  # type: ignore[assignment]
