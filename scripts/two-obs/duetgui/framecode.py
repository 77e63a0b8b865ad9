"""Clips that carry their frame number as a row of black and white blocks, and the reader that
takes the number back out of a screenshot, so two pictures can be compared frame for frame.

The row, at the clip's 1280x720: a white block, DATA_BITS blocks (white for a set bit, most
significant first), an even-parity block and a black block, each 64 px square on a black band.
The two end blocks give the reader its black and white levels, so a dimmed or washed-out picture
still reads; the parity block turns most misreads into "unreadable" instead of a wrong number.
Blocks that size come through H.264 at 640x360 and a screenshot at 320x180 as plain squares."""

import subprocess

import numpy

from .media import make_clip

CLIP_SIZE = (1280, 720)
FPS = 30
DATA_BITS = 10
BLOCK = 64
ROW_X, ROW_Y = 64, 32
# The clip loops, so a number is only known modulo the clip's length: twenty seconds tell delays
# apart up to ten seconds either way, which a starved OBS has been seen to reach.
CLIP_FRAMES = 600


def block_count():
    return DATA_BITS + 3  # white marker, the data bits, parity, black marker


def bit_expressions():
    """ffmpeg timeline expressions, one per data bit (most significant first), true on the frames
    whose number has that bit set; then the parity bit's."""
    bits = [f"mod(floor(n/{1 << bit}),2)" for bit in reversed(range(DATA_BITS))]
    return bits + [f"mod({'+'.join(bits)},2)"]


def code_filter():
    """The filter chain that draws the row onto a 1280x720 picture."""
    margin = BLOCK // 4
    width = block_count() * BLOCK
    parts = [f"drawbox=x={ROW_X - margin}:y={ROW_Y - margin}:w={width + 2 * margin}:h={BLOCK + 2 * margin}:"
             "color=black:t=fill",
             f"drawbox=x={ROW_X}:y={ROW_Y}:w={BLOCK}:h={BLOCK}:color=white:t=fill"]
    for index, expression in enumerate(bit_expressions(), start=1):
        parts.append(f"drawbox=x={ROW_X + index * BLOCK}:y={ROW_Y}:w={BLOCK}:h={BLOCK}:color=white:t=fill:"
                     f"enable='{expression}'")
    return ",".join(parts)


def make_coded_clip(path, pattern, frequency, label):
    """The clip make_clip makes (pattern, name, counter, tone), CLIP_FRAMES long, with the code row."""
    make_clip(path, f"{pattern},scale={CLIP_SIZE[0]}:{CLIP_SIZE[1]},{code_filter()}", frequency, label,
              seconds=CLIP_FRAMES / FPS)


def block_levels(image):
    """Mean brightness of the middle of each block, from a picture of any size showing the whole
    clip frame."""
    gray = numpy.asarray(image.convert("L"), dtype=numpy.float64)
    scale_x, scale_y = gray.shape[1] / CLIP_SIZE[0], gray.shape[0] / CLIP_SIZE[1]
    levels = []
    for index in range(block_count()):
        # The middle half of the block: its edges are smeared by scaling and compression.
        x0 = ROW_X + index * BLOCK + BLOCK // 4
        y0 = ROW_Y + BLOCK // 4
        box = gray[int(y0 * scale_y):max(int((y0 + BLOCK // 2) * scale_y), int(y0 * scale_y) + 1),
                   int(x0 * scale_x):max(int((x0 + BLOCK // 2) * scale_x), int(x0 * scale_x) + 1)]
        levels.append(float(box.mean()))
    return levels


def read_frame(image, min_contrast=80.0):
    """The frame number the picture carries, or None when its row cannot be read (no row, too
    little contrast between the end blocks, a block halfway between black and white, or a parity
    error)."""
    levels = block_levels(image)
    white, black = levels[0], levels[-1]
    if white - black < min_contrast:
        return None
    middle = (white + black) / 2
    margin = (white - black) / 4
    bits = []
    for level in levels[1:-1]:
        if abs(level - middle) < margin:
            return None
        bits.append(1 if level > middle else 0)
    data, parity = bits[:-1], bits[-1]
    if sum(data) % 2 != parity:
        return None
    return int("".join(map(str, data)), 2)


def frames_between(earlier, later, period=CLIP_FRAMES):
    """Frames from `earlier` to `later` on a clip that loops every `period` frames, within half a
    loop either way: two screenshots taken "at once" may still be answered a render tick apart,
    in either order."""
    return (later - earlier + period // 2) % period - period // 2


def frame_of(clip, number, path):
    """One frame of a clip as a PNG (for checking the reader against the clip itself)."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-vf", f"select=eq(n\\,{number})",
                    "-frames:v", "1", path], check=True)
    return path
