"""Scanning a corpus into a Parquet dataset, on local processes or a Dask cluster.

    scanner   `scan`: expands the inputs, decides what is missing, runs, reports
    tasks     what a task is (files grouped by duration) and what a worker does with it
    engine    the Dask side: local cluster, submission window, isolation of fatal files
    dataset   the Parquet layout, atomic parts, the manifest, resuming and superseding rows
    defaults  the task size, its bound in files and the cluster timeout, and the rule behind them

Dask and pyarrow (the ``cluster`` extra) are imported by the submodules
only (not by defaults): without them, `scan` here raises MissingExtraError naming the
extra, and importing this package needs neither. The command is
korvanel_tools.command.scan.
"""

from __future__ import annotations

import importlib.util
from typing import Any

from korvanel_tools.audio import MissingExtraError

CLUSTER_MODULES = ("distributed", "pyarrow")
MISSING_MODULES = tuple(name for name in CLUSTER_MODULES if importlib.util.find_spec(name) is None)

if MISSING_MODULES:

    def scan(*args: Any, **kwargs: Any) -> Any:
        """Scans a corpus into a Parquet dataset: needs the cluster extra,
        which is not installed (MissingExtraError names the install line)."""
        raise MissingExtraError("scan", " and ".join(MISSING_MODULES), "cluster")

else:
    from korvanel_tools.corpus.scanner import scan

__all__ = ["CLUSTER_MODULES", "MISSING_MODULES", "scan"]
