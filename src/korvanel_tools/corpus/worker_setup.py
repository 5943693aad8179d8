"""Preloaded by the local cluster's worker processes.

A terminal sends Ctrl-C to the whole process group, workers included. The
client answers it (it commits what is done and stops the cluster), so the
workers ignore it instead of dying with tracebacks of their own.
"""

from __future__ import annotations

import signal
import threading


def dask_setup(worker: object) -> None:
    if threading.current_thread() is threading.main_thread():  # only there may a handler be set
        signal.signal(signal.SIGINT, signal.SIG_IGN)
