"""What large files cost: the memory of queued requests of a large file before they play, and the
CPU per second of audio of a large file by path beside small files and WAV bytes."""

import os
import wave

from .base import RATE, median
from .clips import write_wav


class Files:
    def files(self):
        """What large files cost: the memory queued requests of a large file take before they
        play, and the CPU per second of audio of a large file by path beside the same audio as
        small files (read whole) and as WAV bytes."""
        s = self.size
        big = os.path.join(self.work, "big.wav")
        if not os.path.exists(big):
            write_wav(big, s["rss_mb"] * 2 ** 20 / 2 / RATE)
        tiny = write_wav(os.path.join(self.work, "tiny.wav"), 0.1)
        q, _, _ = self.bench("files", "queued-rss", self.env(pace=True), large=big, small=tiny,
                             count=20, wav=write_wav(os.path.join(self.work, "queue.wav"), 5))
        self.figure("14 files", "RSS added by 20 queued requests of a %d MiB file before they "
                    "play (peer: of a 0.1 s file)" % s["rss_mb"], q["large_kib"],
                    q["small_kib"], "KiB")
        with wave.open(big, "rb") as w:
            big_s = w.getnframes() / w.getframerate()
        count = s["rss_mb"] * 1024 // s["small_kib"]
        small = write_wav(os.path.join(self.work, "small.wav"), big_s / count)
        with wave.open(small, "rb") as w:
            small_s = w.getnframes() / w.getframerate()
        runs = dict(large=[], small=[], bytes=[])
        for _ in range(s["cpu_repeats"]):
            for kind, kw, seconds in (("large", dict(file=big), big_s),
                                      ("small", dict(file=small, count=count), small_s * count),
                                      ("bytes", dict(file=big, type="wav"), big_s)):
                r, _, _ = self.bench("files", "play-cpu", self.env(), device="tazu_bench_null",
                                     **kw)
                runs[kind].append(r["cpu_ns"] / seconds)
        self.raw["files"] = dict(queued_rss=q, cpu_ns_per_audio_s=runs)
        per_s = {k: median(v) / 1e3 for k, v in runs.items()}
        self.figure("14 files", "CPU per s of audio: a %d MiB file by path vs the same audio as "
                    "%d files of %d KiB read whole" % (s["rss_mb"], count, s["small_kib"]),
                    per_s["large"], per_s["small"], "us/s")
        self.figure("14 files", "CPU per s of audio: a %d MiB file by path vs the same audio as "
                    "WAV bytes" % s["rss_mb"], per_s["large"], per_s["bytes"], "us/s")
