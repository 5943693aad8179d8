"""Scanning a corpus into a Parquet dataset, on local processes or a Dask cluster.

    scanner   `scan`: expands the inputs, decides what is missing, runs, reports
    tasks     what a task is (files grouped by duration) and what a worker does with it
    engine    the Dask side: local cluster, submission window, isolation of fatal files
    dataset   the Parquet layout, atomic parts, resuming and superseding rows
    command   `korvanel scan`

Dask and pyarrow (the ``cluster`` extra) are imported by the submodules only,
so that `korvanel scan` can name the extra when they are missing.
"""
