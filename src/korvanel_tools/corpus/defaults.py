"""The scan's defaults, which the library and the command share.

Task size: a task holds up to DEFAULT_TASK_SECONDS of audio (fewer where
needed to give every worker thread a few tasks). The rule behind it: the
client hands out and takes back tasks at Dask's own rate for one key per
task, about 500 to 900 a second on one machine
(benchmarks/scan_submission.py), so the cluster must finish tasks well
below that rate. C cores and tasks of H hours of audio finish C / (6.6 H)
to C / (2.4 H) tasks a second (analysis costs 2.4 to 6.6 core-seconds an
hour of audio); keep the larger figure under half of the client's rate.
With tasks of two hours, 1,600 cores finish 120 to 330 a second and stay
busy; larger clusters want a larger --task-seconds. Larger tasks make the
last ones of a run trail for longer, and a worker's death costs more work.

Cluster timeout: how long a scan waits for its scheduler (the scheduler
file of a batch job not started yet) and for a first worker before it
gives up.
"""

DEFAULT_TASK_SECONDS = 7200.0
DEFAULT_CLUSTER_TIMEOUT = 120.0
