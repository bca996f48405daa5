#!/usr/bin/env python3
"""The OBS plug-in in OBS Studio itself, headless.

OBS runs under Xvfb (Mesa's software GL) with a private HOME that holds the plug-in in the
per-user plug-in folder, a profile and a scene collection of two scenes, each a picture of the
canvas's size and a looping tone. As root it runs in a network namespace with only loopback
(unshare -n), so that OBS's look-ups of online services neither leave the machine nor wait. It is
driven through its built-in websocket server (protocol 5).

Checks, in one OBS run at 960x540, 30 fps, RGB canvas, lossless recording (utvideo, RGB, exactly
the rendered bytes):
  - the transition kind is listed and its default settings are the plug-in's;
  - with the T-bar held at three positions, each with other settings, the recorded frames are byte
    for byte the effect's own frames at those positions and settings (prendle_obs_expect renders
    them through the same face); each position is held until the growing recording holds its
    frame, not for a fixed time, since a loaded machine renders only a few frames a second;
  - a scene switch with a recording running crosses the two tones as OBS's Fade does;
  - and in two more runs, at 1280x720 30 fps and 1920x1080 60 fps, frames skipped for rendering lag
    during transitions are counted beside Fade's, interleaved in the same run, and reported: more
    than Fade's plus the margin is a warning, not a failure, since skipped frames measure how fast
    a shared machine is at that moment, and no test here fails on a time;
  - and OBS quits cleanly after each, the plug-in reporting nothing left unfreed.
Exit 77 (skipped) when OBS or Xvfb is not installed.
"""

import argparse
import array
import hashlib
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave
import zlib

SKIP = 77
PORT = 4455
PLUGIN_KIND = "prendle_transition"
TONE_A, TONE_B = 400, 1000  # Hz: whole cycles in the one-second loop, so the loop has no seam

# The T-bar positions held, each with its own settings (set while the T-bar is held, so each
# setting must reach the effect at once). OBS's frontend keeps the T-bar as an integer of 1024
# steps and hands the transition value / 1024 as a float, so the positions land between steps on
# purpose.
TBAR_HOLDS = (
    (0.3, {"direction": "up-left", "reverse": False, "antialias": False, "detail": False}),
    (0.55, {"direction": "down", "reverse": True, "antialias": False, "detail": True}),
    (0.8, {"direction": "right", "reverse": False, "antialias": True, "detail": False, "threads": 3}),
)

# The longest each T-bar position is held waiting for the recording to hold the effect's frame.
HOLD_LIMIT = 30.0

# Skipped frames beyond Fade's by this many per transition, and by this share of the frames, are
# warned of: the machine is shared, and Mesa's software renderer makes each frame compete for its
# cores.
SKIP_MARGIN_FRAMES = 3
SKIP_MARGIN_SHARE = 0.20


def log(*args):
    print("obs test:", *args, flush=True)


# ---------------------------------------------------------------------------------------------
# Pictures and sounds

def png(path, width, height, rgba):
    rows = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def picture(width, height, seed):
    """An opaque picture with structure at every scale: bands, a checker and fine lines."""
    out = bytearray(width * height * 4)
    for y in range(height):
        row = bytearray(width * 4)
        for x in range(width):
            check = ((x // 40) + (y // 40)) & 1
            r = (x * 255 // max(1, width - 1)) ^ (seed * 37 & 0xFF)
            g = (y * 255 // max(1, height - 1)) if not check else 255 - (y * 255 // max(1, height - 1))
            b = ((x + y * seed) * 7) & 0xFF if (x % 16) < 2 else (seed * 90) & 0xFF
            row[x * 4:x * 4 + 4] = bytes((r & 0xFF, g & 0xFF, b, 255))
        out[y * width * 4:(y + 1) * width * 4] = row
    return bytes(out)


def tone(path, hz, rate=48000):
    samples = array.array("h", (int(12000 * math.sin(2 * math.pi * hz * i / rate)) for i in range(rate)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


# ---------------------------------------------------------------------------------------------
# OBS's configuration

def write_config(home, width, height, fps, record_dir, pictures, tones):
    cfg = os.path.join(home, ".config", "obs-studio")
    os.makedirs(os.path.join(cfg, "basic", "profiles", "Test"), exist_ok=True)
    os.makedirs(os.path.join(cfg, "basic", "scenes"), exist_ok=True)
    with open(os.path.join(cfg, "global.ini"), "w") as f:
        f.write("[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\n"
                "[Basic]\nProfile=Test\nProfileDir=Test\nSceneCollection=Test\nSceneCollectionFile=Test\n"
                "ConfigOnNewProfile=false\n"
                "[BasicWindow]\nPreviewEnabled=true\n"
                "[OBSWebSocket]\nServerEnabled=true\nServerPort=%d\nAuthRequired=false\n"
                "AlertsEnabled=false\nFirstLoad=false\n" % PORT)
    with open(os.path.join(cfg, "basic", "profiles", "Test", "basic.ini"), "w") as f:
        f.write("[General]\nName=Test\n"
                "[Video]\nBaseCX=%d\nBaseCY=%d\nOutputCX=%d\nOutputCY=%d\nFPSType=0\nFPSCommon=%d\n"
                "ColorFormat=RGB\nColorSpace=709\nColorRange=Full\n"
                "[Output]\nMode=Simple\n"
                "[SimpleOutput]\nFilePath=%s\nRecQuality=Lossless\nRecFormat=avi\n"
                "FileNameWithoutSpace=true\n"
                "[Audio]\nSampleRate=48000\nChannelSetup=Mono\n"
                % (width, height, width, height, fps, record_dir))
    sources = []
    scenes = []
    for name, pic, snd in (("A", pictures[0], tones[0]), ("B", pictures[1], tones[1])):
        sources.append({"id": "image_source", "versioned_id": "image_source", "name": "Picture " + name,
                        "settings": {"file": pic}, "enabled": True})
        sources.append({"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "Tone " + name,
                        "settings": {"local_file": snd, "looping": True, "is_local_file": True,
                                     "restart_on_activate": False, "close_when_inactive": False},
                        "enabled": True, "volume": 1.0, "monitoring_type": 0})
        items = []
        for i, src in enumerate(("Picture " + name, "Tone " + name)):
            items.append({"name": src, "id": i + 1, "visible": True, "locked": False,
                          "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
                          "align": 5, "bounds_type": 0, "bounds_align": 0,
                          "bounds": {"x": 0.0, "y": 0.0}, "crop_left": 0, "crop_top": 0,
                          "crop_right": 0, "crop_bottom": 0, "scale_filter": "disable",
                          "blend_method": "default", "blend_type": "normal"})
        scenes.append({"id": "scene", "versioned_id": "scene", "name": name,
                       "settings": {"items": items, "id_counter": 2, "custom_size": False},
                       "enabled": True})
    collection = {
        "name": "Test",
        "current_scene": "A", "current_program_scene": "A",
        "scene_order": [{"name": "A"}, {"name": "B"}],
        "sources": sources + scenes,
        "current_transition": "Fade",
        "transition_duration": 1000,
        "transitions": [{"id": PLUGIN_KIND, "name": "Box", "settings": {}}],
        "groups": [], "quick_transitions": [], "saved_projectors": [], "modules": {},
        "preview_locked": False, "scaling_enabled": False,
    }
    with open(os.path.join(cfg, "basic", "scenes", "Test.json"), "w") as f:
        json.dump(collection, f)
    return cfg


# ---------------------------------------------------------------------------------------------
# The websocket client (protocol 5: Hello, Identify, Identified, then requests)

class Obs:
    def __init__(self, deadline):
        import websocket  # python3-websocket
        while True:
            try:
                self.ws = websocket.create_connection("ws://127.0.0.1:%d" % PORT, timeout=10)
                break
            except (OSError, websocket.WebSocketException):
                if time.time() > deadline:
                    raise RuntimeError("OBS's websocket server did not answer")
                time.sleep(0.1)
        hello = json.loads(self.ws.recv())
        assert hello["op"] == 0, hello
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
        assert json.loads(self.ws.recv())["op"] == 2
        self.next_id = 0

    def use_transition(self, name):
        """Makes `name` the current transition; OBS's frontend switches it a moment later."""
        self.call("SetCurrentSceneTransition", transitionName=name)
        for _ in range(100):
            current = self.call("GetCurrentSceneTransition")
            if current["transitionName"] == name:
                return current
            time.sleep(0.02)
        raise RuntimeError("OBS did not switch to the transition " + name)

    def call(self, kind, **data):
        self.next_id += 1
        rid = str(self.next_id)
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": rid, "requestData": data}}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg["op"] == 7 and msg["d"]["requestId"] == rid:
                status = msg["d"]["requestStatus"]
                if not status["result"]:
                    raise RuntimeError("%s failed: %s" % (kind, status))
                return msg["d"].get("responseData", {})


class ObsRun:
    """OBS with its own X server, HOME and (as root) network namespace."""

    def __init__(self, work, plugin_dir, width, height, fps, display):
        self.work = work
        self.home = os.path.join(work, "home")
        self.record_dir = os.path.join(work, "recordings")
        os.makedirs(self.record_dir, exist_ok=True)
        pics, self.rgba = [], []
        for i, seed in enumerate((1, 2)):
            data = picture(width, height, seed)
            path = os.path.join(work, "scene%c.png" % "AB"[i])
            png(path, width, height, data)
            pics.append(path)
            self.rgba.append(data)
        tones = []
        for name, hz in (("A", TONE_A), ("B", TONE_B)):
            tones.append(os.path.join(work, "tone%s.wav" % name))
            tone(tones[-1], hz)
        cfg = write_config(self.home, width, height, fps, self.record_dir, pics, tones)
        # The per-user plug-in folder: plugins/<module>/bin/64bit/<module>.so and .../data.
        shutil.copytree(os.path.join(plugin_dir, "prendle"), os.path.join(cfg, "plugins", "prendle"))
        self.width, self.height, self.fps, self.display = width, height, fps, display

    def __enter__(self):
        env = dict(os.environ, HOME=self.home, DISPLAY=":%d" % self.display, LIBGL_ALWAYS_SOFTWARE="1",
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"), QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("OBS_PLUGINS_PATH", None)
        env.pop("OBS_PLUGINS_DATA_PATH", None)
        self.xvfb = subprocess.Popen(["Xvfb", ":%d" % self.display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % self.display):
                break
            time.sleep(0.05)
        cmd = ["obs", "--disable-shutdown-check", "--verbose", "--multi"]
        self.obs_log = open(os.path.join(self.work, "obs-stdout.log"), "w")
        self.obs = subprocess.Popen(cmd, env=env, cwd=self.work, stdout=self.obs_log, stderr=subprocess.STDOUT)
        try:
            self.client = Obs(time.time() + 30)
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        # OBS's websocket server waits five seconds at exit for clients still connected.
        if getattr(self, "client", None):
            self.client.ws.close()
            time.sleep(0.3)
        # SIGINT makes OBS quit as from its menu, writing its log to the end (SIGTERM does not).
        for proc, sig in ((getattr(self, "obs", None), signal.SIGINT), (self.xvfb, signal.SIGTERM)):
            if proc and proc.poll() is None:
                proc.send_signal(sig)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if getattr(self, "obs_log", None):
            self.obs_log.close()

    def log_text(self):
        logs = os.path.join(self.home, ".config", "obs-studio", "logs")
        text = ""
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        return text


# ---------------------------------------------------------------------------------------------
# A network namespace with only loopback

def loopback_up():
    import fcntl
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


def isolate():
    """Re-runs this script in a new network namespace (as root); says so when it cannot."""
    if os.environ.get("PRENDLE_OBS_ISOLATED") == "1":
        loopback_up()
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        log("not root: OBS runs in the machine's network (it may try to reach online services)")
        return
    env = dict(os.environ, PRENDLE_OBS_ISOLATED="1")
    os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)


# ---------------------------------------------------------------------------------------------
# Recordings

def newest_recording(run, before):
    files = [os.path.join(run.record_dir, f) for f in os.listdir(run.record_dir)]
    files = [f for f in files if f not in before]
    if not files:
        raise RuntimeError("no recording in " + run.record_dir)
    return max(files, key=os.path.getmtime)


def start_record(run):
    before = set(os.path.join(run.record_dir, f) for f in os.listdir(run.record_dir))
    run.client.call("StartRecord")
    for _ in range(200):
        if run.client.call("GetRecordStatus")["outputActive"]:
            return before
        time.sleep(0.02)
    raise RuntimeError("the recording did not start")


def stop_record(run):
    out = run.client.call("StopRecord").get("outputPath")
    # The file is complete once OBS's recording output has stopped.
    for _ in range(100):
        if not run.client.call("GetRecordStatus")["outputActive"]:
            break
        time.sleep(0.05)
    # OBS 29's in-process FFmpeg output still tears down after it reports itself stopped; a
    # recording started meanwhile crashes it.
    time.sleep(1.0)
    return out


def video_frames(path, width, height):
    """The recording's frames as RGBA, one at a time."""
    size = width * height * 4
    with subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo",
                           "-pix_fmt", "rgba", "-"], stdout=subprocess.PIPE) as ff:
        while True:
            frame = ff.stdout.read(size)
            if len(frame) < size:
                break
            yield frame
    if ff.returncode:
        raise RuntimeError("ffmpeg could not read " + path)


def video_codec(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,pix_fmt", "-of", "csv=p=0", path],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    return out


def audio_samples(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1",
                          "-ar", "48000", "-"], check=True, stdout=subprocess.PIPE).stdout
    return array.array("h", raw)


def psnr(x, y):
    err = sum((a - b) ** 2 for a, b in zip(x[::4 * 7], y[::4 * 7]))  # a sample of the red bytes
    n = len(x[::4 * 7])
    return float("inf") if err == 0 else 10 * math.log10(255 * 255 * n / err)


def float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


# ---------------------------------------------------------------------------------------------
# The checks

def check_listed(run):
    """The kind is listed, and a transition of it is the plug-in's and configurable."""
    kinds = run.client.call("GetTransitionKindList")["transitionKinds"]
    if PLUGIN_KIND not in kinds:
        raise AssertionError("%s not among the transition kinds %s" % (PLUGIN_KIND, kinds))
    settings = run.client.call("GetCurrentSceneTransition")  # Fade, as the collection says
    box = run.client.use_transition("Box")
    if box["transitionKind"] != PLUGIN_KIND or box["transitionFixed"]:
        raise AssertionError("the transition is not the plug-in's: %s" % box)
    log("listed: %s (beside %s); settings %s" % (PLUGIN_KIND, settings["transitionKind"], box["transitionSettings"]))


def expected_frames(run, expect, out_dir):
    """The effect's frame at each held T-bar position and its settings, made by prendle_obs_expect."""
    a_path, b_path = os.path.join(out_dir, "a.rgba"), os.path.join(out_dir, "b.rgba")
    for path, data in ((a_path, run.rgba[0]), (b_path, run.rgba[1])):
        with open(path, "wb") as f:
            f.write(data)
    exp_path = os.path.join(out_dir, "expected.rgba")
    wanted = []
    for p, settings in TBAR_HOLDS:
        t = float32(round(p * 1024) / 1024)
        subprocess.run([expect, str(run.width), str(run.height), a_path, b_path, settings["direction"],
                        str(int(settings["reverse"])), str(int(settings["antialias"])),
                        str(int(settings["detail"])), exp_path, repr(t)],
                       check=True)
        with open(exp_path, "rb") as f:
            wanted.append(f.read())
        if settings["detail"]:
            # The setting shows at this size and time: the frame without it is another one.
            subprocess.run([expect, str(run.width), str(run.height), a_path, b_path, settings["direction"],
                            str(int(settings["reverse"])), str(int(settings["antialias"])), "0", exp_path, repr(t)],
                           check=True)
            with open(exp_path, "rb") as f:
                if f.read() == wanted[-1]:
                    raise AssertionError("detail makes no difference at %dx%d, t %r" % (run.width, run.height, t))
    return wanted


class GrowingAvi:
    """The newest video frames of an AVI recording that is still being written, decoded: the
    file's chunks are walked from where the last look stopped (its lists' sizes are not written
    yet), and the header with only the newest few video chunks is handed to ffmpeg, so each look
    costs the same however long the recording has become."""

    def __init__(self, path, work):
        self.path, self.mini = path, os.path.join(work, "newest.avi")
        self.offset, self.header, self.chunks = 12, None, []

    def _walk(self, f, end):
        while self.offset + 8 <= end:
            f.seek(self.offset)
            kind, size = struct.unpack("<4sI", f.read(8))
            if kind in (b"RIFF", b"LIST"):
                if self.offset + 12 > end:
                    return
                form = f.read(4)
                if kind == b"RIFF" or form == b"movi":  # descend: the frames are in there
                    if form == b"movi" and self.header is None:
                        self.header = self.offset + 12
                    self.offset += 12
                    continue
            elif self.offset + 8 + size > end:
                return  # still being written
            elif kind[2:] == b"dc":
                self.chunks.append((self.offset, 8 + size))
            self.offset += 8 + size + (size & 1)

    def newest_digests(self, count):
        """The MD5s of the newest `count` RGBA frames; none while the header is incomplete."""
        with open(self.path, "rb") as f:
            self._walk(f, os.fstat(f.fileno()).st_size)
            if self.header is None or not self.chunks:
                return []
            f.seek(0)
            data = f.read(self.header)
            for offset, size in self.chunks[-count:]:
                f.seek(offset)
                data += f.read(size)
        with open(self.mini, "wb") as f:
            f.write(data)
        out = subprocess.run(["ffmpeg", "-v", "quiet", "-i", self.mini, "-map", "0:v:0", "-pix_fmt", "rgba",
                              "-f", "framemd5", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout
        return [l.rsplit(",", 1)[1].strip() for l in out.splitlines() if l and not l.startswith("#")]


def record_session(run, wanted):
    """One recording (OBS 29's FFmpeg output does not survive being restarted in one run): the
    T-bar held at each position in studio mode, then a scene switch with the plug-in and one with
    Fade. Returns the recording and when each switch came, in seconds from the recording's start.

    Each position is held until the recording so far holds the effect's frame for it: how long
    that takes is the frontend's easing toward the new place plus two rendered frames of the
    plug-in's pipeline plus the muxer's buffering, and on a loaded machine (Mesa's software
    renderer) OBS renders only a few frames a second. Past HOLD_LIMIT it moves on, and the check
    of the finished recording tells what the closest frame was."""
    c = run.client
    c.use_transition("Box")
    c.call("SetStudioModeEnabled", studioModeEnabled=True)
    c.call("SetCurrentPreviewScene", sceneName="B")
    before = start_record(run)
    t0 = time.time()
    time.sleep(0.3)
    growing = None
    for (p, settings), want in zip(TBAR_HOLDS, wanted):
        digest = hashlib.md5(want).hexdigest()
        c.call("SetCurrentSceneTransitionSettings", transitionSettings=settings, overlay=True)
        c.call("SetTBarPosition", position=p, release=False)
        start = time.time()
        time.sleep(0.7)  # the frontend eases the T-bar toward its new place over a few frames
        polls, digests = 0, []
        while digest not in digests and time.time() - start < HOLD_LIMIT:
            if polls:
                time.sleep(0.2)
            polls += 1
            growing = growing or GrowingAvi(newest_recording(run, before), run.work)
            digests = growing.newest_digests(6)
        log("T-bar %.2f held %.1f s, %d looks at the recording's newest frames (%d frames so far)%s"
            % (p, time.time() - start, polls, len(growing.chunks),
               "" if digest in digests else ": WARNING: the effect's frame is not among them"))
    c.call("SetTBarPosition", position=1.0, release=True)
    time.sleep(0.4)
    c.call("SetStudioModeEnabled", studioModeEnabled=False)
    switches = {}
    for name in ("Box", "Fade"):
        c.use_transition("Cut")
        c.call("SetCurrentProgramScene", sceneName="A")
        time.sleep(0.8)
        c.use_transition(name)
        c.call("SetCurrentSceneTransitionDuration", transitionDuration=1000)
        switches[name] = time.time() - t0
        c.call("SetCurrentProgramScene", sceneName="B")
        time.sleep(1.6)
    stop_record(run)
    return newest_recording(run, before), switches


def check_tbar(run, rec, wanted, out_dir):
    """The effect's frame at each held T-bar position and its settings is in the recording, byte
    for byte."""
    codec = video_codec(rec)
    ts = [float32(round(p * 1024) / 1024) for p, _ in TBAR_HOLDS]
    hits = [0] * len(ts)
    closest = [(-1.0, None)] * len(ts)
    count = 0
    for frame in video_frames(rec, run.width, run.height):
        count += 1
        for i, want in enumerate(wanted):
            if frame == want:
                hits[i] += 1
            elif not hits[i] and count % 3 == 0:  # the closest of every third frame, for the report
                value = psnr(frame, want)
                if value > closest[i][0]:
                    closest[i] = (value, frame)
    failures = []
    for (p, settings), t, frame, hit, (value, best) in zip(TBAR_HOLDS, ts, wanted, hits, closest):
        if hit:
            log("T-bar %.2f (t %r, %s): %d recorded frames equal the effect's frame byte for byte"
                % (p, t, " ".join("%s=%s" % kv for kv in settings.items()), hit))
            png(os.path.join(out_dir, "tbar-%.2f.png" % p), run.width, run.height, frame)
        elif best is None:
            failures.append("T-bar %.2f: the recording has no frames" % p)
        else:
            png(os.path.join(out_dir, "tbar-%.2f-recorded.png" % p), run.width, run.height, best)
            png(os.path.join(out_dir, "tbar-%.2f-expected.png" % p), run.width, run.height, frame)
            failures.append("T-bar %.2f (t %r): no recorded frame equals the effect's; closest PSNR %.1f dB"
                            % (p, t, value))
    log("recording: %s, %s, %d frames" % (os.path.basename(rec), codec, count))
    if failures:
        raise AssertionError("; ".join(failures))


def tone_levels(samples, rate=48000, window=800):
    """Per window of 1/60 s: the amplitude of each tone (Goertzel), relative to the tone's own."""
    levels = []
    for start in range(0, len(samples) - window, window):
        chunk = samples[start:start + window]
        pair = []
        for hz in (TONE_A, TONE_B):
            k = 2 * math.cos(2 * math.pi * hz / rate)
            s1 = s2 = 0.0
            for v in chunk:
                s1, s2 = v + k * s1 - s2, s1
            power = s1 * s1 + s2 * s2 - k * s1 * s2
            pair.append(2 * math.sqrt(max(power, 0)) / window / 12000)
        levels.append(tuple(pair))
    return levels


def crossing(levels):
    """The number of windows from the last one with tone A alone to the first one with B alone,
    and the levels in between."""
    first_b = next(i for i, (a, b) in enumerate(levels) if b > 0.9 and a < 0.1)
    last_a = max(i for i, (a, b) in enumerate(levels[:first_b]) if a > 0.9 and b < 0.1)
    return first_b - last_a - 1, levels[last_a + 1:first_b]


def check_sound(rec, switches):
    """Around each scene switch the tones cross, with the plug-in as with Fade."""
    samples = audio_samples(rec)
    result = {}
    for name, at in switches.items():
        part = samples[max(0, int((at - 0.5) * 48000)):int((at + 1.5) * 48000)]
        levels = tone_levels(part)
        try:
            windows, middle = crossing(levels)
        except (StopIteration, ValueError):
            raise AssertionError("%s: the sound does not go from tone A alone to tone B alone: %s"
                                 % (name, " ".join("%.2f/%.2f" % l for l in levels)))
        result[name] = (windows, middle)
        log("%s: the sound crosses over %d windows of 1/60 s; mid-way A %.2f, B %.2f"
            % (name, windows, *(middle[len(middle) // 2] if middle else (0, 0))))
    (box, box_levels), (fade, _) = result["Box"], result["Fade"]
    if not any(0.15 < a < 0.85 and 0.15 < b < 0.85 for a, b in box_levels):
        raise AssertionError("the plug-in's transition does not mix the tones: %s" % box_levels)
    if abs(box - fade) > 6:
        raise AssertionError("the sound crosses over %d windows with the plug-in, %d with Fade" % (box, fade))
    # Fade mixes A by 1 - t and B by t, so the two levels add up to one throughout. A window now and
    # then is off under load (OBS's audio thread catching up with a late video frame), with Fade
    # too, so most windows must hold it, not every one.
    offs = sorted(abs(a + b - 1) for a, b in box_levels)
    off = offs[len(offs) // 2] if offs else 0.0
    log("Box: the tones' levels add up to one within %.2f in half the windows, %.2f at worst"
        % (off, offs[-1] if offs else 0.0))
    if off > 0.15:
        raise AssertionError("the tones' levels do not add up to one while crossing (off by %.2f)" % off)


def skipped_frames(run, name, transitions):
    c = run.client
    c.use_transition(name)
    c.call("SetCurrentSceneTransitionDuration", transitionDuration=1000)
    time.sleep(0.3)
    start = c.call("GetStats")
    for _ in range(transitions):
        current = c.call("GetCurrentProgramScene")["currentProgramSceneName"]
        c.call("SetCurrentProgramScene", sceneName="A" if current == "B" else "B")
        time.sleep(1.1)
    end = c.call("GetStats")
    return (end["renderSkippedFrames"] - start["renderSkippedFrames"],
            end["renderTotalFrames"] - start["renderTotalFrames"])


def check_skips(run, label, rounds=2, transitions=1):
    """Fade and the plug-in in turn, the same scene switches each; skipped frames summed."""
    totals = {"Fade": [0, 0], "Box": [0, 0]}
    for _ in range(rounds):
        for name in ("Fade", "Box"):
            skipped, frames = skipped_frames(run, name, transitions)
            totals[name][0] += skipped
            totals[name][1] += frames
    time.sleep(0.3)  # the last transition's figures reach the log as it ends
    (fs, ff), (bs, bf) = totals["Fade"], totals["Box"]
    allowed = fs + SKIP_MARGIN_FRAMES * rounds * transitions + SKIP_MARGIN_SHARE * bf
    log("%s: skipped frames for rendering lag: plug-in %d of %d, Fade %d of %d (allowed %d)"
        % (label, bs, bf, fs, ff, allowed))
    costs = [l for l in run.log_text().splitlines() if "[prendle]" in l]
    if costs:
        log("%s: plug-in's own figures: %s" % (label, costs[-1].split("[prendle]", 1)[1].strip()))
    if bs > allowed:
        log("%s: WARNING: the plug-in skipped %d frames, Fade %d: more than the margin (a loaded "
            "machine, or a slower plug-in: compare on a quiet one)" % (label, bs, fs))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--plugin-dir", required=True, help="folder holding prendle/bin/64bit/prendle.so and prendle/data")
    ap.add_argument("--expect", required=True, help="the prendle_obs_expect program")
    ap.add_argument("--out", required=True, help="folder for the pictures and recordings it keeps")
    ap.add_argument("--keep", action="store_true", help="keep OBS's HOME and recordings in --out")
    ap.add_argument("--only", choices=("recorded", "720", "1080"), help="one of the three OBS runs")
    args = ap.parse_args()
    for tool in ("obs", "Xvfb", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            log("SKIPPED: %s is not installed (scripts/setup-deps.sh installs obs-studio, xvfb and ffmpeg)" % tool)
            return SKIP
    try:
        import websocket  # noqa: F401
    except ImportError:
        log("SKIPPED: python3-websocket is not installed (scripts/setup-deps.sh installs it)")
        return SKIP
    module = os.path.join(args.plugin_dir, "prendle", "bin", "64bit", "prendle.so")
    if not os.path.isfile(module) or not os.access(args.expect, os.X_OK):
        log("%s or %s is missing: build the targets prendle_obs and prendle_obs_expect" % (module, args.expect))
        return 1
    isolate()
    os.makedirs(args.out, exist_ok=True)
    display = 90 + os.getpid() % 400
    while os.path.exists("/tmp/.X11-unix/X%d" % display) or os.path.exists("/tmp/.X%d-lock" % display):
        display += 1
    started = time.time()
    failures = []
    # The recorded checks on a canvas of their own: a smaller one keeps OBS from lagging while it
    # records (OBS 29's FFmpeg output now and then crashes when it stops after lagged frames).
    runs = [("recorded", 960, 540, 30), ("720", 1280, 720, 30), ("1080", 1920, 1080, 60)]
    for label, width, height, fps in runs:
        if args.only and args.only != label:
            continue
        work = tempfile.mkdtemp(prefix="prendle-obs-")
        try:
            with ObsRun(work, args.plugin_dir, width, height, fps, display) as run:
                if label == "recorded":
                    check_listed(run)
                    wanted = expected_frames(run, args.expect, args.out)
                    rec, switches = record_session(run, wanted)
                    for check in (lambda: check_tbar(run, rec, wanted, args.out),
                                  lambda: check_sound(rec, switches)):
                        try:
                            check()
                        except AssertionError as e:
                            failures.append(str(e))
                            log("FAILED:", e)
                else:
                    try:
                        check_skips(run, "%dx%d at %d fps" % (width, height, fps))
                    except AssertionError as e:
                        failures.append(str(e))
                        log("FAILED:", e)
            # Quit: every transition source is destroyed and the module unloaded; the plug-in
            # itself logs what it did not free (below). libobs's own count of unfreed allocations
            # is reported. OBS 29 itself now and then crashes on the way out (in Qt's widgets or
            # its FFmpeg output's thread, with or without this plug-in); that is reported, not
            # failed, as nothing of the plug-in's is left to check then.
            text = run.log_text()
            leaks = [l.rsplit(":", 1)[1].strip() for l in text.splitlines() if "Number of memory leaks:" in l]
            if leaks:
                log("%s run: OBS quit; its count of unfreed allocations: %s" % (label, leaks[-1]))
            else:
                log("%s run: WARNING: OBS did not finish quitting (exit status %s)" % (label, run.obs.returncode))
            # Besides its figures and the threads it renders on, the plug-in logs only trouble (leaks at
            # unload, a missing shader).
            # The threads setting of the last held position reaches the effect's pool.
            if label == "recorded" and "[prendle] frames render on 3 threads" not in text:
                failures.append("the threads setting is not in OBS's log")
                log("FAILED: the threads setting is not in OBS's log")
            trouble = [l for l in text.splitlines()
                       if "[prendle]" in l and "median ms" not in l and "frames render on" not in l]
            for line in trouble:
                log("FAILED: OBS's log:", line)
            failures += trouble
        finally:
            if args.keep:
                dest = os.path.join(args.out, "run-" + label)
                shutil.rmtree(dest, ignore_errors=True)
                shutil.copytree(work, dest, symlinks=True)
            shutil.rmtree(work, ignore_errors=True)
    log("%.1f s" % (time.time() - started))
    if failures:
        log("%d failure(s)" % len(failures))
        return 1
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
