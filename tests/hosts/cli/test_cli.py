#!/usr/bin/env python3
"""End-to-end tests of the prendle command: real files in, real files out, checked with FFmpeg.

Usage: test_cli.py PRENDLE FAKE_FAIL_MODULE FAKE_SLOW_MODULE NO_TMPFILE_PRELOAD FAILING_ALLOC_PRELOAD
The fake modules copy at progress 0 and 1 and blend in between; one fails above 0.5, one is slow.
The preloads make the program see a file system without unnamed temporary files, and allocations
that fail by count.
"""
import collections
import math
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

PRENDLE, FAKE_FAIL, FAKE_SLOW, NO_TMPFILE, FAILING_ALLOC = map(os.path.abspath, sys.argv[1:6])


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def raw_frames(path, size, pix_fmt="rgb24"):
    """All frames of a file as bytes objects, 3 bytes per pixel (rgb24) or 1 (gray)."""
    data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
                          check=True, capture_output=True).stdout
    frame = size[0] * size[1] * (1 if pix_fmt == "gray" else 3)
    return [data[i:i + frame] for i in range(0, len(data), frame)]


def frame_count(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path], check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


def wait_until(done, process, what):
    """Waits for `done()` while the process runs; the limit only ends a run that hangs."""
    deadline = time.monotonic() + 300
    while not done():
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"{what}: the run ended or hung first ({process.returncode})")
        time.sleep(0.01)


class SlowRender:
    """A render with the slow stand-in module, held in the middle of its frames: it has its output
    open and a frame in the module, and renders no frame more until released."""

    def __init__(self, test, folder, name, env=None):
        self.hold = os.path.join(test.dir, f"hold-{os.path.basename(folder)}")
        for path in (self.hold, self.hold + ".ready"):
            if os.path.exists(path):
                os.remove(path)
        env = dict(env or os.environ, PRENDLE_FAKE_HOLD=self.hold)
        self.process = subprocess.Popen([PRENDLE, "render", test.a_png, test.b_png, "-o", os.path.join(folder, name),
                                         "--frames", "200", "--module", FAKE_SLOW], stderr=subprocess.PIPE, env=env)
        wait_until(lambda: os.path.exists(self.hold + ".ready"), self.process, "rendering")

    def interrupt(self, signal_number):
        """Sends the signal, waits until the process has taken it, then lets the frames go on."""
        self.process.send_signal(signal_number)
        wait_until(lambda: not self.pending(signal_number), self.process, "taking the signal")
        self.release()

    def pending(self, signal_number):
        with open(f"/proc/{self.process.pid}/status") as f:
            masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd:", "ShdPnd:"))]
        return any(mask >> (signal_number - 1) & 1 for mask in masks)

    def release(self):
        with open(self.hold, "w"):
            pass


def mean_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def png(path, width, height, rgb=(200, 60, 30)):
    """A PNG of one colour at any size, made without holding its pixels: a block of rows compressed
    once on its own and repeated (a full flush keeps each copy from reaching back into the last)."""
    row = b"\0" + bytes(rgb) * width
    rows = max(1, min(height, (1 << 20) // len(row)))

    def block(count):
        compressor = zlib.compressobj(1, zlib.DEFLATED, -15)
        return compressor.compress(row * count) + compressor.flush(zlib.Z_FULL_FLUSH)

    whole, rest = divmod(height, rows)
    checksum = 1
    for count in [rows] * whole + [rest] * (rest > 0):
        checksum = zlib.adler32(row * count, checksum)
    data = b"\x78\x01" + block(rows) * whole + (block(rest) if rest else b"") + b"\x03\x00" + struct.pack(">I", checksum)
    chunk = lambda kind, body: struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", data) + chunk(b"IEND", b""))


def run_measured(args, cpus=None):
    """Runs a command (on at most `cpus` of this process's processors); returns its exit code, its
    standard error and its peak resident memory in MB."""
    chosen = sorted(os.sched_getaffinity(0))[:cpus] if cpus else None
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=errors,
                                   preexec_fn=(lambda: os.sched_setaffinity(0, chosen)) if chosen else None)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        return process.returncode, errors.read().decode(), usage.ru_maxrss / 1024


def size_of(path):
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
                          check=True, capture_output=True, text=True).stdout.split()[0]


# A sanitizer's shadow memory and quarantine make resident memory no measure of the program's.
SANITIZED = b"__asan_init" in read_bytes(PRENDLE) if os.path.exists(PRENDLE) else False

SOUND_RATE = 8000


def sound(path):
    """A file's sound as mono floats at SOUND_RATE."""
    data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vn", "-ac", "1", "-ar", str(SOUND_RATE), "-f", "f32le",
                           "-"], check=True, capture_output=True).stdout
    return struct.unpack(f"<{len(data) // 4}f", data)


def tone(samples, frequency):
    """The amplitude of one frequency in the samples (Goertzel)."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / SOUND_RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    return 2 * math.sqrt(max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)) / len(samples)


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples))


def yuv420p_planes(path, width, height):
    """Each frame of a file as its Y, U and V planes of 4:2:0 samples (bytes objects)."""
    data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                          check=True, capture_output=True).stdout
    luma, chroma = width * height, (width // 2) * (height // 2)
    frames = [data[i:i + luma + 2 * chroma] for i in range(0, len(data), luma + 2 * chroma)]
    return [(f[:luma], f[luma:luma + chroma], f[luma + chroma:]) for f in frames]


def streams(path):
    """The codec names of a file's streams, in order."""
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path],
                          check=True, capture_output=True, text=True).stdout.split()


class CliTest(unittest.TestCase):
    SIZE = (160, 120)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="prendle-cli-")
        cls.dir = cls.tmp.name
        w, h = cls.SIZE
        src = f"size={w}x{h}:rate=10"
        cls.a_png = cls.path("a.png")
        cls.b_png = cls.path("b.png")
        ffmpeg("-f", "lavfi", "-i", f"testsrc={src}", "-frames:v", "1", cls.a_png)
        ffmpeg("-f", "lavfi", "-i", f"smptebars={src}", "-frames:v", "1", cls.b_png)
        cls.a_mp4 = cls.path("a.mp4")
        cls.b_mp4 = cls.path("b.mp4")
        ffmpeg("-f", "lavfi", "-i", f"testsrc={src}", "-frames:v", "10", "-pix_fmt", "yuv420p", cls.a_mp4)
        ffmpeg("-f", "lavfi", "-i", f"testsrc2={src}", "-frames:v", "10", "-pix_fmt", "yuv420p", cls.b_mp4)
        # Clips with sound: a 440 Hz tone in A (mono, 44.1 kHz), 1000 Hz in B (stereo, 48 kHz).
        cls.a_tone = cls.path("a-tone.mp4")
        cls.b_tone = cls.path("b-tone.mkv")
        for out, video, frequency, layout in ((cls.a_tone, "testsrc", 440, "mono:sample_rates=44100"),
                                              (cls.b_tone, "testsrc2", 1000, "stereo:sample_rates=48000")):
            ffmpeg("-f", "lavfi", "-i", f"{video}={src}", "-f", "lavfi", "-i", f"sine=frequency={frequency}",
                   "-af", f"aformat=channel_layouts={layout}", "-t", "1", "-pix_fmt", "yuv420p", out)
        cls.a_rgb = raw_frames(cls.a_png, cls.SIZE)[0]
        cls.b_rgb = raw_frames(cls.b_png, cls.SIZE)[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def run_prendle(self, *args, expect_ok=True, env=None):
        result = subprocess.run([PRENDLE, *args], capture_output=True, text=True, timeout=300, env=env)
        if expect_ok:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def out_dir(self, name):
        folder = self.path(name)
        os.makedirs(folder, exist_ok=True)
        return folder

    # Pictures at the start, the middle and the end.
    def test_still_pictures_at_start_middle_and_end(self):
        folder = self.out_dir("at")
        pictures = {}
        for at in ("0", "0.5", "1"):
            out = os.path.join(folder, f"at{at}.png")
            self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--at", at, "-q")
            pictures[at] = raw_frames(out, self.SIZE)[0]
        self.assertEqual(pictures["0"], self.a_rgb)
        self.assertEqual(pictures["1"], self.b_rgb)
        self.assertNotEqual(pictures["0.5"], self.a_rgb)
        self.assertNotEqual(pictures["0.5"], self.b_rgb)
        # Reverse leaves the ends alone: they are plain copies.
        out = os.path.join(folder, "rev0.png")
        self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--at", "0", "--reverse", "-q")
        self.assertEqual(raw_frames(out, self.SIZE)[0], self.a_rgb)

    # --detail: the sharper texture through the module's internal entry. At 1280 x 720 (1024 texels
    # where the export has 512) the box right after the start shows A closer than without it, in the
    # middle, where the camera's slight magnification moves nothing by more than half a pixel; the
    # ends are copies either way; a module without the entry is refused by name, writing nothing.
    def test_detail_sharpens_the_start_and_needs_the_modules_entry(self):
        folder = self.out_dir("detail")
        w, h, side = 1280, 720, 48
        a = os.path.join(folder, "a.png")
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size={w}x{h}:rate=10", "-frames:v", "1", a)
        a_rgb = raw_frames(a, (w, h))[0]
        pictures = {}
        for name, extra in (("plain", []), ("detail", ["--detail"])):
            for at in ("0", "0.00001"):
                out = os.path.join(folder, f"{name}-{at}.png")
                self.run_prendle("render", a, self.b_png, "-o", out, "--at", at, "-q", *extra)
                pictures[name, at] = raw_frames(out, (w, h))[0]
        self.assertEqual(pictures["plain", "0"], a_rgb)
        self.assertEqual(pictures["detail", "0"], a_rgb)
        self.assertNotEqual(pictures["detail", "0.00001"], pictures["plain", "0.00001"])

        def middle(rgb):
            x0, y0 = (w - side) // 2, (h - side) // 2
            return b"".join(rgb[(y0 + y) * w * 3 + x0 * 3:(y0 + y) * w * 3 + (x0 + side) * 3] for y in range(side))

        def psnr(x, y):
            mse = sum((p - q) ** 2 for p, q in zip(x, y)) / len(x)
            return 10 * math.log10(255 * 255 / mse) if mse else 99.0
        plain, detail = (psnr(middle(pictures[name, "0.00001"]), middle(a_rgb)) for name in ("plain", "detail"))
        self.assertGreater(detail, plain + 2, f"PSNR against A: {plain:.2f} dB plain, {detail:.2f} dB with --detail")
        out = os.path.join(folder, "fake.png")
        result = self.run_prendle("render", a, self.b_png, "-o", out, "--at", "0.5", "--detail", "--module",
                                  FAKE_SLOW, expect_ok=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("--detail", result.stderr)
        self.assertFalse(os.path.exists(out))

    def test_png_sequence_starts_with_a_and_ends_with_b(self):
        folder = self.out_dir("seq")
        self.run_prendle("render", self.a_png, self.b_png, "-o", os.path.join(folder, "f%03d.png"), "--frames", "5",
                         "--direction", "up-left", "-q")
        self.assertEqual(sorted(os.listdir(folder)), [f"f{i:03d}.png" for i in range(1, 6)])
        frames = [raw_frames(os.path.join(folder, f"f{i:03d}.png"), self.SIZE)[0] for i in range(1, 6)]
        self.assertEqual(frames[0], self.a_rgb)
        self.assertEqual(frames[-1], self.b_rgb)
        self.assertNotIn(frames[2], (self.a_rgb, self.b_rgb))

    def test_video_and_gif_outputs_have_every_frame(self):
        folder = self.out_dir("kinds")
        for name, codec in (("t.mp4", "h264"), ("t.mkv", "h264"), ("t.webm", "vp9"), ("t.gif", "gif")):
            out = os.path.join(folder, name)
            self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--frames", "7", "--fps", "10", "-q")
            self.assertEqual(frame_count(out), 7, name)
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                    "-of", "csv=p=0", out], check=True, capture_output=True, text=True).stdout.strip()
            self.assertEqual(probe, f"{codec},{self.SIZE[0]},{self.SIZE[1]}", name)

    def test_video_inputs_use_the_end_of_a_and_the_start_of_b(self):
        folder = self.out_dir("video")
        out = os.path.join(folder, "v.mkv")
        # Lossless H.264 keeps the comparison with the source frames tight.
        self.run_prendle("render", self.a_mp4, self.b_mp4, "-o", out, "--frames", "4", "--crf", "0", "-q")
        self.assertEqual(frame_count(out), 4)
        # Luma only: chroma goes through two rounds of subsampling.
        frames = raw_frames(out, self.SIZE, "gray")
        a_frames = raw_frames(self.a_mp4, self.SIZE, "gray")
        b_frames = raw_frames(self.b_mp4, self.SIZE, "gray")
        # A has 10 frames at the same rate, so the transition starts on its frame 6 (of 0..9).
        differences = [mean_difference(frames[0], f) for f in a_frames]
        self.assertEqual(differences.index(min(differences)), 6)
        self.assertLess(min(differences), 2.0)
        differences = [mean_difference(frames[-1], f) for f in b_frames]
        self.assertEqual(differences.index(min(differences)), 3)
        # --a-start and --b-start pick other frames.
        out = os.path.join(folder, "w.mkv")
        self.run_prendle("render", self.a_mp4, self.b_mp4, "-o", out, "--frames", "4", "--crf", "0",
                         "--a-start", "0.2", "--b-start", "0.5", "-q")
        frames = raw_frames(out, self.SIZE, "gray")
        differences = [mean_difference(frames[0], f) for f in a_frames]
        self.assertEqual(differences.index(min(differences)), 2)
        differences = [mean_difference(frames[-1], f) for f in b_frames]
        self.assertEqual(differences.index(min(differences)), 8)

    def test_size_letterboxes_b(self):
        folder = self.out_dir("size")
        wide = os.path.join(folder, "wide.png")
        ffmpeg("-f", "lavfi", "-i", "color=c=white:size=320x120", "-frames:v", "1", wide)
        out = os.path.join(folder, "b.png")
        self.run_prendle("render", self.a_png, wide, "-o", out, "--at", "1", "--size", "160x120", "-q")
        picture = raw_frames(out, self.SIZE)[0]
        row = lambda y: picture[y * 160 * 3:(y + 1) * 160 * 3]
        self.assertEqual(set(row(0)), {0})     # black bar above
        self.assertEqual(set(row(119)), {0})   # and below
        self.assertEqual(set(row(60)), {255})  # the picture, scaled to 160 x 60

    def test_fields_render_each_field_and_mark_the_stream(self):
        folder = self.out_dir("fields")
        w, h = self.SIZE
        self.run_prendle("render", self.a_png, self.b_png, "-o", os.path.join(folder, "f%d.png"), "--frames", "2",
                         "--fields", "--module", FAKE_SLOW, "-q")
        first, last = (raw_frames(os.path.join(folder, f"f{i}.png"), self.SIZE)[0] for i in (1, 2))
        rows = lambda picture, parity: [picture[y * w * 3:(y + 1) * w * 3] for y in range(parity, h, 2)]
        # Top field first: frame 1's top field is A, frame 2's bottom field is B, the others lie between.
        self.assertEqual(rows(first, 0), rows(self.a_rgb, 0))
        self.assertEqual(rows(last, 1), rows(self.b_rgb, 1))
        self.assertNotEqual(rows(first, 1), rows(self.a_rgb, 1))
        field_order = lambda path: subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=field_order", "-of",
                                                   "csv=p=0", path], check=True, capture_output=True, text=True).stdout.strip()
        out = os.path.join(folder, "i.mkv")
        self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--frames", "4", "--fields", "-q")
        self.assertEqual(field_order(out), "tt")
        # A bottom-field-first clip: its order is followed, bottom field first.
        bff = os.path.join(folder, "bff.mkv")
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size={w}x{h}:rate=25", "-frames:v", "2", "-vf", "setfield=bff", "-flags",
               "+ildct+ilme", "-c:v", "mpeg2video", "-q:v", "2", bff)
        start = os.path.join(folder, "a.png")
        self.run_prendle("render", bff, self.b_png, "-o", start, "--at", "0", "--a-start", "0", "-q")
        clip_a = raw_frames(start, self.SIZE)[0]
        self.run_prendle("render", bff, self.b_png, "-o", os.path.join(folder, "b%d.png"), "--frames", "2", "--fields",
                         "--a-start", "0", "--module", FAKE_SLOW, "-q")
        first = raw_frames(os.path.join(folder, "b1.png"), self.SIZE)[0]
        self.assertEqual(rows(first, 1), rows(clip_a, 1))
        self.assertNotEqual(rows(first, 0), rows(clip_a, 0))
        out = os.path.join(folder, "b.mkv")
        self.run_prendle("render", bff, self.b_png, "-o", out, "--frames", "4", "--fields", "-q")
        self.assertEqual(field_order(out), "bb")

    def test_threads_give_the_same_bytes_as_one(self):
        # A frame on the module's worker threads, or frames side by side on copies of the module,
        # each keeping its own scene between frames: every frame must come out the same whichever
        # thread or instance rendered it, and in order.
        folder = self.out_dir("threads")
        runs = {"1": (["--threads", "1"], "on 1 instance of 1 thread"),
                "4": (["--threads", "4"], "on 1 instance of 4 threads"),
                "3x2": (["--instances", "3", "--threads", "6"], "on 3 instances of 2 threads")}
        for name, extra in (("v.mp4", ["--antialias"]), ("f%02d.png", ["--fields", "--reverse"])):
            outputs = {}
            for key, (options, stats) in runs.items():
                out = os.path.join(folder, key + "-" + name)
                result = self.run_prendle("render", self.a_mp4, self.b_mp4, "-o", out, "--frames", "9", *extra,
                                          *options, "--stats", "-q")
                self.assertIn(stats, result.stderr)
                files = sorted(f for f in os.listdir(folder) if f.startswith(key + "-"))
                outputs[key] = [read_bytes(os.path.join(folder, f)) for f in files]
            with self.subTest(output=name):
                self.assertEqual(len(outputs["1"]), 1 if name.endswith(".mp4") else 9)
                self.assertEqual(outputs["1"], outputs["4"])
                self.assertEqual(outputs["1"], outputs["3x2"])
            for f in os.listdir(folder):
                os.remove(os.path.join(folder, f))

    def test_sound_crosses_from_a_to_b(self):
        folder = self.out_dir("sound")
        for name, codec in (("t.mp4", "aac"), ("t.webm", "opus"), ("t.mkv", None)):
            with self.subTest(output=name):
                out = os.path.join(folder, name)
                self.run_prendle("render", self.a_tone, self.b_tone, "-o", out, "--duration", "0.8", "-q")
                kinds = streams(out)
                self.assertEqual(len(kinds), 2, kinds)
                if codec:
                    self.assertEqual(kinds[1], codec)
                x = sound(out)
                self.assertAlmostEqual(len(x) / SOUND_RATE, 0.8, delta=0.05)
                window = SOUND_RATE // 10
                start, middle, end = x[:window], x[len(x) // 2 - window // 2:][:window], x[-window:]
                self.assertGreater(tone(start, 440), 5 * tone(start, 1000))
                self.assertGreater(tone(end, 1000), 4 * tone(end, 440))
                self.assertLess(abs(math.log(tone(middle, 440) / tone(middle, 1000))), math.log(1.5))
                # Equal power: two unrelated tones keep their loudness through the cross (a linear fade
                # would dip by 3 dB in the middle).
                self.assertLess(abs(20 * math.log10(rms(middle) / rms(start))), 1.0)
        # A still has no sound: B's fades in from silence. Without sound in either there is no sound
        # stream; --no-audio drops it; pictures never have one.
        out = os.path.join(folder, "still.mp4")
        self.run_prendle("render", self.a_png, self.b_tone, "-o", out, "-q")
        x = sound(out)
        self.assertLess(rms(x[:SOUND_RATE // 20]), 0.02)
        self.assertGreater(tone(x[-SOUND_RATE // 5:], 1000), 0.08)
        for args, kinds in (([self.a_png, self.b_mp4, "-o", "silent.mp4"], ["h264"]),
                            ([self.a_tone, self.b_tone, "-o", "none.mp4", "--no-audio"], ["h264"]),
                            ([self.a_tone, self.b_tone, "-o", "t.gif"], ["gif"])):
            with self.subTest(args=args[2:]):
                args[3] = os.path.join(folder, args[3])
                self.run_prendle("render", *args, "-q")
                self.assertEqual(streams(args[3]), kinds)

    def test_join_is_a_whole_edit_with_sound(self):
        folder = self.out_dir("join")
        out = os.path.join(folder, "edit.mkv")
        # 1 s of A and 1 s of B at 10 fps with a 0.4 s transition: 10 + 10 - 4 frames, 1.6 s.
        self.run_prendle("join", self.a_tone, self.b_tone, "-o", out, "--duration", "0.4", "--crf", "0", "-q")
        frames = raw_frames(out, self.SIZE, "gray")
        a_frames = raw_frames(self.a_tone, self.SIZE, "gray")
        b_frames = raw_frames(self.b_tone, self.SIZE, "gray")
        self.assertEqual(len(frames), 16)
        # A's frames 0-5 as they are, the transition on A's 6-9 and B's 0-3, then B's 4-9.
        for j, expected in ((0, a_frames[0]), (5, a_frames[5]), (10, b_frames[4]), (15, b_frames[9])):
            # Outside the transition the clips' own pictures, losslessly encoded.
            self.assertEqual(frames[j], expected, j)
        for j, expected in ((6, a_frames[6]), (9, b_frames[3])):
            # The transition's ends: about 1 from the round trip through RGB; the neighbouring frames
            # are twice that away.
            self.assertLess(mean_difference(frames[j], expected), 1.5, j)
        self.assertGreater(mean_difference(frames[7], a_frames[7]), 5)
        x = sound(out)
        self.assertAlmostEqual(len(x) / SOUND_RATE, 1.6, delta=0.05)
        second = lambda t: x[int(t * SOUND_RATE):int((t + 0.1) * SOUND_RATE)]
        for t in (0.0, 0.45):
            self.assertGreater(tone(second(t), 440), 20 * tone(second(t), 1000), t)
        self.assertLess(abs(math.log(tone(second(0.75), 440) / tone(second(0.75), 1000))), math.log(1.5))
        for t in (1.05, 1.45):
            self.assertGreater(tone(second(t), 1000), 20 * tone(second(t), 440), t)
        # A picture lasts --picture-length; a clip shorter than the transition, or one picture as the
        # output, is refused in one line.
        out = os.path.join(folder, "still.mp4")
        self.run_prendle("join", self.a_png, self.b_tone, "-o", out, "--picture-length", "1.5", "--duration", "0.5", "-q")
        self.assertEqual(frame_count(out), 20)
        self.assertEqual(streams(out), ["h264", "aac"])
        for args, words in (([self.a_tone, self.b_tone, "-o", out, "--duration", "2", "--force"],
                             ["a-tone.mp4", "shorter than the 2 s transition"]),
                            ([self.a_png, self.b_png, "-o", os.path.join(folder, "one.png")], ["one.png", "many frames"])):
            result = self.run_prendle("join", *args, expect_ok=False)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
            for word in words:
                self.assertIn(word, result.stderr)

    def test_flat_colours_keep_their_codes_through_three_joins(self):
        # Each join takes the transition's frames to RGB and back; rounding that leans one way costs
        # a code a pass (grey 126/128/128 came back 125/127/127). Every sample of a frame before,
        # at the ends of and after the transition must keep the source's code, pass after pass, in
        # H.264 without loss (so that what changes is ours, not the encoder's). Between its ends the
        # box is shaded.
        folder = self.out_dir("flat")
        for colour in ("0x1e1e1e", "0x808080", "0xe0e0e0", "0x0f3c1e", "0xb04020"):
            with self.subTest(colour=colour):
                source = os.path.join(folder, f"{colour}-0.mkv")
                ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:size=64x48:rate=10", "-t", "1.5", "-pix_fmt", "yuv420p",
                       "-c:v", "ffv1", source)
                codes = lambda frame: tuple(sorted(set(plane)) for plane in frame)
                expected = codes(yuv420p_planes(source, 64, 48)[0])
                self.assertTrue(all(len(values) == 1 for values in expected), expected)
                clip, length = source, 15
                for join in (1, 2, 3):
                    out = os.path.join(folder, f"{colour}-{join}.mp4")
                    self.run_prendle("join", clip, clip, "-o", out, "--duration", "0.5", "--crf", "0", "-q")
                    frames = yuv420p_planes(out, 64, 48)
                    self.assertEqual(len(frames), 2 * length - 5)
                    # One of A's frames, the transition's first and last (A's and B's pictures
                    # through the effect's RGB), one of B's.
                    for j in (2, length - 5, length - 1, 2 * length - 7):
                        self.assertEqual(codes(frames[j]), expected, (join, j))
                    clip, length = out, 2 * length - 5

    def test_frames_outside_the_transition_are_the_clips_decoded_pictures(self):
        # Losslessly encoded, a frame outside the transition is bit for bit the clip's decoded
        # picture; one of another pixel format or size is converted into the output's without RGB.
        folder = self.out_dir("lossless")
        a, b = os.path.join(folder, "a.mp4"), os.path.join(folder, "b.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-pix_fmt", "yuv420p", a)
        decoded = lambda path: [line.split(",")[-1].strip() for line in subprocess.run(
            ["ffmpeg", "-v", "error", "-i", path, "-pix_fmt", "yuv420p", "-f", "framemd5", "-"], check=True,
            capture_output=True, text=True).stdout.splitlines() if not line.startswith("#")]
        # B as it is, and B converted by FFmpeg's scaler with the siting of H.264's 4:2:0 spelled out
        # (chroma between the lines, on the left column; the scaler's own default centres it).
        siting = ":out_h_chr_pos=0:out_v_chr_pos=128:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp"
        for pix_fmt, size, conversion in (("yuv420p", "160x120", None), ("yuv444p", "160x120", siting),
                                          ("yuv420p", "320x240", siting + ":in_h_chr_pos=0:in_v_chr_pos=128")):
            with self.subTest(b=(pix_fmt, size)):
                ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=10", "-t", "2", "-pix_fmt", pix_fmt, b)
                out = os.path.join(folder, "join.mkv")
                self.run_prendle("join", a, b, "-o", out, "--codec", "ffv1", "--duration", "0.5", "--force", "-q")
                self.assertEqual(streams(out)[0], "ffv1")
                expected_b = b
                if conversion:
                    expected_b = os.path.join(folder, "b-converted.mkv")
                    ffmpeg("-i", b, "-vf", f"scale=160:120{conversion},format=yuv420p", "-c:v", "ffv1", expected_b)
                frames = decoded(out)
                self.assertEqual(len(frames), 35)
                # A's frames 0-14, the transition on A's 15-19 and B's 0-4, B's 5-19.
                self.assertEqual(frames[:15], decoded(a)[:15])
                self.assertEqual(frames[20:], decoded(expected_b)[5:])
                self.assertNotIn(frames[17], decoded(a) + decoded(expected_b))

    def test_the_output_keeps_a_depth_and_chroma_or_takes_the_pix_fmt_asked_for(self):
        folder = self.out_dir("depth")
        pix_fmt = lambda path: subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", path],
            check=True, capture_output=True, text=True).stdout.strip()
        clip = lambda name, source, fmt: ffmpeg("-f", "lavfi", "-i", f"{source}=size=160x120:rate=10", "-t", "2",
                                                "-pix_fmt", fmt, "-c:v", "ffv1", os.path.join(folder, name))
        clip("a10.mkv", "testsrc", "yuv420p10le")
        clip("b10.mkv", "testsrc2", "yuv420p10le")
        clip("a422.mkv", "testsrc", "yuv422p10le")
        clip("a444.mkv", "testsrc", "yuv444p")
        clip("b8.mkv", "testsrc2", "yuv420p")
        a10, b10, a422, a444, b8 = (os.path.join(folder, n) for n in ("a10.mkv", "b10.mkv", "a422.mkv", "a444.mkv", "b8.mkv"))
        out = lambda name: os.path.join(folder, name)
        # A's depth and chroma where the encoder holds them, whatever B's; --pix-fmt over them.
        # (libx265 leaks a block of its own that its close does not free, as in the HEVC test.)
        quiet_leaks = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for a, b, name, options, expected in (
                (a10, b10, "ffv1.mkv", ["--codec", "ffv1"], "yuv420p10le"),
                (a10, b8, "x264.mp4", [], "yuv420p10le"),
                (b8, a10, "x264-8.mp4", [], "yuv420p"),
                (a422, b8, "x264-422.mp4", [], "yuv422p10le"),
                (a444, b8, "vp9-444.webm", ["--no-audio", "--crf", "40"], "yuv444p"),
                (a422, b8, "x265-422.mkv", ["--codec", "libx265"], "yuv422p10le"),
                (a10, b8, "x264-asked.mp4", ["--pix-fmt", "yuv444p"], "yuv444p"),
                (self.a_png, b10, "png.mp4", [], "yuv420p")):
            if "libx265" in options and b"libx265" not in subprocess.run(["ffmpeg", "-hide_banner", "-encoders"],
                                                                        capture_output=True).stdout:
                continue
            with self.subTest(output=name):
                self.run_prendle("join", a, b, "-o", out(name), "--duration", "0.5", "-q", *options,
                                 env=quiet_leaks if "libx265" in options else None)
                self.assertEqual(pix_fmt(out(name)), expected)
        # Losslessly, a 10-bit frame outside the transition is bit for bit the clip's decoded one.
        decoded = lambda path: [line.split(",")[-1].strip() for line in subprocess.run(
            ["ffmpeg", "-v", "error", "-i", path, "-pix_fmt", "yuv420p10le", "-f", "framemd5", "-"], check=True,
            capture_output=True, text=True).stdout.splitlines() if not line.startswith("#")]
        frames = decoded(out("ffv1.mkv"))
        self.assertEqual(len(frames), 35)
        self.assertEqual(frames[:15], decoded(a10)[:15])
        self.assertEqual(frames[20:], decoded(b10)[5:])
        # A pixel format the encoder does not take, or none of that name: the formats it takes.
        for asked, words in (("rgb24", ["--pix-fmt rgb24", "libx264 takes", "yuv420p10le"]),
                             ("yuv9000p", ["--pix-fmt yuv9000p", "no such pixel format", "yuv444p"])):
            with self.subTest(asked=asked):
                result = self.run_prendle("join", a10, b8, "-o", out("refused.mp4"), "--pix-fmt", asked, expect_ok=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertFalse(os.path.exists(out("refused.mp4")))

    def test_transition_frames_go_up_to_10_bits_without_the_8_bit_codes_steps(self):
        # The effect's 8-bit RGB goes straight into 10-bit YUV at the scaler's inner precision: each
        # pixel lands on the 10-bit code nearest its true value, not on an 8-bit code times 4 (steps
        # of 4 codes and up to 2 codes off). A's gradient of every 8-bit level, in the frames of a
        # render: the first is A through the effect, in BT.601 at this height.
        folder = self.out_dir("up10")
        a, b = os.path.join(folder, "a.png"), os.path.join(folder, "b.png")
        ffmpeg("-f", "lavfi", "-i", "gradients=size=256x64:c0=0x000000:c1=0xffffff:x0=0:y0=0:x1=255:y1=0:nb_colors=2",
               "-frames:v", "1", "-pix_fmt", "rgb24", a)
        ffmpeg("-f", "lavfi", "-i", "color=c=0x3070b0:size=256x64", "-frames:v", "1", b)
        out = os.path.join(folder, "out.mkv")
        self.run_prendle("render", a, b, "-o", out, "--frames", "3", "--codec", "ffv1", "--pix-fmt", "yuv444p10le", "-q")
        data = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                               "yuv444p10le", "-"], check=True, capture_output=True).stdout
        w, h = 256, 64
        planes = [struct.unpack(f"<{w * h}H", data[i * 2 * w * h:(i + 1) * 2 * w * h]) for i in range(3)]
        rgb = raw_frames(a, (w, h))[0]
        worst = 0.0
        for i in range(0, w * h, 7):
            r, g, b_ = (c / 255 for c in rgb[3 * i:3 * i + 3])
            y = 0.299 * r + 0.587 * g + 0.114 * b_
            expected = (64 + 876 * y, 512 + 896 * (b_ - y) / 1.772, 512 + 896 * (r - y) / 1.402)
            worst = max(worst, *(abs(planes[p][i] - expected[p]) for p in range(3)))
        self.assertLess(worst, 1.0)
        self.assertGreater(len(set(planes[0])), 200)

    def test_a_variable_rate_clip_is_taken_at_its_nominal_rate_and_keeps_every_flash(self):
        # 30 fps nominal with frames dropped (24 a second on average): frames at the average rate
        # fall between the pictures and skip one in five of them (14 and 44 here). One-frame white
        # flashes, alone, before a gap (shown for 5 frames) and after one; each must show for as
        # long as it lasts.
        folder = self.out_dir("vfr")
        a, b = os.path.join(folder, "a.mp4"), os.path.join(folder, "b.mp4")
        flashes, dropped = (10, 14, 20, 40, 44), list(range(21, 25)) + list(range(35, 40)) + list(range(50, 53))
        flash = "+".join(f"eq(N,{n})" for n in flashes)
        keep = "*".join(f"not(eq(n,{n}))" for n in dropped)
        ffmpeg("-f", "lavfi", "-i", "color=c=0x404040:size=64x48:rate=30", "-t", "2",
               "-vf", f"geq=lum='if({flash},235,64)':cb=128:cr=128,select='{keep}'", "-fps_mode", "passthrough",
               "-pix_fmt", "yuv420p", a)
        ffmpeg("-f", "lavfi", "-i", "color=c=0x202020:size=64x48:rate=30", "-t", "1", "-pix_fmt", "yuv420p", b)
        out = os.path.join(folder, "out.mp4")
        result = self.run_prendle("join", a, b, "-o", out, "--duration", "0.3", "--crf", "0")
        self.assertIn("variable frame rate", result.stderr)
        self.assertIn("nominal 30 fps", result.stderr)
        rate = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0", out],
                              check=True, capture_output=True, text=True).stdout.split()[0]
        self.assertEqual(rate, "30/1,30/1")
        lumas = [sum(y) / len(y) for y, _, _ in yuv420p_planes(out, 64, 48)]
        self.assertEqual(len(lumas), 60 + 30 - 9)
        white = [j for j, luma in enumerate(lumas[:51]) if luma > 150]
        # A flash held over the dropped frames after it, up to the next picture.
        self.assertEqual(white, [10, 14, 20, 21, 22, 23, 24, 40, 44])

    def test_the_sound_stream_is_the_default_one_or_the_one_asked_for(self):
        # Two sound streams: 440 Hz first, then 1000 Hz at a higher bit rate (FFmpeg's own choice
        # weighs that). The default is the stream the file marks as such, else the first.
        folder = self.out_dir("streams")
        clips = {}
        for name, dispositions in (("none", ("0", "0")), ("second", ("0", "default"))):
            clips[name] = os.path.join(folder, name + ".mp4")
            ffmpeg("-f", "lavfi", "-i", f"testsrc=size={self.SIZE[0]}x{self.SIZE[1]}:rate=10", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=8000", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                   "-map", "0", "-map", "1", "-map", "2", "-t", "1", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a:0",
                   "24k", "-b:a:1", "192k", "-ac:a:1", "2", "-disposition:a:0", dispositions[0], "-disposition:a:1",
                   dispositions[1], clips[name])
        out = os.path.join(folder, "join.mkv")
        for a, b, options, heard in ((clips["none"], clips["none"], [], (440, 440)),
                                     (clips["second"], clips["second"], [], (1000, 1000)),
                                     (clips["second"], clips["none"], ["--audio-stream", "0"], (440, 440)),
                                     (clips["none"], clips["none"], ["--audio-stream", "1", "--audio-stream-a", "0"],
                                      (440, 1000)),
                                     (clips["second"], self.a_png, ["--audio-stream", "1"], (1000, None))):
            with self.subTest(options=options, b=os.path.basename(b)):
                self.run_prendle("join", a, b, "-o", out, "--duration", "0.4", "--force", "-q", *options)
                x = sound(out)
                for start, frequency in ((0.1, heard[0]), (1.0, heard[1])):
                    window = x[int(start * SOUND_RATE):int((start + 0.2) * SOUND_RATE)]
                    if frequency is None:
                        self.assertLess(rms(window), 1e-3, start)
                    else:
                        other = 1440 - frequency
                        self.assertGreater(tone(window, frequency), 20 * tone(window, other), (start, frequency))
        # A stream a clip does not have is refused in one line that says what it has; a picture has
        # none to ask for.
        for options, words in ((["--audio-stream", "2"], ["none.mp4", "--audio-stream 2", "numbered 0 and 1"]),
                               (["--audio-stream-b", "0"], ["a.png", "--audio-stream-b 0", "no sound stream"]),
                               (["--audio-stream", "1", "--no-audio"], ["--no-audio excludes --audio-stream"])):
            result = self.run_prendle("join", clips["none"], self.a_png, "-o", out, "--force", "-q", *options,
                                      expect_ok=False)
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
            for word in words:
                self.assertIn(word, result.stderr)

    @unittest.skipUnless(b"libx265" in subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True).stdout,
                         "this FFmpeg has no libx265")
    def test_hevc_is_tagged_for_apple_players_and_x265_keeps_quiet(self):
        # libx265 prints its banner and summary itself, past FFmpeg's log; MP4 and MOV need "hvc1".
        # libx265 leaks a block of its own that its close does not free (FFmpeg's command line
        # leaks it too), which the leak checker would report on standard error.
        folder = self.out_dir("hevc")
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for name, quiet in (("out.mp4", ["-q"]), ("out.mov", []), ("out.mkv", ["-q"])):
            with self.subTest(name=name):
                out = os.path.join(folder, name)
                result = subprocess.run([PRENDLE, "join", self.a_mp4, self.b_mp4, "-o", out, "--codec", "libx265",
                                         "--duration", "0.4", *quiet], capture_output=True, text=True, env=env,
                                        timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 0 if quiet else 1, result.stderr)
                self.assertNotIn("x265", result.stderr.replace("libx265", ""))
                tag = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=codec_tag_string", "-of", "csv=p=0", out], check=True,
                                     capture_output=True, text=True).stdout.strip()
                self.assertEqual(tag, "hvc1" if name != "out.mkv" else "[0][0][0][0]")
                self.assertEqual(frame_count(out), 16)

    def test_values_as_users_write_them(self):
        folder = self.out_dir("values")
        out = os.path.join(folder, "r.mp4")
        for fps, stored in (("30000/1001", "30000/1001"), ("29.97", "30000/1001"), ("23.976", "24000/1001"),
                            ("59.94", "60000/1001"), ("24", "24/1"), ("12.5", "25/2")):
            with self.subTest(fps=fps):
                self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--frames", "2", "--fps", fps,
                                 "--force", "-q")
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=r_frame_rate", "-of",
                                        "csv=p=0", out], check=True, capture_output=True, text=True).stdout.strip()
                self.assertEqual(probe, stored)
        pictures = set()
        # Every spelling of the public table's reading, its index too.
        for direction in ("up-left", "UP-LEFT", "Up_Left", "upleft", "UP LEFT", "4"):
            out = os.path.join(folder, direction + ".png")
            self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--at", "0.5", "--direction", direction, "-q")
            pictures.add(raw_frames(out, self.SIZE)[0])
        self.assertEqual(len(pictures), 1)

    def test_force_overwrites_and_info_describes_the_module(self):
        folder = self.out_dir("force")
        out = os.path.join(folder, "o.png")
        with open(out, "wb") as f:
            f.write(b"old")
        self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--at", "1", "--force", "-q")
        self.assertEqual(raw_frames(out, self.SIZE)[0], self.b_rgb)
        info = self.run_prendle("info").stdout
        self.assertIn("Carvelle-3D", info)
        self.assertIn("prendle.vfx", info)
        self.assertIn("apparaît", info)

    def test_demo_writes_sequence_gif_and_video(self):
        folder = self.path("demo")
        result = self.run_prendle("demo", "-o", folder, "-q")
        for name in ("clip-a.png", "clip-b.png", "transition.gif", "transition.mp4"):
            self.assertIn(os.path.join(folder, name), result.stdout)
        frames = sorted(os.listdir(os.path.join(folder, "frames")))
        self.assertEqual(len(frames), 50)
        self.assertEqual(frame_count(os.path.join(folder, "transition.gif")), 50)
        self.assertEqual(frame_count(os.path.join(folder, "transition.mp4")), 50)
        size = (640, 360)
        first = raw_frames(os.path.join(folder, "frames", frames[0]), size)[0]
        middle = raw_frames(os.path.join(folder, "frames", frames[20]), size)[0]
        last = raw_frames(os.path.join(folder, "frames", frames[-1]), size)[0]
        self.assertEqual(first, raw_frames(os.path.join(folder, "clip-a.png"), size)[0])
        self.assertEqual(last, raw_frames(os.path.join(folder, "clip-b.png"), size)[0])
        self.assertNotIn(middle, (first, last))
        # The GIF's palette is made from its frames: close to the pictures (a fixed 3-3-2 palette is
        # 10 to 18 away on average).
        gif = raw_frames(os.path.join(folder, "transition.gif"), size)
        for i, picture in ((0, first), (20, middle), (49, last)):
            self.assertLess(mean_difference(gif[i], picture), 2.0, i)
        # A second run replaces the demo's own files.
        self.run_prendle("demo", "-o", folder, "-q")

    # Errors: one line naming the file and the reason, a non-zero exit, nothing written.
    def test_errors_are_one_line_and_write_nothing(self):
        folder = self.out_dir("errors")
        text = os.path.join(folder, "notes.txt")
        with open(text, "w") as f:
            f.write("not a picture\n")
        garbage = os.path.join(folder, "garbage.png")
        with open(garbage, "wb") as f:
            f.write(os.urandom(4096))
        sound = os.path.join(folder, "sound.wav")
        ffmpeg("-f", "lavfi", "-i", "sine=duration=0.5", sound)
        existing = os.path.join(folder, "existing.mp4")
        with open(existing, "wb") as f:
            f.write(b"keep me")
        out = os.path.join(folder, "out.mp4")
        missing = os.path.join(folder, "missing.png")
        cases = [
            (["render", missing, self.b_png, "-o", out], ["missing.png", "no such file"]),
            (["render", self.a_png, garbage, "-o", out], ["garbage.png"]),
            (["render", text, self.b_png, "-o", out], ["notes.txt", "not readable"]),
            (["render", self.a_png, sound, "-o", out], ["sound.wav", "no video stream"]),
            (["render", self.a_png, self.b_png, "-o", existing], ["existing.mp4", "already exists"]),
            (["render", self.a_png, self.b_png, "-o", os.path.join(folder, "nowhere", "o.mp4")], ["nowhere", "does not exist"]),
            (["render", self.a_png, self.b_png, "-o", out, "--direction", "sideways"], ["--direction", "sideways"]),
            (["render", self.a_png, self.b_png, "-o", out, "--direction", "8"], ["--direction", "'8'", "down-right"]),
            (["render", self.a_png, self.b_png, "-o", out, "--size", "12x"], ["--size", "12x"]),
            (["render", self.a_png, self.b_png, "-o", out, "--size", "12x0x5"], ["--size", "12x0x5"]),
            (["render", self.a_png, self.b_png, "-o", out, "--fps", "0"], ["--fps"]),
            (["render", self.a_png, self.b_png, "-o", out, "--at", "1.5"], ["--at"]),
            (["render", self.a_png, self.b_png, "-o", os.path.join(folder, "o.png")], ["o.png", "--at"]),
            (["render", self.a_png, self.b_png, "-o", os.path.join(folder, "o.avi")], ["o.avi", "unknown"]),
            (["render", self.a_png, self.b_png, "-o", out, "--codec", "nonesuch"], ["--codec", "nonesuch"]),
            (["render", self.a_png, self.b_png, "-o", out, "--module", missing], ["missing.png", "module"]),
            (["render", self.a_png, self.b_png, "-o", out, "--module", text], ["notes.txt", "module"]),
            # Ranges in plain numbers, non-finite values refused up front, guesses for mistyped words.
            (["render", self.a_png, self.b_png, "-o", out, "--duration", "0"], ["--duration", "above 0 up to 3600"]),
            (["render", self.a_png, self.b_png, "-o", out, "--duration", "inf"], ["--duration", "'inf'"]),
            (["render", self.a_png, self.b_png, "-o", out, "--frames", "2.5"], ["--frames", "whole number"]),
            (["render", self.a_png, self.b_png, "-o", out, "--fps", "30/0"], ["--fps", "30000/1001"]),
            (["render", self.a_png, self.b_png, "-o", os.path.join(folder, "o.png"), "--at", "nan"], ["--at", "'nan'"]),
            (["render", self.a_png, self.b_png, "-o", out, "--a-start", "-1"], ["--a-start", "from 0 to"]),
            (["render", self.a_png, self.b_png, "-o", out, "--frmes", "3"], ["--frmes", "did you mean --frames?"]),
            (["render", self.a_png, self.b_png, "-o", out, "--dur", "3"], ["--dur", "did you mean --duration?"]),
            (["render", self.a_png, self.b_png, "-o", out, "--direction", "dwon-left"], ["did you mean down-left?"]),
            (["rendr", self.a_png, self.b_png, "-o", out], ["rendr", "no such command", "did you mean render?"]),
            # The encoder's own reason, which it only logs.
            (["render", self.a_png, self.b_png, "-o", os.path.join(folder, "o.mkv"), "--codec", "mpeg4", "--fps", "999.99"],
             ["cannot open the encoder mpeg4", "timebase", "65535"]),
        ]
        for args, words in cases:
            with self.subTest(args=args[4:] or args[1:2]):
                result = self.run_prendle(*args, expect_ok=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertLess(result.returncode, 128)  # no crash
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertLess(len(lines[0]), 200)
                self.assertNotIn(os.path.dirname(os.path.dirname(os.path.dirname(PRENDLE))), lines[0])
                for word in words:
                    self.assertIn(word, lines[0])
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(sorted(os.listdir(folder)), ["existing.mp4", "garbage.png", "notes.txt", "sound.wav"])

    def test_failed_or_interrupted_runs_leave_nothing(self):
        for name in ("bad.mp4", "bad%02d.png"):
            with self.subTest(output=name):
                folder = self.out_dir("failed-" + name[:3] + name[-3:])
                result = self.run_prendle("render", self.a_png, self.b_png, "-o", os.path.join(folder, name),
                                          "--frames", "10", "--module", FAKE_FAIL, expect_ok=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn("failed to render frame 6 of 10", result.stderr)
                self.assertEqual(os.listdir(folder), [])
        for name in ("slow.mp4", "slow%03d.png"):
            with self.subTest(output=name):
                folder = self.out_dir("interrupted-" + name[-3:])
                render = SlowRender(self, folder, name)
                render.interrupt(signal.SIGINT)
                process = render.process
                process.communicate(timeout=300)
                self.assertEqual(process.returncode, -signal.SIGINT)
                self.assertEqual(os.listdir(folder), [])


    def test_a_frame_that_fails_once_is_rendered_again(self):
        # The module answers -1 to the first call of every frame and renders the second: the run
        # goes on, and its frames (both fields of each, on two threads) are those of a clean run.
        folder = self.out_dir("flaky")
        outputs = {}
        for flaky in (False, True):
            env = dict(os.environ, PRENDLE_FAKE_FLAKY="1") if flaky else None
            name = "flaky%d.png" if flaky else "clean%d.png"
            result = subprocess.run([PRENDLE, "render", self.a_png, self.b_png, "-o", os.path.join(folder, name),
                                     "--frames", "4", "--fields", "--instances", "2", "--module", FAKE_SLOW, "-q"],
                                    capture_output=True, text=True, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            outputs[flaky] = [raw_frames(os.path.join(folder, name % i), self.SIZE)[0] for i in range(1, 5)]
        self.assertEqual(outputs[True], outputs[False])

    def test_killed_runs_leave_nothing_visible_and_the_next_run_cleans_up(self):
        # A single file is never named before it is complete.
        folder = self.out_dir("killed-mp4")
        process = SlowRender(self, folder, "slow.mp4").process
        process.kill()
        process.communicate(timeout=300)
        self.assertEqual(os.listdir(folder), [])
        # A sequence's folder stays behind, named as ours; the next run in the folder removes it.
        folder = self.out_dir("killed-seq")
        process = SlowRender(self, folder, "slow%03d.png").process
        process.kill()
        process.communicate(timeout=300)
        [leftover] = os.listdir(folder)
        self.assertTrue(leftover.startswith(f".prendle-{process.pid}-"), leftover)
        # Look-alikes that must stay: a live writer's (this test's own process id) and an old-style name.
        live = f".o.prendle-{os.getpid()}-AbC123.mp4"
        old = ".o.prendle-AbC123.mp4"
        for name in (live, old):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"partial")
        result = self.run_prendle("render", self.a_png, self.b_png, "-o", os.path.join(folder, "t.png"), "--at", "1")
        self.assertIn(f"removed {os.path.join(folder, leftover)}, left by an interrupted run", result.stderr)
        self.assertIn(old, result.stderr)
        self.assertNotIn(live, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), sorted([".o.prendle-AbC123.mp4", live, "t.png"]))

    def test_without_unnamed_files_a_named_temporary_is_used_and_cleaned_up(self):
        # The sanitizers' runtime wants to be loaded first; the preload is loaded before it.
        env = dict(os.environ, LD_PRELOAD=NO_TMPFILE,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        folder = self.out_dir("named-temporary")
        out = os.path.join(folder, "t.mp4")
        for extra in ([], ["--force"]):
            result = subprocess.run([PRENDLE, "render", self.a_png, self.b_png, "-o", out, "--frames", "3", "-q", *extra],
                                    env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.listdir(folder), ["t.mp4"])
            self.assertEqual(frame_count(out), 3)
        # Killed, it leaves the temporary file under its name, which the next run removes.
        folder = self.out_dir("named-temporary-killed")
        process = SlowRender(self, folder, "slow.mp4", env).process
        process.kill()
        process.communicate(timeout=300)
        [leftover] = os.listdir(folder)
        self.assertTrue(leftover.startswith(f".slow.prendle-{process.pid}-") and leftover.endswith(".mp4"), leftover)
        result = self.run_prendle("render", self.a_png, self.b_png, "-o", os.path.join(folder, "t.png"), "--at", "1")
        self.assertIn(f"removed {os.path.join(folder, leftover)}, left by an interrupted run", result.stderr)
        self.assertEqual(os.listdir(folder), ["t.png"])

    def test_an_input_is_never_overwritten(self):
        # The same file under other names: a hard link, a symbolic link, another spelling, a sequence's frame.
        folder = self.out_dir("same")
        a = os.path.join(folder, "a.png")
        with open(self.a_png, "rb") as source, open(a, "wb") as f:
            f.write(source.read())
        os.link(a, os.path.join(folder, "hard.png"))
        os.link(a, os.path.join(folder, "f1.png"))
        os.symlink("a.png", os.path.join(folder, "link.png"))
        for out, length in (("a.png", ["--at", "1"]), ("hard.png", ["--at", "1"]), ("link.png", ["--at", "1"]),
                            ("./a.png", ["--at", "1"]), ("f%d.png", ["--frames", "2"])):
            with self.subTest(out=out):
                result = subprocess.run([PRENDLE, "render", "a.png", self.b_png, "-o", out, *length, "--force"],
                                        capture_output=True, text=True, cwd=folder, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("never replaces an input", result.stderr)
        with open(a, "rb") as f, open(self.a_png, "rb") as source:
            self.assertEqual(f.read(), source.read())
        self.assertEqual(sorted(os.listdir(folder)), ["a.png", "f1.png", "hard.png", "link.png"])

    def test_memory_running_out_ends_the_run_cleanly_or_changes_nothing(self):
        # The preload fails allocation N once, or every allocation from N on, over the whole run:
        # set-up, decoding, rendering, mixing, encoding and finishing. Each run must end with exit 0
        # and the clean run's pictures and sound, or with exit 1, a "prendle:" line and nothing left
        # in the folder; never a crash, an abort, a hang or another picture.
        clips = []
        for name, video, frequency in (("mem-a.mov", "testsrc", 440), ("mem-b.mov", "testsrc2", 1000)):
            clips.append(self.path(name))
            ffmpeg("-f", "lavfi", "-i", f"{video}=size=64x48:rate=10", "-f", "lavfi", "-i",
                   f"sine=frequency={frequency}:sample_rate=8000", "-t", "0.6", "-pix_fmt", "yuv420p", "-c:a",
                   "pcm_s16le", clips[-1])
        folder = self.out_dir("memory")
        # WebM: VP9 and Opus. An MP4's muxer can write a file that does not play and report success
        # when an allocation fails while it writes the index; Matroska's Vorbis encoder can crash
        # when closed after a failed allocation. Neither is this program's to mend.
        out = os.path.join(folder, "o.webm")
        count = self.path("allocations")
        # The sanitizers' allocator sits behind the preload; leaks on the way out of a failed run are
        # the libraries' and not what this looks at.
        env = dict(os.environ, LD_PRELOAD=FAILING_ALLOC, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                   ":verify_asan_link_order=0:detect_leaks=0:allocator_may_return_null=1")
        sanitized = b"libasan" in subprocess.run(["ldd", PRENDLE], capture_output=True).stdout
        picks = 4 if sanitized else 10  # values of N on the stride, per command and mode
        chooser = random.Random(16)
        decoded = lambda: subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-f", "framemd5", "-"], check=True,
                                         capture_output=True).stdout
        outcomes = collections.Counter()
        for command, threads in (("render", ["--threads", "1"]), ("render", []), ("join", ["--instances", "2"]),
                                 ("join", [])):
            args = [PRENDLE, command, *clips, "-o", out, "--frames", "4", "-q", *threads]
            clean = subprocess.run(args, env=dict(env, PRENDLE_ALLOC_COUNT=count), capture_output=True, text=True,
                                   timeout=300)
            self.assertEqual(clean.returncode, 0, clean.stderr)
            with open(count) as f:
                total = int(f.read())
            expected_bytes, expected = read_bytes(out), decoded()
            os.remove(out)
            # A stride over the whole run and a few seeded random picks between.
            values = sorted({1 + i * total // picks for i in range(picks)} |
                            {chooser.randrange(1, total) for _ in range(picks // 3)})
            for mode in ("once", "from"):
                for n in values:
                    with self.subTest(command=command, threads=threads, mode=mode, n=n):
                        result = subprocess.run(args, env=dict(env, PRENDLE_FAIL_ALLOC=f"{mode}:{n}"),
                                                capture_output=True, text=True, timeout=300)
                        outcomes[(command, mode, result.returncode)] += 1
                        if result.returncode == 0:
                            # Another container layout would be fine; other frames or sound are not.
                            if read_bytes(out) != expected_bytes:
                                self.assertEqual(decoded(), expected, result.stderr)
                        else:
                            self.assertEqual(result.returncode, 1, result.stderr)
                            self.assertRegex(result.stderr, r"(?m)^prendle: ")
                            self.assertEqual(os.listdir(folder), [])
                        if os.path.exists(out):
                            os.remove(out)
        print(f"\nallocation failures: {dict(sorted(outcomes.items()))}", file=sys.stderr)

    # Clips as players show them.
    def test_anamorphic_clips_keep_their_shape(self):
        folder = self.out_dir("anamorphic")
        # 720 x 576 with pixels 16:15 wide, shown 768 x 576: made from square-pixel pictures of that shape.
        wide, white = os.path.join(folder, "wide.png"), os.path.join(folder, "white.png")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=768x576", "-frames:v", "1", wide)
        ffmpeg("-f", "lavfi", "-i", "color=c=white:size=768x576", "-frames:v", "1", white)
        anamorphic = {}
        for name, source in (("pattern", wide), ("white", white)):
            anamorphic[name] = os.path.join(folder, name + ".mkv")
            ffmpeg("-i", source, "-vf", "scale=720:576,setsar=16/15", "-c:v", "libx264", "-qp", "0", "-pix_fmt",
                   "yuv444p", anamorphic[name])
        # A video output keeps A's pixels and their shape.
        out = os.path.join(folder, "v.mkv")
        self.run_prendle("render", anamorphic["pattern"], self.b_png, "-o", out, "--frames", "2", "-q")
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height,sample_aspect_ratio",
                                "-of", "csv=p=0", out], check=True, capture_output=True, text=True).stdout.strip()
        self.assertEqual(probe, "720,576,16:15")
        # A picture has square pixels: A as shown, 768 x 576, like the picture it was made from.
        out = os.path.join(folder, "a.png")
        self.run_prendle("render", anamorphic["pattern"], self.b_png, "-o", out, "--at", "0", "-q")
        shown = raw_frames(out, (768, 576), "gray")[0]
        self.assertEqual(len(shown), 768 * 576)
        self.assertLess(mean_difference(shown, raw_frames(wide, (768, 576), "gray")[0]), 4)
        # B is fitted by the shape it is shown in: 4:3 fills a 4:3 frame, without the bars its 5:4 pixel
        # count would get.
        out = os.path.join(folder, "b.png")
        self.run_prendle("render", self.a_png, anamorphic["white"], "-o", out, "--at", "1", "-q")
        self.assertEqual(set(raw_frames(out, self.SIZE)[0]), {255})
        middle = os.path.join(folder, "middle.png")
        self.run_prendle("render", anamorphic["pattern"], self.b_png, "-o", middle, "--at", "0.4", "-q")

    def test_rotated_clips_are_turned_as_players_turn_them(self):
        folder = self.out_dir("rotated")
        # A phone's photo: a JPEG whose Exif orientation 6 says it is shown turned clockwise.
        photo = os.path.join(folder, "photo.jpg")
        ffmpeg("-i", self.a_png, photo)
        with open(photo, "rb") as f:
            jpeg = f.read()
        tiff = b"MM\x00\x2a" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) + b"\x00" * 4
        exif = b"Exif\x00\x00" + tiff
        with open(photo, "wb") as f:
            f.write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + jpeg[2:])
        # Mirroring matrices, written into the track header (which FFmpeg's command line cannot write).
        with open(self.a_mp4, "rb") as f:
            movie = f.read()
        tkhd = movie.find(b"tkhd")
        self.assertEqual(movie[tkhd + 4], 0)  # version 0: the matrix follows 36 bytes of times and fields
        matrix_at = tkhd + 4 + 40
        mirrored = {"mirrored": (-65536, 0, 0, 0, 65536, 0, 0, 0, 1 << 30),
                    "transposed": (0, 65536, 0, 65536, 0, 0, 0, 0, 1 << 30)}
        for rotation in ("90", "180", "270", "photo", "mirrored", "transposed"):
            with self.subTest(rotation=rotation):
                clip = os.path.join(folder, f"r{rotation}.mp4")
                if rotation == "photo":
                    clip = photo
                elif rotation in mirrored:
                    with open(clip, "wb") as f:
                        f.write(movie[:matrix_at] + struct.pack(">9i", *mirrored[rotation]) + movie[matrix_at + 36:])
                else:
                    ffmpeg("-i", self.a_mp4, "-c", "copy", "-metadata:s:v:0", f"rotate={rotation}", clip)
                expected = os.path.join(folder, f"ffmpeg{rotation}.png")
                ffmpeg("-i", clip, "-frames:v", "1", expected)  # FFmpeg turns it by default
                size = (160, 120) if rotation in ("180", "mirrored") else (120, 160)
                out = os.path.join(folder, f"out{rotation}.png")
                self.run_prendle("render", clip, self.b_png, "-o", out, "--at", "0", "--a-start", "0", "-q")
                # Luma: the two convert colour a little differently. A wrong turn differs by about 90.
                picture = raw_frames(out, size, "gray")[0]
                self.assertEqual(len(picture), size[0] * size[1])
                self.assertLess(mean_difference(picture, raw_frames(expected, size, "gray")[0]), 3)
        # As B in a landscape frame, the portrait clip gets bars at the sides.
        out = os.path.join(folder, "b.png")
        self.run_prendle("render", self.a_png, os.path.join(folder, "r90.mp4"), "-o", out, "--at", "1", "-q")
        w, h = self.SIZE
        picture = raw_frames(out, self.SIZE, "gray")[0]
        column = lambda x: [picture[y * w + x] for y in range(h)]
        self.assertEqual(set(column(0)) | set(column(w - 1)), {0})
        self.assertGreater(sum(column(w // 2)), 0)

    def test_odd_sizes_are_made_even_where_the_encoder_needs_it(self):
        folder = self.out_dir("odd")
        odd = os.path.join(folder, "odd.png")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=161x121", "-frames:v", "1", odd)
        for args, size, note in (([odd, self.b_png, "-o", "v.mp4", "--frames", "2"], "160,120", "161x121 made 160x120"),
                                 ([self.a_png, self.b_png, "-o", "s.mp4", "--frames", "2", "--size", "161x91"],
                                  "160,90", "161x91 made 160x90"),
                                 ([odd, self.b_png, "-o", "p.png", "--at", "0"], "161,121", None)):
            with self.subTest(args=args[2:]):
                result = subprocess.run([PRENDLE, "render", *args, "-q"], capture_output=True, text=True, cwd=folder,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                        "csv=p=0", os.path.join(folder, args[3])], check=True, capture_output=True,
                                       text=True).stdout.strip()
                self.assertEqual(probe, size)
                if note:
                    self.assertIn(note, result.stderr)
                else:
                    self.assertEqual(result.stderr, "")

    def test_short_damaged_and_interlaced_clips_are_reported(self):
        folder = self.out_dir("reported")
        damaged = os.path.join(folder, "damaged.mp4")
        clean = os.path.join(folder, "clean.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-frames:v", "30", "-g", "10", "-pix_fmt", "yuv420p",
               clean)
        with open(clean, "rb") as f:
            data = bytearray(f.read())
        middle = len(data) // 2
        data[middle:middle + 600] = bytes((i * 151 + 7) % 256 for i in range(600))
        with open(damaged, "wb") as f:
            f.write(data)
        interlaced = os.path.join(folder, "interlaced.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "4", "-pix_fmt", "yuv420p", "-flags",
               "+ildct+ilme", "-top", "1", interlaced)
        out = os.path.join(folder, "o.mkv")
        cases = [
            # The 1-second clip A under a 2-second transition, or started past its end.
            ([self.a_mp4, self.b_png, "--duration", "2"], ["a.mp4: 1 s of it from 0 s is shorter than the 2 s transition",
                                                          "last frame is held for the last 1 s"]),
            ([self.a_mp4, self.b_png, "--a-start", "5", "--frames", "3"], ["--a-start 5 s lies past its end (1 s)",
                                                                          "held for the whole transition"]),
            ([self.b_png, self.a_mp4, "--b-start", "0.5"], ["--b-start 0.5 s is shorter than the 1 s transition"]),
            ([damaged, self.b_png, "--a-start", "0", "--duration", "3"], ["damaged.mp4: damaged video"]),
            ([clean, self.b_png, "--a-start", "0", "--duration", "3"], []),
            ([interlaced, self.b_png, "--frames", "2", "--a-start", "0"], ["interlaced.mp4 is interlaced (top field first)",
                                                                          "--fields"]),
            ([interlaced, self.b_png, "--frames", "2", "--a-start", "0", "--fields"], []),
        ]
        for args, words in cases:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                result = self.run_prendle("render", *args, "-o", out, "--force", "-q")
                for word in words:
                    self.assertIn(word, result.stderr)
                if not words:
                    self.assertEqual(result.stderr, "")

    def test_frames_above_the_pixel_limit_are_refused_before_they_are_decoded(self):
        folder = self.out_dir("limit")
        # 16000 x 16000 in under 1 MB: decoding it alone would take 768 MB.
        huge = os.path.join(folder, "huge.png")
        png(huge, 16000, 16000)
        for name in ("o.png", "o.mp4"):
            with self.subTest(output=name):
                code, errors, peak = run_measured([PRENDLE, "render", huge, self.b_png, "-o", os.path.join(folder, name),
                                                   "--at", "0.4"] if name == "o.png" else
                                                  [PRENDLE, "join", self.b_png, huge, "-o", os.path.join(folder, name)])
                self.assertEqual(code, 1, errors)
                self.assertEqual(len(errors.strip().splitlines()), 1, errors)
                for word in ("huge.png: its pictures are 16000x16000", "35389440 pixels", "--max-pixels to 256000000"):
                    self.assertIn(word, errors)
                if not SANITIZED:
                    self.assertLess(peak, 300)  # 48 MiB measured; the decoded picture alone would be 732
        # From a video's header and for the output's size, under a lower limit; exactly at it a run goes ahead.
        pixels = self.SIZE[0] * self.SIZE[1]
        out = os.path.join(folder, "o.mp4")
        for args, words in ((["render", self.a_mp4, self.b_png, "--max-pixels", str(pixels - 1)],
                             ["a.mp4: its pictures are 160x120", f"raise --max-pixels to {pixels}"]),
                            (["join", self.a_png, self.b_mp4, "--max-pixels", str(pixels - 1)], ["a.png: its pictures"]),
                            (["render", self.a_png, self.b_png, "--size", "200x200", "--max-pixels", str(pixels)],
                             ["--size: 200x200, more than the 19200 pixels"]),
                            (["render", self.a_mp4, self.b_mp4, "--max-pixels", str(pixels)], None),
                            (["render", self.a_png, self.b_png, "--max-pixels", "0"], ["--max-pixels", "from 1 to"])):
            with self.subTest(args=args):
                result = self.run_prendle(*args, "-o", out, "--force", "-q", expect_ok=words is None)
                for word in words or []:
                    self.assertIn(word, result.stderr)
                if words:
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        # The default admits 8K.
        eight = os.path.join(folder, "8k.png")
        png(eight, 7680, 4320)
        self.run_prendle("render", eight, self.b_png, "-o", os.path.join(folder, "8k.jpg"), "--at", "0", "-q")
        self.assertEqual(size_of(os.path.join(folder, "8k.jpg")), "7680,4320")

    def test_sides_above_what_the_effect_renders_are_scaled_down_with_a_note(self):
        folder = self.out_dir("sides")
        tall, wide = os.path.join(folder, "tall.png"), os.path.join(folder, "wide.png")
        png(tall, 1, 100000)
        png(wide, 100000, 1)
        for clip, name, size in ((tall, "t.png", "1,16384"), (wide, "w.png", "16384,1"), (tall, "t.mp4", "2,16384"),
                                 (wide, "w.mp4", "16384,2")):
            with self.subTest(clip=os.path.basename(clip), output=name):
                out = os.path.join(folder, name)
                extra = ["--at", "0.4"] if name.endswith(".png") else ["--frames", "3"]
                result = self.run_prendle("render", clip, clip, "-o", out, *extra, "-q")
                self.assertIn(f"{os.path.basename(clip)}: {'1x100000' if clip == tall else '100000x1'} made "
                              f"{'1x16384' if clip == tall else '16384x1'}: the effect renders at most 16384 pixels a side",
                              result.stderr)
                self.assertEqual(size_of(out), size)
                # The clip's colour throughout, not a black or missing picture.
                picture = raw_frames(out, tuple(map(int, size.split(","))))[0]
                self.assertLess(mean_difference(picture, bytes((200, 60, 30)) * (len(picture) // 3)), 8)

    def test_interlaced_heights_are_made_divisible_by_4(self):
        folder = self.out_dir("field-sizes")
        for width, height, made in ((720, 486, "720,484"), (320, 250, "320,248"), (1, 1, "2,4"), (320, 248, "320,248")):
            with self.subTest(size=f"{width}x{height}"):
                clip = os.path.join(folder, f"{width}x{height}.png")
                png(clip, width, height)
                out = os.path.join(folder, f"{width}x{height}.mp4")
                result = self.run_prendle("render", clip, self.b_png, "-o", out, "--frames", "3", "--fields", "-q")
                self.assertEqual(size_of(out), made)
                if made != f"{width},{height}":
                    self.assertIn(f"{width}x{height} made {made.replace(',', 'x')}: libx264 (yuv420p) needs an even width "
                                  "and a height divisible by 4 for fields", result.stderr)
                else:
                    self.assertEqual(result.stderr, "")
        # --size is rounded the same way.
        out = os.path.join(folder, "size.mp4")
        self.run_prendle("render", self.a_png, self.b_png, "-o", out, "--frames", "3", "--fields", "--size", "160x90", "-q")
        self.assertEqual(size_of(out), "160,88")

    def test_a_sound_that_cannot_be_decoded_is_silent_with_a_warning(self):
        folder = self.out_dir("bad-sound")
        clean = os.path.join(folder, "vorbis.mkv")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1",
               "-pix_fmt", "yuv420p", "-c:a", "libvorbis", clean)
        data = read_bytes(clean)
        # The three Vorbis headers sit in the track's codec data: damage the identification or the set-up one.
        damaged = []
        for header in (b"\x01vorbis", b"\x05vorbis"):
            at = data.index(header) + 1
            path = os.path.join(folder, f"damaged-{header[0]}.mkv")
            with open(path, "wb") as f:
                f.write(data[:at] + b"X" * 6 + data[at + 6:])
            damaged.append(path)
        for clip in damaged:
            with self.subTest(clip=os.path.basename(clip)):
                out = os.path.join(folder, "o.mkv")
                result = self.run_prendle("render", clip, self.b_tone, "-o", out, "--duration", "0.8", "--a-start", "0",
                                          "--force", "-q")
                self.assertIn(f"{os.path.basename(clip)}: its sound cannot be decoded (Vorbis", result.stderr)
                self.assertIn("it is taken as silent", result.stderr)
                x = sound(out)
                self.assertAlmostEqual(len(x) / SOUND_RATE, 0.8, delta=0.05)
                self.assertLess(rms(x[:SOUND_RATE // 20]), 0.02)
                self.assertGreater(tone(x[-SOUND_RATE // 5:], 1000), 0.08)
        # Neither clip has sound it can decode: no sound stream.
        out = os.path.join(folder, "none.mp4")
        self.run_prendle("render", damaged[0], damaged[1], "-o", out, "-q")
        self.assertEqual(streams(out), ["h264"])

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory and quarantine make resident memory no measure")
    def test_peak_memory_of_a_4k_join(self):
        folder = self.out_dir("4k")
        clips = [os.path.join(folder, name) for name in ("a.mp4", "b.mp4")]
        for clip, turn in zip(clips, ("null", "hflip")):
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-t", "2", "-vf", turn, "-pix_fmt", "yuv420p",
                   "-preset", "ultrafast", clip)
        # On 8 processors, so the threads of the decoders, the effect and libx264 (each as many as
        # there are processors, or more) do not depend on the machine: 4.1 GiB measured, libx264
        # alone about 2.1 GiB of it. In MiB, as the kernel counts it.
        out = os.path.join(folder, "join.mp4")
        code, errors, peak = run_measured([PRENDLE, "join", *clips, "-o", out, "--duration", "1", "-q"], cpus=8)
        self.assertEqual(code, 0, errors)
        self.assertEqual(frame_count(out), 75)
        self.assertLess(peak, 6000)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[6:]])
