"""bench/run's parts: running the workloads (workload), the private sound server (soundserver),
the clips played (clips) and what a device heard of them (heard, heard_check), and the
measurement sections grouped by theme (cost, timing, utterances, pause, files, pipewire).
base holds what they all share."""
