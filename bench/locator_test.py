#!/usr/bin/env python3
"""How bench/run finds clips in what a device heard: the gaps of joined requests and the time to
an urgent clip are read this way, so a fault here would make every such figure wrong."""

import array
import os
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tazubench import heard_check
from tazubench.base import RATE, Unheard
from tazubench.clips import wav_samples, write_marked, write_samples, write_sine
from tazubench.heard import Sought, exact_starts, follow, gaps_of

NS = 10 ** 9


class Locator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tazu-locator-")
        cls.clips = [cls.marked(1500 + 100 * k, k) for k in range(4)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def marked(cls, frames, seed):
        path = os.path.join(cls.work, "clip-%d-%d.wav" % (seed, frames))
        return Sought(write_marked(path, frames, seed))

    def heard(self, gaps):
        """One piece holding the clips with gaps[k] frames of silence after clip k."""
        s = array.array("h")
        for clip, gap in zip(self.clips, list(gaps) + [0]):
            s += clip.samples
            s += array.array("h", [0] * gap)
        return s

    def test_gaps_in_frames_between_clips_heard_in_one_stream(self):
        for gaps in ([0, 0, 0], [115, 0, 893], [1, 2047, 3]):
            with self.subTest(gaps=gaps):
                start = 12345 * NS
                spans = follow([(start, RATE, self.heard(gaps))], self.clips)
                self.assertEqual([round(g * RATE / NS) for g in gaps_of(spans)], gaps)
                self.assertEqual(spans[0][0], start)

    def test_clips_of_separate_device_opens_placed_by_their_own_times(self):
        # Each clip in a piece of its own, padded to a chunk, heard 2 ms after the one before.
        pieces, at = [], 5 * NS
        for clip in self.clips:
            padded = clip.samples + array.array("h", [0] * (-len(clip.samples) % 1024))
            pieces.append((at, RATE, padded))
            at += len(padded) * NS // RATE + 2 * 10 ** 6
        gaps = gaps_of(follow(pieces, self.clips))
        for clip, gap in zip(self.clips, gaps):
            padding_ns = (-len(clip.samples) % 1024) * NS / RATE
            self.assertAlmostEqual(gap, padding_ns + 2e6, delta=NS / RATE)

    def test_near_copy_with_its_own_silence_is_found(self):
        # A text converted in another process: its own leading and trailing silence, samples a
        # little off, and a first sound that crosses the threshold a few samples late.
        rnd = random.Random(3)
        body = [rnd.randint(-3000, 3000) for _ in range(900)]
        words = [array.array("h", [0] * 200 + body + [0] * 300),
                 array.array("h", [0] * 150 + body[::-1] + [0] * 100)]
        sought = [Sought(write_samples(os.path.join(self.work, "word-%d.wav" % n), w))
                  for n, w in enumerate(words)]
        heard = array.array("h")
        for w in words:
            heard += array.array("h", [x + rnd.randint(-4, 4) for x in w])
            heard += array.array("h", [0] * 77)
        heard[len(words[0]) + 77 + 150] = 0  # the second word's first sound muffled
        gaps = gaps_of(follow([(0, RATE, heard)], sought))
        self.assertEqual([round(g * RATE / NS) for g in gaps], [77])

    def test_a_clip_not_heard_where_it_should_begin_is_reported(self):
        s = self.heard([0, 0, 0])
        other = self.marked(len(self.clips[1].samples), 7)
        first = len(self.clips[0].samples)
        s[first: first + len(other.samples)] = other.samples
        with self.assertRaises(Unheard):
            follow([(0, RATE, s)], self.clips)
        with self.assertRaises(Unheard):
            follow([(0, RATE, self.clips[0].samples)], self.clips[:2])

    def test_exact_starts_of_an_urgent_clip_inside_another(self):
        background, urgent = self.clips[0], self.clips[3]
        cut = background.samples[:700] + array.array("h", [0] * 33) + urgent.samples
        pieces = [(NS, RATE, background.samples), (2 * NS, RATE, cut)]
        self.assertEqual(exact_starts(pieces, urgent), [2 * NS + 733 * NS / RATE])
        self.assertEqual(exact_starts(pieces[:1], urgent), [])


class PauseCheck(unittest.TestCase):
    """A paused sine heard in two device runs: the fades placed and rounded as the library's."""

    FADE = RATE // 200  # the library's 5 ms

    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="tazu-pause-")
        try:
            # 1.5 s: the sine repeats itself after 1 s, so a resume may look alike in two places.
            cls.clip = wav_samples(write_sine(os.path.join(work, "sine.wav"), 1.5))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def faded(self, at, gains):
        return [int(round(self.clip[at + k] * g)) for k, g in enumerate(gains)]

    def runs(self, stop, resume, lead=37):
        """What the two runs sounded: the clip to stop, faded out, silence; silence, the clip
        from resume faded in, the rest of it."""
        heard = heard_check
        before = array.array("h", list(self.clip[:stop]) +
                             self.faded(stop, heard.fade_out_gains(self.FADE)) + [0] * 300)
        after = array.array("h", [0] * lead + self.faded(resume, heard.fade_in_gains(self.FADE))
                            + list(self.clip[resume + self.FADE:]) + [0] * 200)
        return before, after

    def test_frames_lost_or_heard_twice_at_the_resume(self):
        # At 16000 the sine crosses zero: the first faded samples come out as they were (the
        # stop) or as silence (the resume), so neither fade shows where it began.
        for stop, resume, lost in ((4000, 4000, 0), (4000, 4003, 3), (4000, 3995, -5),
                                   (16000, 16000, 0), (21000, 21000, 0), (20500, 21100, 600)):
            with self.subTest(stop=stop, resume=resume):
                before, after = self.runs(stop, resume)
                self.assertEqual(heard_check.pause_check(before, after, self.clip, self.FADE),
                                 dict(lost=lost, differing=0))

    def test_samples_off_the_clip_outside_the_fades_are_counted(self):
        before, after = self.runs(9000, 9000)
        after[37 + self.FADE + 500] += 1000  # a click after the resume
        before[9000 + self.FADE + 10] = 50  # sound where the pause left silence
        self.assertEqual(heard_check.pause_check(before, after, self.clip, self.FADE),
                         dict(lost=0, differing=2))

    def test_a_clip_heard_to_its_end_is_no_pause(self):
        whole = array.array("h", list(self.clip) + [0] * 100)
        self.assertIsNone(heard_check.pause_check(whole, whole, self.clip, self.FADE))


if __name__ == "__main__":
    unittest.main()
