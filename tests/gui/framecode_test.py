"""The frame code the latency benchmark reads: every frame of a coded clip reads back as its own
number after what the link does to it (H.264 at a low rate and a smaller size, OBS's scaling to
a 320x180 screenshot), and a picture without a readable row reads as nothing, never as a number."""

import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "two-obs"))

from duetgui import framecode  # noqa: E402

FAILURES = []


def expect(condition, text):
    print(("ok: " if condition else "FAILED: ") + text, flush=True)
    if not condition:
        FAILURES.append(text)


def frames_of(clip, size, folder):
    """Every frame of the clip at `size`, as images in order."""
    pattern = os.path.join(folder, "frame-%04d.png")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-vf", f"scale={size[0]}:{size[1]}", pattern],
                   check=True)
    names = sorted(name for name in os.listdir(folder) if name.startswith("frame-"))
    return [Image.open(os.path.join(folder, name)) for name in names]


def main():
    with tempfile.TemporaryDirectory() as folder:
        clip = os.path.join(folder, "clip.mp4")
        framecode.make_coded_clip(clip, "colorchart=rate=30", 1000, "PC B")
        # What the link sends at its smallest: 640x360 at a low bit rate.
        sent = os.path.join(folder, "sent.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-vf", "scale=640:360", "-c:v", "libx264",
                        "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "600k", "-an", sent], check=True)
        pictures = frames_of(sent, (320, 180), folder)
        expect(len(pictures) == framecode.CLIP_FRAMES,
               f"the clip has {framecode.CLIP_FRAMES} frames ({len(pictures)})")
        wrong = [(index, framecode.read_frame(picture)) for index, picture in enumerate(pictures)
                 if framecode.read_frame(picture) != index]
        expect(not wrong, f"every frame reads as its number after H.264 at 640x360 and scaling (wrong: {wrong[:5]})")

        blank = Image.new("RGB", (320, 180), (128, 128, 128))
        expect(framecode.read_frame(blank) is None, "a picture without a row reads as nothing")
        # Frame 5 with its lowest bit put out: the parity block no longer matches.
        flipped = pictures[5].convert("RGB")
        scale = 320 / framecode.CLIP_SIZE[0]
        x0 = (framecode.ROW_X + framecode.DATA_BITS * framecode.BLOCK) * scale
        y0 = framecode.ROW_Y * scale
        ImageDraw.Draw(flipped).rectangle([x0, y0, x0 + framecode.BLOCK * scale - 1,
                                           y0 + framecode.BLOCK * scale - 1], fill=(0, 0, 0))
        expect(framecode.read_frame(flipped) is None, "a row with one block flipped reads as nothing")

    expect(framecode.frames_between(framecode.CLIP_FRAMES - 2, 1) == 3, "a delay across the clip's loop counts on")
    expect(framecode.frames_between(7, 7) == 0, "the same frame is no delay")
    expect(framecode.frames_between(9, 7) == -2, "a picture newer than the one it is compared with reads negative")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
