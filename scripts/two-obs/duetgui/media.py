"""The looping clips each PC plays and the checks that tell the two PCs' pictures and tones apart."""

import subprocess

import numpy
from PIL import Image

REFERENCE_SIZE = (320, 180)


def make_clip(path, pattern, frequency, label, seconds=4):
    """A 1280x720 30 fps H.264 + AAC clip: a still test pattern (an FFmpeg source, e.g.
    "smptehdbars=rate=30") with the PC's name and a frame
    counter (so a frozen picture can be told from a live one), and a steady sine tone."""
    video = (f"{pattern},scale=1280:720,setsar=1,"
             f"drawtext=text='{label}  %{{n}}':fontsize=48:fontcolor=white:box=1:boxcolor=black@0.6:"
             "x=40:y=h-100")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i",
                    f"sine=frequency={frequency}:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-b:a", "128k",
                    "-shortest", path], check=True)


def reference_picture(clip, path):
    """The clip's first frame at the size screenshots are compared at."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-frames:v", "1", "-vf",
                    f"scale={REFERENCE_SIZE[0]}:{REFERENCE_SIZE[1]}", path], check=True)
    return Image.open(path).convert("RGB")


def picture_distance(image, reference):
    """Mean absolute difference per colour channel, 0 (same) to 255."""
    a = numpy.asarray(image.convert("RGB").resize(REFERENCE_SIZE), dtype=numpy.int16)
    b = numpy.asarray(reference.convert("RGB").resize(REFERENCE_SIZE), dtype=numpy.int16)
    return float(numpy.abs(a - b).mean())


def shows(image, wanted, other, limit=30.0):
    """True when the picture is the wanted pattern, plainly closer to it than to the other one."""
    near, far = picture_distance(image, wanted), picture_distance(image, other)
    return near < limit and near * 2 < far, near, far


# Where the frame counter is drawn (see make_clip), at REFERENCE_SIZE.
COUNTER_BOX = (10, 153, 90, 173)


def counter_moved(earlier, later):
    """True when the frame counter differs between two pictures of one source: the picture is
    live, not a last frame left standing."""
    a = numpy.asarray(earlier.convert("L").resize(REFERENCE_SIZE).crop(COUNTER_BOX), dtype=numpy.int16)
    b = numpy.asarray(later.convert("L").resize(REFERENCE_SIZE).crop(COUNTER_BOX), dtype=numpy.int16)
    return float(numpy.abs(a - b).mean()) > 2.0


def dominant_frequency(samples, rate=48000):
    """Frequency in Hz of the strongest tone in signed 16-bit mono samples, and its RMS level."""
    data = numpy.frombuffer(samples[: len(samples) // 2 * 2], dtype="<i2").astype(numpy.float64)
    if data.size < rate // 10:
        return 0.0, 0.0
    rms = float(numpy.sqrt(numpy.mean(data * data)))
    spectrum = numpy.abs(numpy.fft.rfft(data * numpy.hanning(data.size)))
    spectrum[:10] = 0  # below a few Hz: offset, not a tone
    peak = int(numpy.argmax(spectrum))
    return peak * rate / data.size, rms
