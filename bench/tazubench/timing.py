"""How soon a listener hears what was asked: an interrupt on the paced device, the gap between
queued clips, the silence and the click of a cut, and an urgent clip queued with priority NOW."""

import os
import random
import subprocess
import time

from .base import CHUNK_FRAMES, CUT_WINDOW, RATE, SILENT, Missing, Unheard, median, percentile
from .clips import wav_samples, write_marked, write_sine, write_wav
from .heard import (Sought, exact_starts, heard_pieces, heard_segments, largest_step,
                    read_report, sound_runs)


class Timing:
    def interrupt(self):
        s = self.size
        wav = write_wav(os.path.join(self.work, "interrupt.wav"), s["interrupt_clip_s"])
        r, _, _ = self.bench("interrupt", "interrupt", self.env(pace=True), wav=wav,
                             clips=s["interrupts"], max_delay_ms=s["interrupt_max_ms"],
                             rate=RATE)
        self.raw["interrupt"] = r
        total = int(s["interrupt_clip_s"] * RATE)
        # A clip that played to its end took the interrupt too early (before its device was
        # configured, on a slow machine): it tells nothing of the latency.
        lat = [l for l, f in zip(r["latency_ns"], r["frames"]) if f < total]
        if not lat:
            raise Missing("no clip was cut by its interrupt")
        chunk_ms = r["chunk_ns"] / 1e6
        # This device takes nothing back: it plays what it holds (one chunk), then the 5 ms fade,
        # and is closed once 10 ms of the silence after it have been heard.
        self.figure("3 interrupt", "p50, interrupt -> device closed (%d of %d clips cut)"
                    % (len(lat), len(r["latency_ns"])), percentile(lat, 50) / 1e6, chunk_ms, "ms")
        self.figure("3 interrupt", "p99 vs one chunk (%d frames at %d Hz)" % (CHUNK_FRAMES, RATE),
                    percentile(lat, 99) / 1e6, chunk_ms, "ms",
                    goal=(chunk_ms + 5 + 10 + 5) / chunk_ms)

    def gap(self):
        """Heard gap between consecutive queued clips of the same format: the library's
        per-clip open, drain and close beside aplay A B C in one process."""
        s = self.size
        wav = write_wav(os.path.join(self.work, "gap.wav"), s["gap_clip_s"])
        lib_gaps, ap_gaps, lib_quiet, ap_quiet = [], [], [], []
        for _ in range(s["gap_trials"]):
            env = self.env(control="clock=1\n")
            self.bench("gap", "prompts-lib", env, device="tazu_virtual", wav=wav, count=3)
            folder = env["TAZU_VIRTUAL_DIR"]
            reports = [read_report(folder, n) for n in (1, 2, 3)]
            heard = [wav_samples(os.path.join(folder, "clip-%04d.heard.wav" % n))
                     for n in (1, 2, 3)]
            for i, (a, b) in enumerate(zip(reports, reports[1:])):
                gap = int(b["heard_first_ns"]) - int(a["heard_end_ns"])
                lib_gaps.append(gap)
                # What a listener hears as silence: the padding of the last chunk too.
                tail = len(heard[i]) - sound_runs(heard[i])[-1][1]
                head = sound_runs(heard[i + 1])[0][0]
                lib_quiet.append(gap + (tail + head) * 1000000000 // RATE)
            env = self.env(control="clock=1\n")
            self.run("gap", self.aplay_argv("tazu_virtual", wav, wav, wav), env, parse=False)
            report = read_report(env["TAZU_VIRTUAL_DIR"], 1)
            segs = heard_segments(report)
            # The files meet where a third of the frames has been written (aplay pads each to
            # a period alike); an underrun inside a file would add stretches elsewhere.
            per_file = int(report["frames"]) // 3
            for boundary in (per_file, 2 * per_file):
                ends = [x for x in segs if x[0] + x[1] == boundary]
                starts = [x for x in segs if x[0] == boundary]
                if ends and starts:
                    ap_gaps.append(starts[0][2] - ends[0][3])
            runs = sound_runs(wav_samples(os.path.join(env["TAZU_VIRTUAL_DIR"],
                                                       "clip-0001.heard.wav")))
            ap_quiet += [(b[0] - a[1]) * 1000000000 // RATE for a, b in zip(runs, runs[1:])]
        if not ap_gaps:
            raise Missing("aplay's files did not meet at a pause")
        self.raw["gap"] = dict(lib_ns=lib_gaps, aplay_ns=ap_gaps, lib_silence_ns=lib_quiet,
                               aplay_silence_ns=ap_quiet)
        tag = "3 x %.1f s, S16 16 kHz" % s["gap_clip_s"]
        self.figure("8 gap", "heard gap between queued clips, median (%s)" % tag,
                    median(lib_gaps) / 1e6, median(ap_gaps) / 1e6, "ms")
        self.figure("8 gap", "heard gap between queued clips, max",
                    max(lib_gaps) / 1e6, max(ap_gaps) / 1e6, "ms")
        self.figure("8 gap", "silence heard between them (chunk padding included), median",
                    median(lib_quiet) / 1e6, median(ap_quiet) / 1e6, "ms")

    def cut_trials_aplay(self, env, wav, trials, max_ms, seed=11):
        """aplay ended by SIGTERM at random moments; the call times."""
        folder = env["TAZU_VIRTUAL_DIR"]
        rnd = random.Random(seed)
        calls = []
        with open(os.path.join(self.logdir, "cut.log"), "ab") as log:
            for i in range(trials):
                p = subprocess.Popen(self.aplay_argv("tazu_virtual", wav), env=env,
                                     stdout=subprocess.DEVNULL, stderr=log)
                opened = os.path.join(folder, "clip-%04d.wav" % (i + 1))
                end = time.monotonic() + 10
                while not os.path.exists(opened) and time.monotonic() < end:
                    time.sleep(0.001)
                time.sleep(0.03 + rnd.uniform(0, max_ms / 1000.0))
                calls.append(time.monotonic_ns())
                p.terminate()
                p.wait(timeout=30)
        return calls

    def cut_figures(self, folder, calls, total_frames, sine_step):
        """Per cut clip: call -> silence (ns: the end of the last heard sample above -40 dBFS,
        so that silence written after a fade counts as silence) and the click (the largest step
        in the last 15 ms of sound and 5 ms into the silence, relative to the sine's own)."""
        silences, clicks = [], []
        for n, called in enumerate(calls, 1):
            r = read_report(folder, n)
            if r.get("stop") != "drop" or int(r.get("heard_frames", 0)) >= total_frames:
                continue  # cut before it sounded, or after its end: tells nothing
            heard = wav_samples(os.path.join(folder, "clip-%04d.heard.wav" % n))
            last = len(heard)
            while last > 0 and abs(heard[last - 1]) < SILENT:
                last -= 1
            silences.append(int(r["heard_first_ns"]) + last * 10 ** 9 // RATE - called)
            around = list(heard[max(0, last - 3 * CUT_WINDOW): last + CUT_WINDOW])
            around += [0] * CUT_WINDOW
            clicks.append(largest_step(around) / sine_step)
        return silences, clicks

    def cut(self):
        """Interrupt: call to silence and the click at the cut, the library beside aplay ended
        by SIGTERM, cut at random moments of a 997 Hz sine."""
        s = self.size
        wav = write_sine(os.path.join(self.work, "sine.wav"), s["cut_clip_s"])
        sine_step = largest_step(wav_samples(wav))
        total = int(s["cut_clip_s"] * RATE)
        buffer_ms = CHUNK_FRAMES * 1000 / RATE
        # The goals of the click-free stop: silence 10 ms after the call where the device takes
        # back what it has not played, after what it holds and 10 ms where it takes nothing back;
        # no step larger than the sine's own.
        devices = (("real-time virtual", "clock=1\n", 10),
                   ("real-time virtual, rewind=0", "clock=1\nrewind=0\n",
                    buffer_ms + 10))[:s["cut_devices"]]
        for label, control, silence_goal_ms in devices:
            env = self.env(control=control)
            r, _, _ = self.bench("cut", "interrupt", env, wav=wav, clips=s["cut_trials"],
                                 max_delay_ms=s["cut_max_ms"], rate=RATE)
            lib_sil, lib_click = self.cut_figures(env["TAZU_VIRTUAL_DIR"], r["called_ns"],
                                                  total, sine_step)
            env = self.env(control=control)
            calls = self.cut_trials_aplay(env, wav, s["cut_trials"], s["cut_max_ms"])
            ap_sil, ap_click = self.cut_figures(env["TAZU_VIRTUAL_DIR"], calls, total, sine_step)
            if not lib_sil or not ap_sil:
                raise Missing("no clip was cut while it sounded (%s)" % label)
            self.raw["cut_" + label.replace(" ", "_").replace(",", "").replace("=", "")] = dict(
                lib_silence_ns=lib_sil, lib_click=lib_click, aplay_silence_ns=ap_sil,
                aplay_click=ap_click)
            tag = "%s, %d/%d and %d/%d cut" % (label, len(lib_sil), len(calls), len(ap_sil),
                                               len(calls))
            self.figure("9 cut", "interrupt -> silence heard, median (%s)" % tag,
                        median(lib_sil) / 1e6, median(ap_sil) / 1e6, "ms")
            self.figure("9 cut", "interrupt -> silence heard, p99", percentile(lib_sil, 99) / 1e6,
                        percentile(ap_sil, 99) / 1e6, "ms")
            self.figure("9 cut", "click: largest step at the cut / the sine's own, median",
                        median(lib_click), median(ap_click), "x")
            self.figure("9 cut", "click: largest step at the cut / the sine's own, max",
                        max(lib_click), max(ap_click), "x")
            self.figure("9 cut", "library: interrupt -> silence heard, p99 (goal in ms)",
                        percentile(lib_sil, 99) / 1e6, None, "ms", goal=silence_goal_ms)
            self.figure("9 cut", "library: largest step at the cut / the sine's own, max",
                        max(lib_click), None, "x", goal=1.0)

    def now(self):
        """An urgent clip queued with priority NOW while another plays: from the call to the
        urgent clip's first heard frame, beside aplay ended and started again, and beside an
        interrupt followed by a normal play."""
        s = self.size
        background = write_marked(os.path.join(self.work, "now-background.wav"),
                                  int(s["now_clip_s"] * RATE), 1)
        urgent_path = write_marked(os.path.join(self.work, "now-urgent.wav"), RATE // 4, 2)
        urgent = Sought(urgent_path)
        args = dict(background=background, urgent=urgent_path, trials=s["now_trials"],
                    max_delay_ms=s["now_max_ms"])
        latencies = {}
        for kind, mode, extra in (("now", "now", dict(method="now")),
                                  ("interrupt", "now", dict(method="interrupt")),
                                  ("aplay", "now-aplay", {})):
            env = self.env(control="clock=1\n")
            r, _, _ = self.bench("now", mode, env, **dict(args, **extra))
            starts = exact_starts(heard_pieces(env["TAZU_VIRTUAL_DIR"]), urgent)
            calls = r["called_ns"]
            got = []
            for n, called in enumerate(calls):
                until = calls[n + 1] if n + 1 < len(calls) else float("inf")
                after = [x for x in starts if called <= x < until]
                if after:
                    got.append(after[0] - called)
            latencies[kind] = got
        self.raw["now"] = dict(latency_ns=latencies)
        if not all(latencies.values()):
            raise Unheard("no urgent clip was heard after its call")
        lib, ap, cut = latencies["now"], latencies["aplay"], latencies["interrupt"]
        tag = "%d, %d and %d of %d heard" % (len(lib), len(ap), len(cut), s["now_trials"])
        self.figure("13 now", "play_with(NOW) -> urgent clip's first frame heard, median "
                    "(peer: aplay ended, aplay started; %s)" % tag, median(lib) / 1e6,
                    median(ap) / 1e6, "ms")
        self.figure("13 now", "play_with(NOW) -> urgent clip's first frame heard, p99",
                    percentile(lib, 99) / 1e6, percentile(ap, 99) / 1e6, "ms")
        self.figure("13 now", "play_with(NOW) vs interrupt, then play, median",
                    median(lib) / 1e6, median(cut) / 1e6, "ms")
        self.figure("13 now", "library: play_with(NOW) -> urgent clip heard, median (goal in "
                    "ms)", median(lib) / 1e6, None, "ms", goal=15)
        self.figure("13 now", "library: play_with(NOW) -> urgent clip heard, p99 (goal in ms)",
                    percentile(lib, 99) / 1e6, None, "ms", goal=15)
