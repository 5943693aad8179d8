"""The scan's defaults, which the library and the command share.

Task size: a task holds up to DEFAULT_TASK_SECONDS of audio and at most
MAX_TASK_FILES files (fewer where needed to give every worker thread a few
tasks). The rule behind it: one client hands out and takes back a bounded
number of Dask tasks a second (about 480 on one 15-core machine, where
Dask's own rate for no-op tasks is about 690; benchmarks/scan_submission.py)
and a bounded number of files a second (about 45,000 at 200 files a task),
so the cluster must finish tasks well below both. C cores and tasks of H
hours of audio finish C / (6.6 H) to C / (2.4 H) tasks a second (analysis
costs 2.4 to 6.6 core-seconds an hour of audio): keep the larger figure
under half of the client's task rate, H >= C / (1.2 R) hours for a rate R.
With tasks of four hours, 1,600 cores finish 60 to 170 a second, a third of
the client's rate; larger clusters want a larger --task-seconds. Files
shorter than DEFAULT_TASK_SECONDS / MAX_TASK_FILES (14 s) fill a task
before its audio does, and then the file rate binds: 1,600 cores analyse
10-second files at 87,000 to 240,000 a second, more than one client takes
(split such a corpus into several scans). Larger tasks make the last ones
of a run trail for longer, and a worker's death costs more work.

Cluster timeout: how long a scan waits for its scheduler (the scheduler
file of a batch job not started yet) and for a first worker before it
gives up.
"""

DEFAULT_TASK_SECONDS = 14400.0
# Empty or header-only files weigh nothing, and without a bound a corpus of
# them would be one task on one worker. Opening a file costs 0.1 to 1 ms, so
# a full task is still 0.1 to 1 s of work.
MAX_TASK_FILES = 1000
DEFAULT_CLUSTER_TIMEOUT = 120.0
