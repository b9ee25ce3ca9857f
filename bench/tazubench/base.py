"""What every part of the benchmark shares: the prompt format, the levels a recording is read
with, the outcomes of a measurement that yields no figure, and the statistics of the figures."""

import math

RATE = 16000  # the prompt format: 16 kHz, S16, mono
CHUNK_FRAMES = 1024  # buffer_size, also the frames of every write
SINE_HZ = 997  # not 1 kHz: at 16 kHz that fits a 1024-frame chunk, and every cut between
               # chunks would meet a zero crossing
CUT_WINDOW = RATE // 200  # 5 ms each side of the cut
SILENT = 328  # -40 dBFS: a heard sample below it counts as silence


class Missing(Exception):
    """A measurement that produced no figure."""


class Unheard(Missing):
    """What was heard does not hold a clip where it should be (a starved machine's underrun
    inside a clip): no figure, but a smoke run on a loaded machine only notes it."""


class Skipped(Exception):
    """A measurement this machine cannot make (no sound server): noted, not a failure."""


def percentile(values, p):
    """Nearest-rank percentile (p in 0..100)."""
    v = sorted(values)
    if not v:
        raise Missing("no samples")
    k = max(0, min(len(v) - 1, math.ceil(p / 100.0 * len(v)) - 1))
    return v[k]


def median(values):
    return percentile(values, 50)
