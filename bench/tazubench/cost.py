"""What the library costs beside aplay and espeak-ng: CPU and wall of prompts, the time to a
first frame, text conversion, the play call, instructions, an idle handle and memory."""

import json
import os
import shutil

from .base import CHUNK_FRAMES, RATE, Missing, median, percentile
from .clips import write_wav

ENGLISH = ("The battery is low. Please connect the charger within ten minutes "
           "to keep the device running.")
CHINESE = "电池电量低，请在十分钟内连接充电器，以保持设备正常运行。"


class Cost:
    def prompts(self):
        s = self.size
        devices = (("tazu_bench_null", "null", None, s["prompts"], s["prompt_s"], s["repeats"]),
                   ("tazu_virtual", "virtual", None, s["prompts"], s["prompt_s"], s["repeats"]),
                   # Its CPU is mostly wake-ups, which a busy machine scatters: as often as the others.
                   ("tazu_virtual", "real-time virtual", "clock=1\n", s["rt_prompts"],
                    s["rt_prompt_s"], s["repeats"]))
        for device, label, control, count, seconds, repeats in devices:
            # The goal against aplay is for the devices that cost nothing themselves.
            goal = 0.1 if control is None else None
            wav = write_wav(os.path.join(self.work, "prompt-%g.wav" % seconds), seconds)
            runs = []
            for _ in range(repeats):
                lib, ru, wall = self.bench("prompts", "prompts-lib", self.env(control=control),
                                           device=device, wav=wav, count=count)
                peer, _, _ = self.bench("prompts", "prompts-aplay", self.env(control=control),
                                        device=device, wav=wav, count=count)
                floor, _, _ = self.bench("prompts", "prompts-floor", self.env(control=control),
                                         device=device, wav=wav, count=count)
                runs.append(dict(
                    lib_play_cpu_ns=lib["play_cpu_ns"], lib_play_wall_ns=lib["play_wall_ns"],
                    lib_process_cpu_ns=(ru.ru_utime + ru.ru_stime) * 1e9,
                    lib_process_wall_ns=wall, lib_init_cpu_ns=lib["init_cpu_ns"],
                    aplay_cpu_ns=peer["cpu_ns"], aplay_wall_ns=peer["wall_ns"],
                    floor_cpu_ns=floor["cpu_ns"], floor_wall_ns=floor["wall_ns"],
                    lib_play_faults=lib["play_minor_faults"], floor_faults=floor["minor_faults"]))
            self.raw["prompts_" + label.replace(" ", "_")] = runs
            pick = {k: median([r[k] for r in runs]) for k in runs[0]}
            tag = "%d x %.1f s on %s" % (count, seconds, label)
            self.figure("1 prompts", "CPU, prompts (%s)" % tag, pick["lib_play_cpu_ns"] / 1e6,
                        pick["aplay_cpu_ns"] / 1e6, "ms", goal=goal)
            # On the real-time device the worker waits as the device plays: it must cost no
            # more than the same calls made directly, within a fifth.
            self.figure("1 prompts", "CPU, prompts vs the same ALSA calls made directly (%s)"
                        % tag, pick["lib_play_cpu_ns"] / 1e6, pick["floor_cpu_ns"] / 1e6, "ms",
                        goal=1.2 if control is not None else None)
            # Per-prompt work that allocates and touches fresh memory shows as page faults.
            self.figure("1 prompts", "minor page faults per prompt beyond the same ALSA calls"
                        " (%s)" % tag,
                        (pick["lib_play_faults"] - pick["floor_faults"]) / count, None,
                        "faults", goal=2 if control is None else None)
            self.figure("1 prompts", "CPU, whole process incl. init (%s)" % tag,
                        pick["lib_process_cpu_ns"] / 1e6, pick["aplay_cpu_ns"] / 1e6, "ms")
            self.figure("1 prompts", "wall, prompts (%s)" % tag, pick["lib_play_wall_ns"] / 1e6,
                        pick["aplay_wall_ns"] / 1e6, "ms")
            self.figure("1 prompts", "wall, whole process (%s)" % tag,
                        pick["lib_process_wall_ns"] / 1e6, pick["aplay_wall_ns"] / 1e6, "ms")

    def first_frame(self):
        s = self.size
        wav = write_wav(os.path.join(self.work, "short.wav"), 0.25)
        lib, _, _ = self.bench("first_frame", "first-frame-lib", self.env(), wav=wav,
                               trials=s["first_frame"])
        peer, _, _ = self.bench("first_frame", "first-frame-aplay", self.env(), wav=wav,
                                trials=s["first_frame"])
        self.raw["first_frame"] = dict(lib=lib["latency_ns"], aplay=peer["latency_ns"])
        self.figure("2 first frame", "median, play return / aplay spawn -> first frame",
                    median(lib["latency_ns"]) / 1e3, median(peer["latency_ns"]) / 1e3, "us",
                    goal=0.1)
        self.figure("2 first frame", "p90", percentile(lib["latency_ns"], 90) / 1e3,
                    percentile(peer["latency_ns"], 90) / 1e3, "us")

    def text(self):
        s = self.size
        env = self.env()
        lib, _, _ = self.bench("tts", "tts-lib", env, repeat=s["tts"], en=ENGLISH, zh=CHINESE)
        peer, _, _ = self.bench("tts", "tts-espeak", env, repeat=s["tts"], en=ENGLISH,
                                zh=CHINESE, out=os.path.join(self.work, "espeak.wav"))
        self.raw["tts"] = dict(lib=lib, espeak=peer)
        for key, label in (("en", "English, %d chars" % len(ENGLISH)),
                           ("zh", "Chinese, %d chars" % len(CHINESE))):
            a, b = lib[key], peer[key]
            self.figure("4 text", "wall per s of speech (%s)" % label,
                        a["wall_ns"] / a["speech_ns"] * 1e3, b["wall_ns"] / b["speech_ns"] * 1e3,
                        "ms/s", goal=0.4)
            self.figure("4 text", "CPU per s of speech (%s)" % label,
                        a["cpu_ns"] / a["speech_ns"] * 1e3, b["cpu_ns"] / b["speech_ns"] * 1e3,
                        "ms/s", goal=0.4)
        # The engine starts at the first conversion: the first English text's conversion beyond
        # a later one of the same text is the start, with the English voice's load; the Chinese
        # text's first conversion after it has the change of voice alone (the engine loads a
        # voice whenever it changes).
        extra = {key: (lib["first_wall_ns"][key] - lib[key]["wall_ns"] / lib[key]["calls"]) / 1e6
                 for key in ("en", "zh")}
        self.figure("4 text", "driver start (engine load), once per process: the first text's "
                    "conversion beyond a later one (English, with its voice's load)",
                    extra["en"], None, "ms")
        self.figure("4 text", "a change of voice: the first Chinese text's conversion after the "
                    "English ones, beyond a later one", extra["zh"], None, "ms")
        self.figure("4 text", "driver init (checks the engine, starts nothing), once per process",
                    lib["init_wall_ns"] / 1e6, None, "ms")

    def play_call(self):
        s = self.size
        if not os.path.exists(self.play_tool):
            raise Missing("tazu-bench-play not built (Google Benchmark missing)")
        clip = write_wav(os.path.join(self.work, "long.wav"), s["play_clip_s"], silent=True)
        summary = os.path.join(self.work, "play.json")
        gb = os.path.join(self.outdir, "play_benchmark.json")
        self.run("play_call", [self.play_tool, "--clip=" + clip, "--summary=" + summary,
                               "--benchmark_min_time=%g" % s["play_min_time"],
                               "--benchmark_out=" + gb, "--benchmark_out_format=json"],
                 self.env(pace=True), parse=False)
        with open(summary) as f:
            r = json.load(f)
        self.raw["play_call"] = r
        self.figure("5 play call", "the clip played throughout (1 yes, 0 no)",
                    1 if r.get("clip_played_throughout") else 0, None, "", goal=1,
                    lower_better=False)
        for size in ("1KiB", "256KiB"):
            for threads in (1, 8):
                x = r["play/%s/threads:%d" % (size, threads)]
                goal = 2.0 if size == "1KiB" else None
                self.figure("5 play call", "%s, %d thread%s: median" % (size, threads,
                            "s" if threads > 1 else ""), x["p50_ns"] / 1e3, None, "us",
                            goal=goal)
                self.figure("5 play call", "%s, %d thread%s: p99" % (
                            size, threads, "s" if threads > 1 else ""), x["p99_ns"] / 1e3,
                            None, "us")
                self.raw["play_call"]["play/%s/threads:%d" % (size, threads)]["max_us"] = \
                    x["max_ns"] / 1e3
        # Blocked by the clip would mean waiting for a chunk's write: compare with one chunk.
        worst = r["play/1KiB/threads:1"]["max_ns"] / 1e6
        self.figure("5 play call", "1KiB, 1 thread: worst call vs one chunk", worst,
                    CHUNK_FRAMES / RATE * 1e3, "ms", goal=0.5)

    def callgrind(self, name, argv, env):
        """Instructions of one run under callgrind (all threads)."""
        out = os.path.join(self.work, "callgrind.%s.out" % name)
        self.run("callgrind", ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
                 + argv, env)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
        raise Missing("no totals in " + out)

    def instructions(self):
        s = self.size
        if shutil.which("valgrind") is None:
            raise Missing("valgrind is not installed")
        short = write_wav(os.path.join(self.work, "cg-short.wav"), s["cg_short_s"])
        long_ = write_wav(os.path.join(self.work, "cg-long.wav"), s["cg_long_s"])
        span = s["cg_long_s"] - s["cg_short_s"]

        def lib(path, count=1):
            return self.callgrind("lib", [self.tool, "play-file", "device=tazu_bench_null",
                                          "file=" + path, "count=%d" % count], self.env())

        def aplay(path):
            return self.callgrind("aplay", ["aplay", "-q", "-D", "tazu_bench_null", path],
                                  self.env())

        lib_none = lib("none")
        lib_short, lib_long, lib_two = lib(short), lib(long_), lib(short, 2)
        ap_short, ap_long = aplay(short), aplay(long_)
        lib_per_s = (lib_long - lib_short) / span
        ap_per_s = (ap_long - ap_short) / span
        self.raw["instructions"] = dict(lib_init_only=lib_none, lib_short=lib_short,
                                        lib_long=lib_long, lib_two_short=lib_two,
                                        aplay_short=ap_short, aplay_long=ap_long)
        self.figure("6 cost", "instructions per s of audio inside a clip", lib_per_s / 1e3,
                    ap_per_s / 1e3, "K")
        self.figure("6 cost", "instructions per chunk (%d frames) inside a clip" % CHUNK_FRAMES,
                    lib_per_s * CHUNK_FRAMES / RATE / 1e3, None, "K")
        # A clip's fixed part: the second of two clips, less its seconds of audio; aplay's is
        # the whole process (start-up) less its seconds of audio.
        self.figure("6 cost", "instructions per prompt, fixed part (lib: clip; aplay: process)",
                    (lib_two - lib_short - lib_per_s * s["cg_short_s"]) / 1e3,
                    (ap_short - ap_per_s * s["cg_short_s"]) / 1e3, "K", goal=0.1)
        self.figure("6 cost", "instructions, library init (process with one handle)",
                    lib_none / 1e3, None, "K")

    def idle(self):
        r, _, _ = self.bench("idle", "idle", self.env(), device="tazu_bench_null",
                             seconds=self.size["idle_s"])
        self.raw["idle"] = r
        seconds = r["wall_ns"] / 1e9
        self.figure("6 cost", "idle handle: worker wake-ups per s (expected 1)",
                    r["wakeups"] / seconds, None, "/s", goal=1.5)
        self.figure("6 cost", "idle handle: worker CPU per s (peer: bare 1 s timed waits)",
                    r["cpu_ns"] / seconds / 1e3, r["bare_cpu_ns"] / seconds / 1e3, "us/s")

    def memory(self):
        s = self.size
        big = write_wav(os.path.join(self.work, "big.wav"), s["rss_mb"] * 2 ** 20 / 2 / RATE)
        tiny = write_wav(os.path.join(self.work, "tiny.wav"), 0.1)

        def peak_kib(argv):
            r, _, _ = self.run("memory", [os.path.join(self.outdir, "tazu-bench-rss")] + argv,
                               self.env())
            return r["maxrss_kib"]

        def lib(path):
            return peak_kib([self.tool, "play-file", "device=tazu_bench_null", "file=" + path])

        def aplay(path):
            return peak_kib(["aplay", "-q", "-D", "tazu_bench_null", path])

        base, lib_big, ap_tiny, ap_big = lib("none"), lib(big), aplay(tiny), aplay(big)
        q, _, _ = self.bench("memory", "queue-mem", self.env(pace=True),
                             wav=write_wav(os.path.join(self.work, "queue.wav"), 5))
        self.raw["memory"] = dict(lib_init_only_kib=base, lib_kib=lib_big,
                                  aplay_tiny_kib=ap_tiny, aplay_kib=ap_big, queue=q)
        self.figure("7 memory", "peak RSS playing a %d MiB file" % s["rss_mb"], lib_big / 1024,
                    ap_big / 1024, "MiB")
        self.figure("7 memory", "peak RSS growth (lib: over init only; aplay: over a 0.1 s file)",
                    (lib_big - base) / 1024, (ap_big - ap_tiny) / 1024, "MiB")
        for size, x in q.items():
            self.figure("7 memory", "queued request of %s bytes: bytes beyond its own" % size,
                        x["overhead_bytes"], None, "B", goal=64)
