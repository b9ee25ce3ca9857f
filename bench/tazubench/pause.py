"""A pause and a resume on the real-time device: the silence and the step at each, and whether
what was heard is the clip apart from the two fades (heard_check.pause_check)."""

import os

from . import heard_check
from .base import CUT_WINDOW, RATE, SILENT, Unheard, median, percentile
from .clips import wav_samples, write_sine
from .heard import heard_pieces, largest_step

FADE_FRAMES = RATE // 200  # the library's 5 ms fades of a stop and of a resume


class Pause:
    def pause(self):
        """A sine paused at random moments on the real-time device and resumed a while after:
        call to silence and the step at the pause, call to sound and the step at the resume, and
        whether what was heard is the clip apart from the two fades; beside what a caller
        without a pause does (an interrupt, then the clip played again)."""
        s = self.size
        wav = write_sine(os.path.join(self.work, "pause-sine.wav"), s["pause_clip_s"])
        clip = wav_samples(wav)
        sine_step = largest_step(clip)
        got = {}
        for method in ("pause", "replay"):
            env = self.env(control="clock=1\n")
            r, _, _ = self.bench("pause", "pause", env, wav=wav, trials=s["pause_trials"],
                                 max_delay_ms=s["pause_max_ms"], hold_ms=s["pause_hold_ms"],
                                 method=method)
            got[method] = self.pause_trials(heard_pieces(env["TAZU_VIRTUAL_DIR"]), r, clip,
                                            sine_step, method == "pause")
        self.raw["pause"] = got
        lib, peer = got["pause"], got["replay"]
        if not lib["silence_ns"] or not peer["silence_ns"]:
            raise Unheard("no clip was heard stopped and played on")
        tag = "%d of %d paused and resumed, hold %d ms" % (len(lib["silence_ns"]),
                                                          s["pause_trials"], s["pause_hold_ms"])
        ms = lambda v: v / 1e6
        self.figure("15 pause", "pause -> silence heard, median (peer: interrupt; %s)" % tag,
                    ms(median(lib["silence_ns"])), ms(median(peer["silence_ns"])), "ms")
        self.figure("15 pause", "pause -> silence heard, p99", ms(percentile(lib["silence_ns"], 99)),
                    ms(percentile(peer["silence_ns"], 99)), "ms")
        self.figure("15 pause", "step at the pause / the sine's own, max (peer: interrupt)",
                    max(lib["pause_step"]), max(peer["pause_step"]), "x")
        self.figure("15 pause", "resume -> sound heard, median (peer: the clip played again)",
                    ms(median(lib["sound_ns"])), ms(median(peer["sound_ns"])), "ms")
        self.figure("15 pause", "resume -> sound heard, p99", ms(percentile(lib["sound_ns"], 99)),
                    ms(percentile(peer["sound_ns"], 99)), "ms")
        self.figure("15 pause", "step at the resume / the sine's own, max (peer: the clip's "
                    "start)", max(lib["resume_step"]), max(peer["resume_step"]), "x")
        self.figure("15 pause", "library: pause -> silence heard, p50 (goal in ms)",
                    ms(median(lib["silence_ns"])), None, "ms", goal=10)
        self.figure("15 pause", "library: pause -> silence heard, p99 (goal in ms)",
                    ms(percentile(lib["silence_ns"], 99)), None, "ms", goal=10)
        self.figure("15 pause", "library: step at the pause / the sine's own, max",
                    max(lib["pause_step"]), None, "x", goal=1.0)
        self.figure("15 pause", "library: resume -> sound heard, p50 (goal in ms)",
                    ms(median(lib["sound_ns"])), None, "ms", goal=15)
        self.figure("15 pause", "library: resume -> sound heard, p99 (goal in ms)",
                    ms(percentile(lib["sound_ns"], 99)), None, "ms", goal=15)
        self.figure("15 pause", "library: step at the resume / the sine's own, max",
                    max(lib["resume_step"]), None, "x", goal=1.0)
        checked = "%d of %d found in what was heard" % (len(lib["lost"]), len(lib["silence_ns"]))
        if not lib["lost"]:
            raise Unheard("no resumed clip was found in what was heard")
        self.figure("15 pause", "library: clip frames lost or heard twice beyond the fades, max "
                    "(%s)" % checked, max(abs(x) for x in lib["lost"]), None, "frames", goal=0)
        self.figure("15 pause", "library: samples heard that are not the clip's outside the "
                    "fades, max", max(lib["differing"]), None, "samples", goal=0)

    def pause_trials(self, pieces, r, clip, sine_step, paused):
        """Per trial of the pause mode: the device run sounding at the stop's call and the first
        one after the call that plays on (the device is given up in between); call to silence
        and the step there, call to sound and the step there, and (for a pause) the check of
        the samples."""
        out = dict(silence_ns=[], pause_step=[], sound_ns=[], resume_step=[], lost=[],
                   differing=[], trials_left_out=0)
        for stop, event, go in zip(r["pause_ns"], r["paused_event_ns"], r["resume_ns"]):
            before = [x for x in pieces if x[0] <= stop]
            after = [x for x in pieces if x[0] >= go]
            if (paused and event == 0) or go == 0 or not before or not after:
                out["trials_left_out"] += 1
                continue
            (first1, rate1, h1), (first2, rate2, h2) = before[-1], after[0]
            last = heard_check.end_of_sound(h1, SILENT)
            start = heard_check.first_loud(h2, SILENT)
            if last == 0 or last >= len(clip) or start is None:
                out["trials_left_out"] += 1  # stopped before it sounded, or after its end
                continue
            out["silence_ns"].append(first1 + last * 1e9 / rate1 - stop)
            around = list(h1[max(0, last - 3 * CUT_WINDOW): last + CUT_WINDOW])
            out["pause_step"].append(largest_step(around + [0] * CUT_WINDOW) / sine_step)
            out["sound_ns"].append(first2 + start * 1e9 / rate2 - go)
            out["resume_step"].append(largest_step([0] * CUT_WINDOW + list(
                h2[max(0, start - CUT_WINDOW): start + 3 * CUT_WINDOW])) / sine_step)
            if paused:
                check = heard_check.pause_check(h1, h2, clip, FADE_FRAMES)
                if check is not None:
                    out["lost"].append(check["lost"])
                    out["differing"].append(check["differing"])
        return out
