#!/usr/bin/env python3
"""End-to-end tests of how the prendle command takes clips with alpha and HDR clips: made with FFmpeg's
test sources, rendered, and read back with FFmpeg.

Usage: test_cli_alpha_hdr.py PRENDLE FAILING_ALLOC_PRELOAD
"""
import collections
import os
import random
import subprocess
import sys
import tempfile
import unittest

PRENDLE, FAILING_ALLOC = map(os.path.abspath, sys.argv[1:3])
W, H = 64, 48
BLUE, HIDDEN = (0, 0, 255), (0, 255, 0)  # the opaque left half; the green the transparent right half hides


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def rgb_frames(path, size=(W, H), *args):
    data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, *args, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          check=True, capture_output=True).stdout
    frame = size[0] * size[1] * 3
    return [data[i:i + frame] for i in range(0, len(data), frame)]


def mean_difference(a, b):
    return sum(abs(p - q) for p, q in zip(a, b)) / len(a)


def pixel(frame, x, y, width=W):
    return tuple(frame[(y * width + x) * 3:(y * width + x) * 3 + 3])


def near(a, b, tolerance):
    return max(abs(p - q) for p, q in zip(a, b)) <= tolerance


def probe(path, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + entries,
                          "-of", "default=nw=1", path], check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.split())


class AlphaAndHdrTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="prendle-alpha-")
        cls.dir = cls.tmp.name
        # Left half opaque blue, right half transparent over a bright green that must never show.
        cls.source = (f"color=c=0x00ff00:size={W}x{H}:rate=10,format=rgba,"
                      f"geq=r=0:g='if(lt(X,{W // 2}),0,255)':b='if(lt(X,{W // 2}),255,0)':a='if(lt(X,{W // 2}),255,0)'")
        cls.grey = cls.path("grey.png")
        ffmpeg("-f", "lavfi", "-i", f"color=c=0x808080:size={W}x{H}", "-frames:v", "1", cls.grey)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def run_prendle(self, *args, expect_ok=True):
        result = subprocess.run([PRENDLE, *args], capture_output=True, text=True, timeout=300)
        if expect_ok:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def clip(self, name, *encode):
        out = self.path(name)
        if not os.path.exists(out):
            ffmpeg("-f", "lavfi", "-i", self.source, "-frames:v", "1" if name.endswith(".png") else "20", *encode, out)
        return out

    def test_transparent_pixels_show_the_background_in_every_format_with_alpha(self):
        # Each format's alpha, composited over the background: its code within the format's rounding
        # (none for RGB, a code or two through 4:2:0 YUV, more for ProRes's lossy chroma).
        formats = (("still.png", [], 0),
                   ("prores.mov", ["-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"], 6),
                   ("qtrle.mov", ["-c:v", "qtrle", "-pix_fmt", "argb"], 0),
                   ("vp9.webm", ["-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0", "-crf", "10", "-b:v", "0"], 6),
                   ("ffv1.mkv", ["-c:v", "ffv1", "-pix_fmt", "yuva420p"], 2))
        for name, encode, tolerance in formats:
            clip = self.clip(name, *encode)
            for background, expected in (([], (0, 0, 0)), (["--background", "#203040"], (0x20, 0x30, 0x40)),
                                         (["--background", "white"], (255, 255, 255))):
                with self.subTest(clip=name, background=background):
                    out = self.path("at0.png")
                    result = self.run_prendle("render", clip, self.grey, "-o", out, "--at", "0", "--force", *background)
                    self.assertRegex(result.stderr, r"note: .* has transparent pixels: composited over " +
                                     (background[1] if background else "black"))
                    frame = rgb_frames(out)[0]
                    for x in (W * 3 // 4, W - 1):
                        self.assertTrue(near(pixel(frame, x, H // 2), expected, tolerance + 1), pixel(frame, x, H // 2))
                    self.assertTrue(near(pixel(frame, W // 4, H // 2), BLUE, tolerance + 2), pixel(frame, W // 4, H // 2))
                    # In the middle of the transition the box carries A as shown: no trace of the green.
                    out = self.path("middle.png")
                    self.run_prendle("render", clip, self.grey, "-o", out, "--at", "0.3", "--force", *background)
                    frame = rgb_frames(out)[0]
                    greens = [p for p in zip(frame[0::3], frame[1::3], frame[2::3]) if p[1] > 150 and p[0] < 100 and p[2] < 100]
                    self.assertEqual(greens, [])

    def test_a_join_flattens_the_frames_outside_the_transition_too(self):
        # A VP9 WebM with alpha (decoded with its alpha by libvpx) joined into a lossless file: the
        # output has no alpha, and A's frames before the transition show the background where A is
        # transparent, as the transition's do.
        clip = self.clip("vp9.webm", "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0", "-crf", "10", "-b:v", "0")
        out = self.path("join.mkv")
        result = self.run_prendle("join", clip, self.grey, "-o", out, "--codec", "ffv1", "--background", "#203040",
                                  "--force", "--duration", "0.5")
        self.assertEqual(result.stderr.count("transparent pixels"), 1, result.stderr)
        self.assertNotIn("a", probe(out, "pix_fmt")["pix_fmt"].replace("yuv", "").replace("p", ""))
        frames = rgb_frames(out)
        self.assertEqual(len(frames), 20 + 30 - 5)
        for index in (0, 7, 16):  # before the transition and inside it
            with self.subTest(frame=index):
                frame = frames[index]
                if index < 15:
                    self.assertTrue(near(pixel(frame, W - 4, H // 2), (0x20, 0x30, 0x40), 7), pixel(frame, W - 4, H // 2))
                    self.assertTrue(near(pixel(frame, 4, H // 2), BLUE, 8), pixel(frame, 4, H // 2))
                greens = [p for p in zip(frame[0::3], frame[1::3], frame[2::3]) if p[1] > 150 and p[0] < 100 and p[2] < 100]
                self.assertEqual(greens, [])

    def test_a_clip_with_opaque_alpha_is_its_colours_without_a_note(self):
        opaque = self.path("opaque.png")
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size={W}x{H}", "-frames:v", "1", "-pix_fmt", "rgba", opaque)
        out = self.path("opaque-at0.png")
        result = self.run_prendle("render", opaque, self.grey, "-o", out, "--at", "0", "--force")
        self.assertNotIn("transparent", result.stderr)
        self.assertEqual(rgb_frames(out)[0], rgb_frames(opaque)[0])

    def test_background_values(self):
        for value, message in (("blu", "'blu' is not a colour; did you mean blue?"), ("#12345", "is not a colour"),
                               ("#20304080", "is not opaque"), ("red@0.5", "is not opaque"), ("random", "is not a colour"),
                               ("", "is not a colour")):
            with self.subTest(value=value):
                result = self.run_prendle("render", self.grey, self.grey, "-o", self.path("x.png"), "--at", "0",
                                          "--background", value, expect_ok=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("--background: ", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))
        clip = self.clip("still.png")
        for value, expected in (("203040", (0x20, 0x30, 0x40)), ("0xFF8000", (255, 128, 0)), ("DarkSlateGray", (47, 79, 79))):
            with self.subTest(value=value):
                out = self.path("spelled.png")
                self.run_prendle("render", clip, self.grey, "-o", out, "--at", "0", "--force", "--background", value)
                self.assertEqual(pixel(rgb_frames(out)[0], W - 1, 0), expected)

    def test_hdr_clips_are_tone_mapped_to_bt709_and_tagged_so(self):
        # PQ and HLG clips made from the same pattern, 10-bit BT.2020: the output is what FFmpeg's own
        # tone-mapping makes of them, tagged BT.709, never their codes relabelled.
        recipe = "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=tonemap=hable:desat=0,zscale=t=709:m=709:r=tv"
        for transfer, zimg in (("smpte2084", "smpte2084"), ("arib-std-b67", "arib-std-b67")):
            with self.subTest(transfer=transfer):
                clip = self.path(f"hdr-{transfer}.mkv")
                ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=10", "-frames:v", "20", "-vf",
                       f"zscale=tin=709:t={zimg}:pin=709:p=2020:min=709:m=2020_ncl:npl=100,format=yuv444p10le",
                       "-c:v", "ffv1", "-color_primaries", "bt2020", "-color_trc", transfer, "-colorspace", "bt2020nc", clip)
                out = self.path(f"hdr-{transfer}-join.mkv")
                result = self.run_prendle("join", clip, self.grey, "-o", out, "--codec", "ffv1", "--force",
                                          "--duration", "0.5")
                # FFmpeg's pictures in the output's pixel format, as its chroma and depth change them too.
                encoded = probe(out, "pix_fmt")["pix_fmt"]
                expected = rgb_frames(clip, (W, H), "-vf", f"{recipe},format={encoded}")
                relabelled = rgb_frames(clip, (W, H), "-vf", f"setparams=color_trc=bt709:colorspace=bt709:color_primaries=bt709,format={encoded}")
                self.assertRegex(result.stderr, r"note: .* is HDR video \((PQ|HLG)\): tone-mapped to BT.709")
                self.assertEqual(probe(out, "color_transfer,color_primaries,color_space"),
                                 {"color_transfer": "bt709", "color_primaries": "bt709", "color_space": "bt709"})
                frames = rgb_frames(out)
                for index in (0, 9):  # copied from the clip, outside the transition
                    self.assertLess(mean_difference(frames[index], expected[index]), 2)
                    self.assertGreater(mean_difference(frames[index], relabelled[index]), 8)
                # The effect's frames take the same pictures: its first frame is A's as mapped.
                out = self.path(f"hdr-{transfer}-at0.png")
                self.run_prendle("render", clip, self.grey, "-o", out, "--at", "0", "--force", "--a-start", "0")
                self.assertLess(mean_difference(rgb_frames(out)[0], rgb_frames(clip, (W, H), "-vf", recipe)[0]), 2)

    def test_memory_running_out_while_compositing_or_tone_mapping(self):
        # As the main sweep does for ordinary clips: allocation N fails once, or from N on, in joins of
        # clips with alpha (ProRes 4444's planar YUV, QuickTime Animation's RGB) and of one with an HDR
        # (PQ) clip. Each run ends with exit 0 and the clean run's pictures, or with exit 1, a
        # "prendle:" line and nothing left behind. QuickTime files: Matroska's demuxer drops a packet
        # it cannot allocate without a word; a PNG sequence out: libvpx's VP9 encoder can spin for
        # good once memory has run out. The HDR join is swept with single failures only: libzimg,
        # behind zscale, aborts the process when memory stays gone, as glibc cannot then make room
        # for the thread's error message.
        alpha = self.path("sweep-alpha.mov")
        ffmpeg("-f", "lavfi", "-i", self.source, "-frames:v", "6", "-c:v", "prores_ks", "-profile:v", "4444",
               "-pix_fmt", "yuva444p10le", alpha)
        animation = self.path("sweep-animation.mov")
        ffmpeg("-f", "lavfi", "-i", self.source, "-frames:v", "6", "-c:v", "qtrle", "-pix_fmt", "argb", animation)
        hdr = self.path("sweep-hdr.mov")
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=10", "-frames:v", "6", "-vf",
               "zscale=tin=709:t=smpte2084:pin=709:p=2020:min=709:m=2020_ncl:npl=100,format=yuv422p10le", "-c:v",
               "prores_ks", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", hdr)
        folder = self.path("sweep")
        os.makedirs(folder)
        out = os.path.join(folder, "f%d.png")
        count = self.path("allocations")
        env = dict(os.environ, LD_PRELOAD=FAILING_ALLOC, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                   ":verify_asan_link_order=0:detect_leaks=0:allocator_may_return_null=1")
        decoded = lambda: subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-f", "framemd5", "-"], check=True,
                                         capture_output=True).stdout

        def empty():
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))

        sanitized = b"libasan" in subprocess.run(["ldd", PRENDLE], capture_output=True).stdout
        picks = 4 if sanitized else 12
        chooser = random.Random(19)
        outcomes = collections.Counter()
        for clips, modes in (((alpha, animation), ("once", "from")), ((alpha, hdr), ("once",))):
            args = [PRENDLE, "join", *clips, "-o", out, "--frames", "3", "-q", "--threads", "1"]
            clean = subprocess.run(args, env=dict(env, PRENDLE_ALLOC_COUNT=count), capture_output=True, text=True,
                                   timeout=300)
            self.assertEqual(clean.returncode, 0, clean.stderr)
            with open(count) as f:
                total = int(f.read())
            expected = decoded()
            empty()
            values = sorted({1 + i * total // picks for i in range(picks)} |
                            {chooser.randrange(1, total) for _ in range(picks // 3)})
            for mode in modes:
                for n in values:
                    with self.subTest(clips=os.path.basename(clips[1]), mode=mode, n=n):
                        result = subprocess.run(args, env=dict(env, PRENDLE_FAIL_ALLOC=f"{mode}:{n}"),
                                                capture_output=True, text=True, timeout=300)
                        outcomes[(os.path.basename(clips[1]), mode, result.returncode)] += 1
                        if result.returncode == 0:
                            self.assertEqual(decoded(), expected, result.stderr)
                        else:
                            self.assertEqual(result.returncode, 1, result.stderr)
                            self.assertRegex(result.stderr, r"(?m)^prendle: ")
                            self.assertEqual(os.listdir(folder), [])
                        empty()
        print(f"\nallocation failures: {dict(sorted(outcomes.items()))}", file=sys.stderr)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
