"""The clips the measurements play, written as mono S16 WAV files, and a WAV file's samples."""

import array
import math
import random
import wave

from .base import RATE, SILENT, SINE_HZ


def write_wav(path, seconds, rate=RATE, silent=False):
    """A mono S16 WAV of a 400 Hz tone (or silence): 40 samples a period at 16 kHz."""
    period = array.array("h", [0 if silent else int(8000 * math.sin(2 * math.pi * i / 40))
                               for i in range(40)])
    frames = int(seconds * rate)
    data = period.tobytes() * (frames // 40) + period[: frames % 40].tobytes()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data)
    return path


def write_sine(path, seconds, rate=RATE):
    """A mono S16 WAV of a 997 Hz sine at -6 dBFS."""
    frames = int(seconds * rate)
    data = array.array("h", [int(round(16384 * math.sin(2 * math.pi * SINE_HZ * i / rate)))
                             for i in range(frames)])
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    return path


def wav_samples(path):
    """The S16 samples of a WAV file."""
    with wave.open(path, "rb") as w:
        data = array.array("h", w.readframes(w.getnframes()))
    return data


def write_marked(path, frames, seed, rate=RATE):
    """A mono S16 WAV that cannot be mistaken for another: a tone of its own pitch and level
    with noise of its own seed, every sample above -40 dBFS, so that its first and last samples
    are sound and any quiet sample heard next to it is a gap."""
    rnd = random.Random(seed)
    level = 6000 + 2000 * (seed % 4)
    hz = 400 + 100 * (seed % 4)
    data = array.array("h")
    for i in range(frames):
        x = level * math.sin(2 * math.pi * hz * i / rate) + rnd.uniform(-level / 8, level / 8)
        data.append(int(x) if abs(x) > 2 * SILENT else (2 * SILENT if x >= 0 else -2 * SILENT))
    return write_samples(path, data, rate)


def write_samples(path, samples, rate=RATE):
    """A mono S16 WAV of the given samples."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return path
