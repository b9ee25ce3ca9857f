"""One utterance in pieces: clips and text queued as one with JOIN, a clip repeated, and a long
text spoken by sentences, each found in what was heard by its samples."""

import os

from . import heard_check
from .base import CHUNK_FRAMES, RATE, Unheard, median
from .clips import write_marked
from .heard import Sought, follow, gaps_of, heard_pieces

# Pieces of one spoken sentence, queued as one utterance.
TEXT_PIECES = ("the temperature is", "twenty", "three", "degrees")
# What one conversion holds: the driver's 1 MiB buffer at 22050 Hz, S16 mono, less the header.
TTS_RATE = 22050
TTS_BUFFER_S = ((1 << 20) - 44) / 2 / TTS_RATE
# A long text of short sentences, spoken by sentences: more speech than one conversion holds.
SENTENCES = (
    "The front door has been unlocked.", "Please close the window in the kitchen.",
    "The washing machine has finished its cycle.", "Your parcel will arrive this afternoon.",
    "The temperature outside is rising quickly.", "Remember to water the plants today.",
    "The living room lights are now off.", "A new software update is ready to install.",
    "The garage door is still open.", "Your next meeting starts in ten minutes.",
    "The air in the bedroom is very dry.", "The oven has reached the right temperature.",
    "Someone is ringing the doorbell.", "The water heater needs a short rest.",
    "Rain is expected later this evening.", "The robot vacuum has returned to its base.",
    "Please check the filter of the air purifier.", "The alarm will be set at midnight.",
    "All the windows on the first floor are closed.", "Thank you, and have a pleasant night.")



class Utterances:
    def join_clips(self):
        """Four clips of the same format and of lengths that fill no whole chunk or period."""
        # Each clip's last chunk is filled to another extent, so is each last period.
        base = int(self.size["join_clip_s"] * RATE) // CHUNK_FRAMES * CHUNK_FRAMES
        paths = []
        for k, extra in enumerate((131, 389, 647, 905)):
            path = os.path.join(self.work, "join-%d.wav" % k)
            if not os.path.exists(path):
                write_marked(path, base + CHUNK_FRAMES * k + extra, k)
            paths.append(path)
        return paths

    def join(self):
        """Clips queued as one utterance (JOIN) on the real-time device: the silence heard
        between them, beside the same clips queued apart and aplay A B C D in one process."""
        s = self.size
        paths = self.join_clips()
        clips = [Sought(x) for x in paths]
        items = "|".join(paths)
        gaps = dict(joined=[], apart=[], aplay=[])
        lost = 0
        for _ in range(s["join_trials"]):
            runs = [("joined", ("queue-joined", dict(items=items, join=1))),
                    ("apart", ("queue-joined", dict(items=items, join=0))),
                    ("aplay", None)]
            for kind, mode in runs:
                env = self.env(control="clock=1\n")
                if mode is None:
                    self.run("join", self.aplay_argv("tazu_virtual", *paths), env, parse=False)
                else:
                    self.bench("join", mode[0], env, **mode[1])
                try:
                    gaps[kind] += gaps_of(follow(heard_pieces(env["TAZU_VIRTUAL_DIR"]), clips))
                except Unheard:
                    lost += 1
        frames = {k: [round(g * RATE / 1e9) for g in v] for k, v in gaps.items()}
        self.raw["join"] = dict(gap_frames=frames, runs_lost=lost)
        if not all(frames.values()):
            raise Unheard("the clips were not heard whole in any trial")
        tag = "%d clips of %.2f-%.2f s, S16 16 kHz, %d of %d runs heard whole" % (
            len(clips), len(clips[0].samples) / RATE, len(clips[-1].samples) / RATE,
            3 * s["join_trials"] - lost, 3 * s["join_trials"])
        self.figure("11 join", "joined clips: gap heard between them, median (%s)" % tag,
                    median(frames["joined"]), median(frames["aplay"]), "frames")
        self.figure("11 join", "joined clips: gap heard between them, max",
                    max(frames["joined"]), max(frames["aplay"]), "frames")
        self.figure("11 join", "clips queued apart: gap heard between them, median",
                    median(frames["apart"]), median(frames["aplay"]), "frames")
        self.figure("11 join", "joined clips vs the same queued apart, median",
                    median(frames["joined"]), median(frames["apart"]), "frames")
        self.figure("11 join", "library: joined clips' gap heard, max (goal in frames)",
                    max(frames["joined"]), None, "frames", goal=0)

    def join_text(self):
        """Pieces of one sentence queued as text with JOIN on the real-time device: each gap
        heard beside the conversion time of the piece after it (converted alone, in another
        process), and the same pieces queued apart."""
        s = self.size
        items = "|".join(TEXT_PIECES)
        out = os.path.join(self.work, "piece")
        conv, _, _ = self.bench("join_text", "tts-pieces", self.env(), items=items,
                                repeat=s["tts_repeat"], out=out, param=1)
        convert_ns = [median(x["wall_ns"]) for x in conv["pieces"]]
        pieces = [Sought("%s-%d.wav" % (out, k + 1)) for k in range(len(TEXT_PIECES))]
        # The driver's own silence at each join: the end of one piece and the start of the next.
        own_ns = [a.ns(len(a.samples) - a.tail - 1) + b.ns(b.head)
                  for a, b in zip(pieces, pieces[1:])]
        gaps = dict(joined=[], apart=[])
        lost = 0
        for _ in range(s["text_trials"]):
            for kind, join in (("joined", 1), ("apart", 0)):
                env = self.env(control="clock=1\n")
                self.bench("join_text", "queue-joined", env, items=items, type="text", param=1,
                           join=join)
                try:
                    gaps[kind].append(gaps_of(follow(heard_pieces(env["TAZU_VIRTUAL_DIR"]),
                                                     pieces)))
                except Unheard:
                    lost += 1
        self.raw["join_text"] = dict(convert_ns=convert_ns, own_silence_ns=own_ns, gaps_ns=gaps,
                                     runs_lost=lost)
        if not gaps["joined"] or not gaps["apart"]:
            raise Unheard("the pieces were not heard whole in any trial")
        for kind, label in (("joined", "joined"), ("apart", "queued apart")):
            for k, word in enumerate(TEXT_PIECES[1:]):
                tag = ""
                if k == 0:
                    tag = " (%d of %d runs heard whole)" % (len(gaps[kind]), s["text_trials"])
                self.figure("12 join text", "%s: gap heard before \"%s\", median vs its "
                            "conversion%s" % (label, word, tag),
                            median([g[k] for g in gaps[kind]]) / 1e6, convert_ns[k + 1] / 1e6,
                            "ms")
        self.figure("12 join text", "the speech's own silence at the joins, median (not in "
                    "the gaps)", median(own_ns) / 1e6, None, "ms")

    def repeat(self):
        """A clip played with repeat=3 on the real-time device: the silence heard where one time
        meets the next, beside aplay A A A A in one process and the clip joined to itself."""
        s = self.size
        base = int(s["join_clip_s"] * RATE) // CHUNK_FRAMES * CHUNK_FRAMES
        path = write_marked(os.path.join(self.work, "repeat.wav"), base + 389, 5)
        clip = Sought(path)
        gaps = dict(repeat=[], joined=[], aplay=[])
        lost = 0
        for _ in range(s["repeat_trials"]):
            for kind in gaps:
                env = self.env(control="clock=1\n")
                if kind == "aplay":
                    self.run("repeat", self.aplay_argv("tazu_virtual", *[path] * 4), env,
                             parse=False)
                elif kind == "repeat":
                    self.bench("repeat", "queue-joined", env, items=path, repeat=3)
                else:
                    self.bench("repeat", "queue-joined", env, items="|".join([path] * 4), join=1)
                try:
                    gaps[kind] += gaps_of(follow(heard_pieces(env["TAZU_VIRTUAL_DIR"]),
                                                 [clip] * 4))
                except Unheard:
                    lost += 1
        frames = {k: [round(g * RATE / 1e9) for g in v] for k, v in gaps.items()}
        self.raw["repeat"] = dict(gap_frames=frames, runs_lost=lost)
        if not all(frames.values()):
            raise Unheard("the clip was not heard four times whole in any trial")
        tag = "a clip of %.2f s, S16 16 kHz, %d of %d runs heard whole" % (
            len(clip.samples) / RATE, 3 * s["repeat_trials"] - lost, 3 * s["repeat_trials"])
        self.figure("16 repeat", "repeat=3: gap heard between its times, median (peer: aplay A A "
                    "A A; %s)" % tag, median(frames["repeat"]), median(frames["aplay"]), "frames")
        self.figure("16 repeat", "repeat=3: gap heard between its times, max",
                    max(frames["repeat"]), max(frames["aplay"]), "frames")
        self.figure("16 repeat", "repeat=3 vs the clip joined to itself 3 times, max",
                    max(frames["repeat"]), max(frames["joined"]), "frames")
        self.figure("16 repeat", "library: repeat=3, gap heard between its times, max (goal in "
                    "frames)", max(frames["repeat"]), None, "frames", goal=0)

    def sentences(self):
        """A long text queued with the SENTENCES flag on the real-time device: call to the first
        sentence heard beside that sentence's conversion alone and a WAV clip's call to its
        first frame heard (the same sentence's WAV bytes); then, played whole, whether every
        sentence was heard and the gaps between them beyond the speech's own silence."""
        s = self.size
        texts = SENTENCES[: s["sentences"]]
        out = os.path.join(self.work, "sentence")
        conv, _, _ = self.bench("sentences", "tts-pieces", self.env(), items="|".join(texts),
                                repeat=s["tts_repeat"], out=out, param=1)
        convert_ns = [median(x["wall_ns"]) for x in conv["pieces"]]
        paths = ["%s-%d.wav" % (out, k + 1) for k in range(len(texts))]
        pieces_of = [Sought(x) for x in paths]
        env = self.env(control="clock=1\n")
        r, _, _ = self.bench("sentences", "sentences", env, text=" ".join(texts), wav=paths[0],
                             trials=s["sentence_trials"], listen_ms=s["sentence_listen_ms"],
                             param=1)
        heard = heard_pieces(env["TAZU_VIRTUAL_DIR"])

        def first_heard(calls):
            got = []
            for called in calls:
                try:
                    got.append(follow(heard, pieces_of[:1],
                                      start=heard_check.piece_at(heard, called))[0][0] - called)
                except Unheard:
                    pass
            return got

        text_ns, wav_ns = first_heard(r["text_called_ns"]), first_heard(r["wav_called_ns"])
        start = heard_check.piece_at(heard, r["whole_ns"])
        # Every sentence, in order, from the whole text's call on: as many as are found.
        spans, found = [], len(texts)
        while found and not spans:
            try:
                spans = follow(heard, pieces_of[:found], start=start, halfway=True)
            except Unheard:
                found -= 1
        speech_s = sum(len(x.samples) / x.rate for x in pieces_of)
        heard_s = (spans[-1][1] - spans[0][0]) / 1e9 if spans else 0.0
        gaps = gaps_of(spans)
        self.raw["sentences"] = dict(convert_ns=convert_ns, text_first_ns=text_ns,
                                     wav_first_ns=wav_ns, sentences_heard=found,
                                     whole_outcome=r["whole_outcome"],
                                     heard_s=heard_s, speech_s=speech_s, gaps_ns=gaps)
        if not text_ns or not wav_ns:
            raise Unheard("the first sentence was not found where it should begin")
        ms = lambda v: v / 1e6
        first = median(convert_ns[:1]) + median(wav_ns)
        tag = "%d sentences, %.1f s of speech; %d and %d of %d trials heard" % (
            len(texts), speech_s, len(text_ns), len(wav_ns), s["sentence_trials"])
        self.figure("17 sentences", "play -> first sentence heard, median (peer: its conversion "
                    "alone + a WAV clip's play -> first frame heard; %s)" % tag,
                    ms(median(text_ns)), ms(first), "ms", goal=1.2)
        self.figure("17 sentences", "play -> first sentence heard, max", ms(max(text_ns)),
                    ms(first), "ms")
        self.figure("17 sentences", "the first sentence's conversion alone, median",
                    ms(convert_ns[0]), None, "ms")
        self.figure("17 sentences", "its WAV bytes: play -> first frame heard, median",
                    ms(median(wav_ns)), None, "ms")
        self.figure("17 sentences", "sentences heard in order, played whole (goal: all %d; "
                    "the request ended %s)" % (len(texts), r["whole_outcome"]), found, None, "",
                    goal=len(texts), lower_better=False)
        # A text longer than one conversion holds is heard whole only when it is converted in
        # pieces: its heard speech beside the pieces and beside what one conversion holds.
        long_text = speech_s > TTS_BUFFER_S
        self.figure("17 sentences", "heard speech, first sentence to last, vs the sentences "
                    "converted alone", heard_s, speech_s, "s", goal=0.99, lower_better=False)
        self.figure("17 sentences", "heard speech vs what one conversion holds (1 MiB)%s"
                    % ("" if long_text else ": the text is shorter"), heard_s, TTS_BUFFER_S, "s")
        if gaps:
            k = max(range(len(gaps)), key=lambda i: gaps[i])
            self.figure("17 sentences", "largest gap heard between sentences beyond the speech's "
                        "own silence (peer: the next sentence's conversion)", ms(gaps[k]),
                        ms(convert_ns[k + 1]), "ms")
            self.figure("17 sentences", "gap heard between sentences, median", ms(median(gaps)),
                        ms(median(convert_ns[1:])), "ms")
