"""A private PipeWire server and session manager for one run, and a recording of its null
sink's monitor mapped to CLOCK_MONOTONIC: what the server would send to a speaker."""

import array
import glob
import os
import shutil
import signal
import subprocess
import threading
import time

from .base import RATE, Skipped

# A private PipeWire: the graph at the prompts' rate, and a null sink whose monitor is recorded.
PIPEWIRE_CONF = """
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = %(rate)d
    default.clock.allowed-rates = [ %(rate)d ]
    default.clock.quantum = %(quantum)d
    default.clock.min-quantum = 64
    default.clock.max-quantum = 2048
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Freewheel-Driver
               priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = tazu_null
               node.description = "Tazu null sink" media.class = Audio/Sink
               audio.position = [ MONO ] audio.rate = %(rate)d monitor.channel-volumes = true
               node.driver = true priority.driver = 30000 priority.session = 3000 } }
]
"""

# Every device named: pipewire-alsa's own configuration would make "default" PipeWire's.
PIPEWIRE_ALSA_CONF = """
pcm_type.pipewire {
	lib "%(plugin)s"
}
pcm.tazu_pipewire {
	type pipewire
	server "pipewire-0"
	playback_node "tazu_null"
}
ctl.tazu_pipewire {
	type tazu_virtual
}
"""

PIPEWIRE_QUANTUM = 256


def pipewire_alsa_plugin():
    """PipeWire's ALSA PCM plugin: where scripts/install-deps put it apart (so that ALSA's
    default stays as it is), or where pipewire-alsa installs it."""
    folders = [os.environ.get("TAZU_PIPEWIRE_ALSA_DIR", ""), "/usr/local/lib/tazu-pipewire-alsa"]
    folders += glob.glob("/usr/lib/*/alsa-lib")
    for folder in filter(None, folders):
        path = os.path.join(folder, "libasound_module_pcm_pipewire.so")
        if os.path.exists(path):
            return path
    return None


def end_group(p, sig=signal.SIGTERM, timeout=5):
    """Ends a process started in a session of its own, with whatever it started."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, sig)
        p.wait(timeout=timeout)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


class PrivatePipeWire:
    """A PipeWire server and its session manager for this run only, on a runtime folder of
    its own, so nothing of the machine's sound set-up is touched."""

    def __init__(self, work, logdir):
        self.runtime = os.path.join(work, "pipewire-run")
        self.conf = os.path.join(work, "pipewire.conf")
        self.alsa_conf = os.path.join(work, "pipewire-alsa.conf")
        self.logdir = logdir
        self.procs = []

    def configuration(self):
        """The server's configuration and the ALSA devices' (templates of rate, quantum and
        plugin); a server that serves more extends them."""
        return PIPEWIRE_CONF, PIPEWIRE_ALSA_CONF

    def env(self, env):
        env = dict(env)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["PIPEWIRE_RUNTIME_DIR"] = self.runtime
        env.pop("PIPEWIRE_REMOTE", None)
        env["ALSA_CONFIG_PATH"] = env["ALSA_CONFIG_PATH"] + ":" + self.alsa_conf
        return env

    def spawn(self, argv, env, name):
        log = open(os.path.join(self.logdir, "pipewire-%s.log" % name), "ab")
        p = subprocess.Popen(argv, env=env, stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.procs.append(p)
        return p

    def start(self, base_env):
        missing = [t for t in ("pipewire", "wireplumber", "dbus-run-session", "pw-record",
                               "pw-cli") if shutil.which(t) is None]
        if missing:
            raise Skipped("not installed: " + ", ".join(missing))
        plugin = pipewire_alsa_plugin()
        if plugin is None:
            raise Skipped("PipeWire's ALSA plugin (libasound_module_pcm_pipewire.so) not found")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        server_conf, alsa_conf = self.configuration()
        with open(self.conf, "w") as f:
            f.write(server_conf % dict(rate=RATE, quantum=PIPEWIRE_QUANTUM))
        with open(self.alsa_conf, "w") as f:
            f.write(alsa_conf % dict(plugin=plugin))
        env = self.env(base_env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        server = self.spawn(["pipewire", "-c", self.conf], env, "server")
        if not self.wait(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 5):
            raise Skipped("the PipeWire server did not start (exit %s)" % server.poll())
        # The session manager links streams to the sink; it wants a D-Bus of its own.
        manager = self.spawn(["dbus-run-session", "--", "wireplumber"], env, "session")
        if not self.wait(lambda: b"wireplumber" in self.pw_cli(env, "Client").lower(), 5):
            raise Skipped("the session manager did not start (exit %s)" % manager.poll())
        time.sleep(0.3)
        return env

    def pw_cli(self, env, kind):
        try:
            return subprocess.run(["pw-cli", "ls", kind], env=env, capture_output=True,
                                  timeout=5).stdout
        except subprocess.TimeoutExpired:
            return b""

    @staticmethod
    def wait(ready, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if ready():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        for p in reversed(self.procs):
            end_group(p)
        self.procs = []


class MonitorRecorder:
    """Records the null sink's monitor through pw-record's raw output, noting when each piece
    arrives, so that a sample's index maps to CLOCK_MONOTONIC: the earliest time consistent
    with every piece (an upper bound of when it sounded, late by the quickest delivery)."""

    def __init__(self, env, logdir):
        log = open(os.path.join(logdir, "pipewire-record.log"), "ab")
        self.p = subprocess.Popen(
            ["pw-record", "-P", "{ stream.capture.sink = true }", "--target", "tazu_null",
             "--rate", str(RATE), "--channels", "1", "--format", "s16", "--latency", "64", "-"],
            env=env, stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        log.close()
        self.data = bytearray()
        self.offset_ns = None
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        fd = self.p.stdout.fileno()
        while True:
            piece = os.read(fd, 65536)
            arrived = time.monotonic_ns()
            if not piece:
                return
            self.data += piece
            offset = arrived - (len(self.data) // 2) * 1000000000 // RATE
            if self.offset_ns is None or offset < self.offset_ns:
                self.offset_ns = offset

    def wait_running(self):
        if not PrivatePipeWire.wait(lambda: len(self.data) > RATE // 10, 5):
            raise Skipped("the sink's monitor could not be recorded")

    def stop(self):
        time.sleep(0.2)
        end_group(self.p, signal.SIGINT)
        self.thread.join(timeout=5)
        return array.array("h", bytes(self.data[: len(self.data) // 2 * 2]))

    def time_of(self, index):
        return self.offset_ns + index * 1000000000 // RATE
