"""What a device heard: the virtual device's reports and recordings, the stretches of sound in
them, and where each played clip is found in them by its samples (the gaps of joined requests
and the time to an urgent clip are read this way)."""

import array
import glob
import os
import time
import wave

from .base import SILENT, Missing, Unheard
from .clips import wav_samples

MATCH_FRAMES = 256  # samples compared where a clip is looked for in what was heard
MATCH_SHIFT = 32  # how far from its first sound a clip's start is looked for


def sound_runs(samples, quiet=2, min_gap=8):
    """[(first, end)] of the stretches of sound: a pause is min_gap quiet samples or more."""
    runs, start, last = [], None, None
    for i, x in enumerate(samples):
        if x > quiet or x < -quiet:
            if start is None:
                start = i
            elif i - last > min_gap:
                runs.append((start, last + 1))
                start = i
            last = i
    if start is not None:
        runs.append((start, last + 1))
    return runs


def largest_step(samples):
    return max((abs(samples[i] - samples[i - 1]) for i in range(1, len(samples))), default=0)


class Sought:
    """A clip to find in what was heard: its samples and its first and last sounding ones."""

    def __init__(self, path):
        with wave.open(path, "rb") as w:
            self.rate = w.getframerate()
            self.samples = array.array("h", w.readframes(w.getnframes()))
        loud = [j for j, x in enumerate(self.samples) if x > SILENT or x < -SILENT]
        if not loud:
            raise Missing("%s holds no sound" % path)
        self.head, self.tail = loud[0], loud[-1]
        n = min(MATCH_FRAMES, len(self.samples) - self.head)
        self.level = sum(abs(x) for x in self.samples[self.head: self.head + n]) / n

    def ns(self, frames):
        return frames * 1e9 / self.rate


def heard_pieces(folder):
    """[(first_ns, rate, samples)] of what each clip of a real-time device's folder sounded, in
    the order heard: sample i of a piece sounded at first_ns + i / rate."""
    pieces = []
    for path in sorted(glob.glob(os.path.join(folder, "clip-*.txt"))):
        with open(path) as f:
            r = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        if int(r.get("heard_first_ns", 0)) == 0:
            continue
        pieces.append((int(r["heard_first_ns"]), int(r["rate"]),
                       wav_samples(path[:-4] + ".heard.wav")))
    pieces.sort(key=lambda piece: piece[0])
    return pieces


def first_sound(pieces, p, i):
    """(piece, index) of the first sample above -40 dBFS from index i of piece p on, or None."""
    while p < len(pieces):
        s = pieces[p][2]
        for j in range(max(i, 0), len(s)):
            if s[j] > SILENT or s[j] < -SILENT:
                return p, j
        p, i = p + 1, 0
    return None


def mismatch(s, at, clip):
    """Mean absolute difference from clip's samples (from its first sound on) of s, with the
    clip's first sample placed at index at; None where s does not hold them all."""
    n = min(MATCH_FRAMES, len(clip.samples) - clip.head)
    first = at + clip.head
    if first < 0 or first + n > len(s):
        return None
    return sum(abs(s[first + m] - clip.samples[clip.head + m]) for m in range(n)) / n


def follow(pieces, clips, start=(0, 0), halfway=False):
    """[(start_ns, end_ns)] of clips (Sought, in the order played) in what was heard: each is
    looked for at the first sound after the last sound of the one before (from start, a piece
    and an index, for the first), within MATCH_SHIFT samples, by its samples; near is enough,
    since a text's conversion in another process differs in the last bits. start_ns is when its
    first sample sounded, end_ns when its last one ended, so the gap between two is the silence
    heard beyond what the clips hold themselves. halfway: clips with silence of their own at
    both ends (speech spoken in another process, whose last sounds may come a few samples late)
    are looked for from halfway through the silence two of them hold between their sounds."""
    spans = []
    p, i = start
    before = None
    for n, clip in enumerate(clips, 1):
        if halfway and before is not None:
            i += (len(before.samples) - before.tail - 1 + clip.head) // 2
        before = clip
        found = first_sound(pieces, p, i)
        if found is None:
            raise Unheard("clip %d of %d was not heard" % (n, len(clips)))
        p, j = found
        s = pieces[p][2]
        tries = [(mismatch(s, j - clip.head + d, clip), j - clip.head + d)
                 for d in range(-MATCH_SHIFT, MATCH_SHIFT + 1)]
        tries = [t for t in tries if t[0] is not None]
        if not tries or min(tries)[0] > 0.25 * clip.level + 2:
            raise Unheard("clip %d of %d was not heard whole where it should begin"
                          % (n, len(clips)))
        at = min(tries)[1]
        first_ns, rate = pieces[p][0], pieces[p][1]
        begun = first_ns + at * 1e9 / rate
        spans.append((begun, begun + len(clip.samples) * 1e9 / rate))
        i = at + clip.tail + 1
    return spans


def gaps_of(spans):
    """The silence heard between consecutive spans, ns."""
    return [b[0] - a[1] for a, b in zip(spans, spans[1:])]


def exact_starts(pieces, clip):
    """When each exact copy of clip's first samples began to sound, ns, in order."""
    needle = clip.samples[: min(64, len(clip.samples))].tobytes()
    starts = []
    for first_ns, rate, s in pieces:
        heard = s.tobytes()
        k = heard.find(needle)
        while k >= 0:
            if k % 2 == 0:
                starts.append(first_ns + k // 2 * 1e9 / rate)
            k = heard.find(needle, k + 1)
    return sorted(starts)


def read_report(folder, clip, timeout=30.0):
    """The virtual device's key=value report of a closed clip (waits for it)."""
    path = os.path.join(folder, "clip-%04d.txt" % clip)
    end = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise Missing("no clip report " + path)
        time.sleep(0.005)
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def heard_segments(report):
    """[(frame, frames, start_ns, end_ns)] of a report's heard_segments."""
    out = []
    for item in filter(None, report.get("heard_segments", "").split(",")):
        head, times = item.split("@")
        frame, frames = head.split("+")
        start, end = times.split("-")
        out.append((int(frame), int(frames), int(start), int(end)))
    return out
