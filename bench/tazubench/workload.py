"""Running the workloads: the benchmark programs built, each measurement's device folder and
environment, a program spawned and its JSON output, rusage and wall time read, and the figures
collected. The sections (cost, timing, utterances, pause, files, pipewire) are mixed into one
class with this one; bench/run puts them together."""

import json
import os
import subprocess
import tempfile
import time

from .base import CHUNK_FRAMES, Missing

# The source tree: bench/tazubench/ is two folders below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Workload:
    """args: the command line's (smoke, build, keep at least); size: the workload sizes."""

    def __init__(self, args, size):
        self.args = args
        self.size = size
        self.build = os.path.abspath(args.build)
        self.outdir = os.path.join(self.build, "bench")
        self.work = tempfile.mkdtemp(prefix="tazu-bench-")
        self.logdir = os.path.join(self.outdir, "logs")
        os.makedirs(self.logdir, exist_ok=True)
        self.tool = os.path.join(self.outdir, "tazu-bench")
        self.play_tool = os.path.join(self.outdir, "tazu-bench-play")
        self.raw = {}
        self.figures = []
        self.missing = []
        self.skipped = []
        self.device_count = 0

    def build_programs(self):
        # A folder configured before bench/ existed has no bench targets until it is configured
        # again.
        if not os.path.exists(os.path.join(self.build, "bench", "CMakeFiles")):
            subprocess.run(["cmake", "-S", ROOT, "-B", self.build], check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", self.build, "--target", "tazu_bench_programs",
                        "-j", str(os.cpu_count() or 2)], check=True, stdout=subprocess.DEVNULL)

    def env(self, pace=False, control=None):
        """Environment of one measurement: the device configuration and a fresh device folder;
        control replaces the device's control file (e.g. "clock=1\n": the real-time ring)."""
        self.device_count += 1
        folder = os.path.join(self.work, "device-%02d" % self.device_count)
        os.makedirs(folder)
        with open(os.path.join(folder, "control"), "w") as f:
            f.write(control if control is not None else "pace=%d\n" % (1 if pace else 0))
        env = dict(os.environ)
        env["ALSA_CONFIG_PATH"] = ":".join([
            "/usr/share/alsa/alsa.conf",
            os.path.join(self.build, "virtual_device", "tazu_virtual.conf"),
            os.path.join(self.outdir, "tazu_bench.conf"),
        ])
        env["TAZU_VIRTUAL_DIR"] = folder
        env.pop("TAZU_VDEV_KEEP", None)
        return env

    def run(self, name, argv, env, parse=True):
        """Run one program; its JSON output, its rusage and its wall time (ns)."""
        with open(os.path.join(self.logdir, name + ".log"), "ab") as log:
            start = time.monotonic_ns()
            p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=log)
            out = p.stdout.read()
            p.stdout.close()
            _, status, ru = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            wall = time.monotonic_ns() - start
        if p.returncode != 0:
            raise Missing("%s exited with %d (see %s.log)" % (os.path.basename(argv[0]),
                                                            p.returncode, name))
        text = out.decode().strip()
        return (json.loads(text) if parse and text else {}), ru, wall

    def bench(self, name, mode, env, **kw):
        argv = [self.tool, mode] + ["%s=%s" % (k, v) for k, v in kw.items()]
        return self.run(name, argv, env)

    def figure(self, section, name, library, peer, unit, goal=None, lower_better=True):
        """One row: the library's figure, its peer's, their ratio and the goal on the ratio
        (or, with peer None, on the figure itself)."""
        ratio = library / peer if peer else None
        value = ratio if peer is not None else library
        met = None
        if goal is not None and value is not None:
            met = value <= goal if lower_better else value >= goal
        self.figures.append(dict(section=section, name=name, library=library, peer=peer,
                                 unit=unit, ratio=ratio, goal=goal, met=met,
                                 lower_better=lower_better))

    def aplay_argv(self, device, *files):
        return ["aplay", "-q", "-D", device, "--period-size=%d" % (CHUNK_FRAMES // 4),
                "--buffer-size=%d" % CHUNK_FRAMES] + list(files)
