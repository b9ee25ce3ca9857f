"""What a listener heard of a paused and resumed clip, and where a time falls in a recording:
the checks of the pause, repeat and sentences sections, on the virtual device's recordings
(pieces of (first_ns, rate, samples), as heard.heard_pieces reads them).
"""

import math

NEEDLE = 64  # samples of an exact copy looked for


def find_all(hay, needle):
    """Every index of hay (S16 samples) where needle's samples begin, in order."""
    heard, wanted = hay.tobytes(), needle.tobytes()
    found, k = [], heard.find(wanted)
    while k >= 0:
        if k % 2 == 0:
            found.append(k // 2)
        k = heard.find(wanted, k + 1)
    return found


def first_loud(samples, level, start=0):
    """Index of the first sample at or above level in size from start on, or None."""
    for i in range(start, len(samples)):
        if samples[i] >= level or samples[i] <= -level:
            return i
    return None


def end_of_sound(samples, level):
    """Index just past the last sample at or above level in size (0: none)."""
    last = len(samples)
    while last > 0 and -level < samples[last - 1] < level:
        last -= 1
    return last


def piece_at(pieces, ns):
    """(piece, index) of what sounded at time ns, or the first one heard after it."""
    for p, (first_ns, rate, samples) in enumerate(pieces):
        if first_ns + len(samples) * 1e9 / rate > ns:
            return p, max(0, int((ns - first_ns) * rate // 1e9))
    return len(pieces), 0


def fade_out_gains(frames):
    """A raised cosine from full level down to nothing: the library's stop fade."""
    return [0.5 * (1 + math.cos(math.pi * (i + 1) / frames)) for i in range(frames)]


def fade_in_gains(frames):
    """A raised cosine from nothing up to full level: the library's resume fade."""
    return [0.5 * (1 - math.cos(math.pi * (i + 1) / (frames + 1))) for i in range(frames)]


def fade_fit(heard, at, clip, shift, gains):
    """The index among at where heard holds clip (heard index j is clip index j + shift) faded
    by gains most closely."""
    def error(j):
        total = 0.0
        for k, g in enumerate(gains):
            c = j + shift + k
            want = clip[c] * g if 0 <= c < len(clip) else 0.0
            got = heard[j + k] if j + k < len(heard) else 0
            total += (got - want) ** 2
        return total
    return min(at, key=error)


def pause_check(before, after, clip, fade):
    """A clip stopped by a pause (before: what its first device run sounded) and played on by a
    resume (after: the next run), set against the clip's samples. None when the clip is not
    found in them; otherwise dict(lost=, differing=): lost is the clip frames between where the
    stop's fade began and where the resume's fade began (0: it goes on from the frame the fade
    took down; more: frames never heard; less: frames heard twice beyond the fades), differing
    the samples outside the two fades that are not the clip's (silence before and after them
    included)."""
    starts = find_all(before, clip[:NEEDLE])
    if not starts:
        return None
    o1 = starts[0]  # before[o1 + c] is clip[c]
    n = min(len(before) - o1, len(clip))
    e = next((c for c in range(n) if before[o1 + c] != clip[c]), n)
    if e >= len(clip):
        return None  # played to its end: no pause was heard
    # The fade's first gains are nearly 1: a small sample comes out unchanged.
    f = fade_fit(before, range(o1 + max(0, e - 8), o1 + e + 1), clip, -o1,
                 fade_out_gains(fade)) - o1
    s2 = next((j for j, x in enumerate(after) if x != 0), None)
    if s2 is None:
        return None
    probe = s2 + 2 * fade  # past the resume's fade: the clip's own samples
    needle = after[probe: probe + NEEDLE]
    if len(needle) < NEEDLE:
        return None
    # The clip may repeat itself (a sine of a whole number of cycles a second): the copy nearest
    # to where the pause left it.
    found = find_all(clip, needle)
    if not found:
        return None
    shift = min((q - probe for q in found), key=lambda d: abs(s2 + d - f))  # after[j] is clip[j + shift]
    # The fade's first gains are nearly 0: a small sample comes out as silence.
    jr = fade_fit(after, range(max(0, s2 - 8), s2 + 1), clip, shift, fade_in_gains(fade))
    differing = sum(1 for x in before[:o1] if x != 0)
    differing += sum(1 for c in range(f) if before[o1 + c] != clip[c])
    differing += sum(1 for x in before[o1 + f + fade:] if x != 0)
    differing += sum(1 for x in after[:jr] if x != 0)
    for j in range(jr + fade, len(after)):
        c = j + shift
        differing += after[j] != (clip[c] if 0 <= c < len(clip) else 0)
    return dict(lost=jr + shift - f, differing=differing)
