"""The gap, the cut, peak memory and joined clips through PipeWire's ALSA plugin on a private
server, read from a recording of its null sink's monitor."""

import os
import random
import subprocess
import time

from .base import CUT_WINDOW, RATE, Missing, Skipped, Unheard, median, percentile
from .clips import wav_samples, write_sine, write_wav
from .heard import Sought, follow, gaps_of, largest_step, sound_runs
from .soundserver import PIPEWIRE_QUANTUM, MonitorRecorder, PrivatePipeWire


class PipeWire:
    def pipewire(self):
        """Gap, cut, peak memory and joined clips through PipeWire's ALSA plugin on a private
        server whose null sink's monitor is recorded: what the server would send to a speaker.
        Each part is measured even when one before it yielded nothing."""
        pw = PrivatePipeWire(self.work, self.logdir)
        failed = []
        try:
            env = pw.start(self.env())
            for part in (lambda: self.pipewire_gap(pw, env), lambda: self.pipewire_cut(pw, env),
                         lambda: self.pipewire_memory(pw), lambda: self.pipewire_join(pw, env)):
                try:
                    part()
                except (Missing, subprocess.TimeoutExpired) as e:
                    failed.append(str(e))
        finally:
            pw.stop()
        if failed:
            # A sound server on a loaded CI machine is not the library: the smoke run notes it.
            if not self.args.smoke:
                raise Missing("; ".join(failed))
            raise Skipped("PipeWire started, but: %s" % "; ".join(failed))

    def pipewire_gap(self, pw, env):
        s = self.size
        wav = write_wav(os.path.join(self.work, "gap.wav"), s["gap_clip_s"])
        rec = MonitorRecorder(env, self.logdir)
        rec.wait_running()
        for _ in range(s["gap_trials"]):
            self.bench("pipewire", "prompts-lib", pw.env(self.env()), device="tazu_pipewire",
                       wav=wav, count=3)
            time.sleep(0.2)
            self.run("pipewire", self.aplay_argv("tazu_pipewire", wav, wav, wav),
                     pw.env(self.env()), parse=False)
            time.sleep(0.2)
        runs = sound_runs(rec.stop())
        if len(runs) != 6 * s["gap_trials"]:
            raise Missing("PipeWire: %d stretches of sound heard, not %d"
                          % (len(runs), 6 * s["gap_trials"]))
        lib_gaps, ap_gaps = [], []
        for t in range(s["gap_trials"]):
            r = runs[6 * t: 6 * t + 6]
            lib_gaps += [(r[i + 1][0] - r[i][1]) * 1e9 / RATE for i in (0, 1)]
            ap_gaps += [(r[i + 1][0] - r[i][1]) * 1e9 / RATE for i in (3, 4)]
        self.raw["pipewire_gap"] = dict(lib_ns=lib_gaps, aplay_ns=ap_gaps)
        self.figure("10 pipewire", "silence heard between queued clips (chunk padding included), "
                    "median (quantum %d)" % PIPEWIRE_QUANTUM, median(lib_gaps) / 1e6,
                    median(ap_gaps) / 1e6, "ms")
        self.figure("10 pipewire", "silence heard between queued clips, max", max(lib_gaps) / 1e6,
                    max(ap_gaps) / 1e6, "ms")

    def pipewire_cut(self, pw, env):
        s = self.size
        wav = write_sine(os.path.join(self.work, "sine.wav"), s["cut_clip_s"])
        sine_step = largest_step(wav_samples(wav))
        trials = s["pw_trials"]
        rec = MonitorRecorder(env, self.logdir)
        rec.wait_running()
        r, _, _ = self.bench("pipewire", "interrupt", pw.env(self.env()), device="tazu_pipewire",
                             wav=wav, clips=trials, max_delay_ms=s["cut_max_ms"], wait_open=0,
                             settle_ms=150, rate=RATE)
        lib_calls = r["called_ns"]
        time.sleep(0.2)
        rnd = random.Random(11)
        ap_calls = []
        with open(os.path.join(self.logdir, "pipewire.log"), "ab") as log:
            for _ in range(trials):
                p = subprocess.Popen(self.aplay_argv("tazu_pipewire", wav), env=pw.env(self.env()),
                                     stdout=subprocess.DEVNULL, stderr=log)
                time.sleep(0.15 + rnd.uniform(0, s["cut_max_ms"] / 1000.0))
                ap_calls.append(time.monotonic_ns())
                p.terminate()
                p.wait(timeout=30)
                time.sleep(0.1)
        samples = rec.stop()
        runs = sound_runs(samples)

        def cuts(calls):
            silences, clicks = [], []
            for c in calls:
                # The stretch that was sounding at the call.
                before = [run for run in runs if rec.time_of(run[0]) <= c]
                if not before:
                    continue
                first, end = before[-1]
                if rec.time_of(end) < c or end - first >= int(s["cut_clip_s"] * RATE) - 8:
                    continue  # over before the call, or played whole: tells nothing
                silences.append(rec.time_of(end) - c)
                around = samples[max(first, end - CUT_WINDOW): end + CUT_WINDOW]
                clicks.append(largest_step(around) / sine_step)
            return silences, clicks

        lib_sil, lib_click = cuts(lib_calls)
        ap_sil, ap_click = cuts(ap_calls)
        if not lib_sil or not ap_sil:
            raise Missing("PipeWire: no clip was heard cut")
        self.raw["pipewire_cut"] = dict(lib_silence_ns=lib_sil, lib_click=lib_click,
                                        aplay_silence_ns=ap_sil, aplay_click=ap_click)
        tag = "%d/%d and %d/%d cut" % (len(lib_sil), trials, len(ap_sil), trials)
        self.figure("10 pipewire", "interrupt -> silence heard, median (%s)" % tag,
                    median(lib_sil) / 1e6, median(ap_sil) / 1e6, "ms")
        self.figure("10 pipewire", "interrupt -> silence heard, p99",
                    percentile(lib_sil, 99) / 1e6, percentile(ap_sil, 99) / 1e6, "ms")
        self.figure("10 pipewire", "click: largest step at the cut / the sine's own, median",
                    median(lib_click), median(ap_click), "x")
        self.figure("10 pipewire", "click: largest step at the cut / the sine's own, max",
                    max(lib_click), max(ap_click), "x")
        quantum_ms = PIPEWIRE_QUANTUM * 1000 / RATE
        self.figure("10 pipewire", "library: interrupt -> silence heard, p99 (goal: 10 ms and "
                    "a quantum)", percentile(lib_sil, 99) / 1e6, None, "ms",
                    goal=10 + quantum_ms)
        self.figure("10 pipewire", "library: largest step at the cut / the sine's own, max",
                    max(lib_click), None, "x", goal=1.0)

    def pipewire_memory(self, pw):
        s = self.size
        big = os.path.join(self.work, "big.wav")
        if not os.path.exists(big):
            write_wav(big, s["rss_mb"] * 2 ** 20 / 2 / RATE)
        probe = os.path.join(self.outdir, "tazu-bench-rss")
        ms = s["pw_rss_ms"]
        lib, _, _ = self.run("pipewire", [probe, self.tool, "play-file", "device=tazu_pipewire",
                                          "file=" + big, "interrupt_after_ms=%d" % ms],
                             pw.env(self.env()))
        ap, _, _ = self.run("pipewire", [probe, "--term-after=%d" % ms, "aplay", "-q", "-D",
                                         "tazu_pipewire", big], pw.env(self.env()))
        self.raw["pipewire_memory"] = dict(lib_kib=lib["maxrss_kib"], aplay_kib=ap["maxrss_kib"])
        self.figure("10 pipewire", "peak RSS playing a %d MiB file (its first %g s)"
                    % (s["rss_mb"], ms / 1000.0), lib["maxrss_kib"] / 1024,
                    ap["maxrss_kib"] / 1024, "MiB")

    def pipewire_join(self, pw, env):
        """Joined clips through the server: the silence between them in the recording of the
        sink's monitor, beside the same clips queued apart and aplay A B C D."""
        s = self.size
        paths = self.join_clips()
        clips = [Sought(x) for x in paths]
        items = "|".join(paths)
        rec = MonitorRecorder(env, self.logdir)
        rec.wait_running()
        begun = []
        try:
            for _ in range(s["pw_join_trials"]):
                for join in (1, 0):
                    begun.append(("joined" if join else "apart", time.monotonic_ns()))
                    self.bench("pipewire", "queue-joined", pw.env(self.env()),
                               device="tazu_pipewire", items=items, join=join)
                    time.sleep(0.3)
                begun.append(("aplay", time.monotonic_ns()))
                self.run("pipewire", self.aplay_argv("tazu_pipewire", *paths),
                         pw.env(self.env()), parse=False)
                time.sleep(0.3)
        finally:
            samples = rec.stop()
        pieces = [(rec.offset_ns, RATE, samples)]
        gaps = dict(joined=[], apart=[], aplay=[])
        lost = 0
        for kind, at in begun:
            index = max(0, (at - rec.offset_ns) * RATE // 10 ** 9)
            try:
                gaps[kind] += gaps_of(follow(pieces, clips, start=(0, index)))
            except Unheard:
                lost += 1
        self.raw["pipewire_join"] = dict(gaps_ns=gaps, groups_lost=lost)
        if not gaps["joined"] or not gaps["apart"] or not gaps["aplay"]:
            raise Unheard("PipeWire: the clips were not heard whole")
        tag = "%d clips, %d of %d groups heard whole" % (len(clips), len(begun) - lost,
                                                         len(begun))
        self.figure("10 pipewire", "joined clips: silence heard between them, median (%s)" % tag,
                    median(gaps["joined"]) / 1e6, median(gaps["aplay"]) / 1e6, "ms")
        self.figure("10 pipewire", "joined clips: silence heard between them, max",
                    max(gaps["joined"]) / 1e6, max(gaps["aplay"]) / 1e6, "ms")
        self.figure("10 pipewire", "clips queued apart: silence heard between them, median",
                    median(gaps["apart"]) / 1e6, median(gaps["aplay"]) / 1e6, "ms")
        self.figure("10 pipewire", "library: joined clips' silence heard, max (goal in ms)",
                    max(gaps["joined"]) / 1e6, None, "ms", goal=1.0)
