"""The scan's defaults, which the library and the command share.

Task size: a task holds up to DEFAULT_TASK_SECONDS of audio (fewer where
needed to give every worker thread a few tasks). The rule behind it: a task
must keep a core busy far longer than the client takes to hand it out. A
task of an hour of audio is 2.4 to 6.6 core-seconds of analysis, so 1,600
cores finish 240 to 670 tasks a second, a third or less of what the client
handles (over 2,000 a second): a cluster that size stays busy. Halve the
size and the client can fall behind on the largest clusters; raise it and
the last tasks of a run trail for longer.

Cluster timeout: how long a scan waits for its scheduler (the scheduler
file of a batch job not started yet) and for a first worker before it
gives up.
"""

DEFAULT_TASK_SECONDS = 3600.0
DEFAULT_CLUSTER_TIMEOUT = 120.0
