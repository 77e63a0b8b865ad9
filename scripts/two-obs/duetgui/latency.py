"""Glass-to-glass delay between two linked OBS: the sending side's clip and the receiving side's
Duetcast source are screenshotted at the same moment over obs-websocket, and the frame numbers
their code rows carry (see framecode) give the delay in frames. Each OBS's own render statistics
are read beside it, since a starved OBS delays every picture it shows."""

import base64
import io
import json
import os
import random
import time

from PIL import Image

from . import framecode
from .obsws import ObsWebSocket

SHOT_SIZE = (320, 180)
FRAME_MS = 1000.0 / framecode.FPS


def load_average():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def _send_screenshot(client, source):
    request_id = str(next(client.ids))
    client.ws.send(json.dumps({"op": 6, "d": {"requestType": "GetSourceScreenshot", "requestId": request_id,
                                              "requestData": {"sourceName": source, "imageFormat": "png",
                                                              "imageWidth": SHOT_SIZE[0],
                                                              "imageHeight": SHOT_SIZE[1]}}}))
    return request_id


def _receive_screenshot(client, request_id):
    """The answered picture, or None when the source had none to give (code 702)."""
    while True:
        message = json.loads(client.ws.recv())
        if message.get("op") == 7 and message["d"].get("requestId") == request_id:
            break
    if not message["d"]["requestStatus"].get("result"):
        return None
    data = message["d"]["responseData"]["imageData"]
    return Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))).convert("RGB")


def read_pair(first, second):
    """Frame numbers of two sources screenshotted at once: both requests go out before either
    answer is read, so the two OBS render them side by side. `first` and `second` are
    (client, source name); returns the two numbers (None for an unreadable picture), the
    seconds from the first request to the last answer and the two pictures."""
    started = time.monotonic()
    ids = [_send_screenshot(client, source) for client, source in (first, second)]
    pictures = [_receive_screenshot(client, request_id) for (client, _), request_id in zip((first, second), ids)]
    spent = time.monotonic() - started
    numbers = [framecode.read_frame(picture) if picture is not None else None for picture in pictures]
    return numbers[0], numbers[1], spent, pictures


def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * len(ordered) + 0.5)) - 1))]


class Series:
    """Delays in frames of one direction (or one control), with the samples that did not read."""

    def __init__(self, name):
        self.name = name
        self.frames = []
        self.unread = 0
        self.spent = []

    def add(self, sent, shown, spent):
        self.spent.append(spent)
        if sent is None or shown is None:
            self.unread += 1
        else:
            self.frames.append(framecode.frames_between(shown, sent))

    def summary(self):
        if not self.frames:
            return {"name": self.name, "samples": 0, "unread": self.unread}
        median, p90 = percentile(self.frames, 0.5), percentile(self.frames, 0.9)
        return {"name": self.name, "samples": len(self.frames), "unread": self.unread, "median": median,
                "p90": p90, "min": min(self.frames), "max": max(self.frames),
                "request_ms": 1000 * percentile(self.spent, 0.5)}


def format_row(summary):
    if not summary["samples"]:
        return f"{summary['name']:<26} {0:>7} {summary['unread']:>6}   (no readable sample)"
    return (f"{summary['name']:<26} {summary['samples']:>7} {summary['unread']:>6} "
            f"{summary['median']:>4} fr {summary['median'] * FRAME_MS:>6.0f} ms "
            f"{summary['p90']:>4} fr {summary['p90'] * FRAME_MS:>6.0f} ms "
            f"{str(summary['min']) + '..' + str(summary['max']):>9} {summary['request_ms']:>8.0f}")


TABLE_HEAD = (f"{'':<26} {'samples':>7} {'unread':>6} {'median':>15} {'p90':>15} {'min..max':>9} "
              f"{'req. ms':>8}")


STAT_KEYS = ("activeFps", "renderSkippedFrames", "renderTotalFrames", "outputSkippedFrames",
             "outputTotalFrames", "averageFrameRenderTime", "cpuUsage")


def render_stats(obs):
    """OBS's own figures, and the CPU time its process has used (from /proc, so it holds whatever
    the rest of the machine does)."""
    stats = obs.ws.call("GetStats")
    return dict({key: stats.get(key, 0) for key in STAT_KEYS}, cpuSeconds=obs.cpu_seconds(), time=time.monotonic())


def stats_between(before, after):
    """Render figures over a stretch of time: the frames OBS drew a second on average, its own
    rate of the last second (activeFps), and the share of frame ticks it skipped for render lag,
    or could not output in time, between the two readings."""
    rendered = after["renderTotalFrames"] - before["renderTotalFrames"]
    output = after["outputTotalFrames"] - before["outputTotalFrames"]
    drawn = rendered - (after["renderSkippedFrames"] - before["renderSkippedFrames"])
    # CPU time per frame drawn: what a setting costs, less swayed by the load than the rate is.
    cpu_ms = 1000 * (after["cpuSeconds"] - before["cpuSeconds"]) / max(drawn, 1)
    drawn_fps = drawn / max(after["time"] - before["time"], 1e-3)
    return {"fps": after["activeFps"], "drawn fps": drawn_fps, "cpu ms": cpu_ms,
            "render skipped": (after["renderSkippedFrames"] - before["renderSkippedFrames"]) / max(rendered, 1),
            "output skipped": (after["outputSkippedFrames"] - before["outputSkippedFrames"]) / max(output, 1),
            "frames": rendered, "render ms": after["averageFrameRenderTime"], "cpu": after["cpuUsage"]}


def format_stats(label, figures):
    return (f"{label}: {figures['drawn fps']:.1f} fps drawn (activeFps {figures['fps']:.1f}), "
            f"render skipped {100 * figures['render skipped']:.0f}% of "
            f"{figures['frames']} frames, output skipped {100 * figures['output skipped']:.0f}%, "
            f"average render {figures['render ms']:.1f} ms, OBS CPU {figures['cpu']:.0f}%, "
            f"{figures['cpu ms']:.0f} ms CPU a frame drawn")


def measure_render(instances, seconds):
    """{label: figures} over `seconds`, for {label: ObsInstance}."""
    before = {label: render_stats(obs) for label, obs in instances.items()}
    time.sleep(seconds)
    return {label: stats_between(before[label], render_stats(obs)) for label, obs in instances.items()}


def sample(directions, controls, count, log, keep=None):
    """Takes `count` samples of each direction and control, interleaved, a random fraction of a
    frame apart so the samples do not lock onto the render ticks. `directions` and `controls` map
    a name to ((client, source), (client, source)): the sending side first. The first few
    unreadable pictures are saved in the folder `keep`."""
    series = {name: Series(name) for name in list(directions) + list(controls)}
    pairs = dict(directions, **controls)
    for index in range(count):
        for name, (sent, shown) in pairs.items():
            number_sent, number_shown, spent, pictures = read_pair(sent, shown)
            series[name].add(number_sent, number_shown, spent)
            for number, picture, role in ((number_sent, pictures[0], "sent"), (number_shown, pictures[1], "shown")):
                if keep and number is None and picture is not None and series[name].unread <= 3:
                    slug = "".join(c for c in name if c.isalnum())
                    picture.save(os.path.join(keep, f"unread-{slug}-{index}-{role}.png"))
            time.sleep(random.uniform(0.05, 0.15))
        if (index + 1) % 10 == 0:
            log(f"{index + 1} of {count} samples; " + ", ".join(
                f"{name} median {s.summary().get('median', '?')} fr" for name, s in series.items()))
    return series


def run_benchmark(duet, count, step):
    """Links the two windows as a person would and measures the delay both ways. `duet` is the
    set-up two-window run (duet.py's Duet), with coded clips on both sides."""
    a, b = duet.a, duet.b
    instances = {side.label: side.obs for side in (a, b)}
    # The clips alone first: what each OBS renders before any link costs it anything.
    idle = measure_render(instances, 5)
    for label, figures in idle.items():
        step(f"not linked: {format_stats(label, figures)}; load {load_average()}")

    code, clicked = duet.link()
    times = duet.wait_pictures(clicked, timeout=60)
    step(f"linked with {code}: B's picture on A after {times['PC A']:.2f} s, A's on B after {times['PC B']:.2f} s")
    time.sleep(3)  # the first seconds of a link: encoder start, first key frame

    # A second connection to each OBS for the controls: one source asked twice at once.
    second = {side.label: ObsWebSocket(side.obs.ws_port) for side in (a, b)}
    try:
        directions = {f"{a.label} -> {b.label}": ((a.obs.ws, a.clip_name), (b.obs.ws, "Duetcast")),
                      f"{b.label} -> {a.label}": ((b.obs.ws, b.clip_name), (a.obs.ws, "Duetcast"))}
        controls = {f"control: {side.clip_name} twice": ((side.obs.ws, side.clip_name),
                                                         (second[side.label], side.clip_name))
                    for side in (a, b)}
        before = {label: render_stats(obs) for label, obs in instances.items()}
        loads = [load_average()]
        series = sample(directions, controls, count, lambda text: (step(text), loads.append(load_average())),
                        keep=duet.screens)
        linked = {label: stats_between(before[label], render_stats(obs)) for label, obs in instances.items()}
        loads.append(load_average())
    finally:
        for client in second.values():
            client.close()

    print("\nGlass-to-glass delay (sender's clip against the receiver's Duetcast source, "
          f"{framecode.FPS} fps clip, {FRAME_MS:.1f} ms a frame; req. ms: median time for both answers)")
    print(TABLE_HEAD)
    for item in series.values():
        print(format_row(item.summary()))
    print("\nRender rates while sampling (OBS's GetStats)")
    for label, figures in linked.items():
        print("  " + format_stats(label, figures) + f"  (not linked: {idle[label]['drawn fps']:.1f} fps, "
              f"{100 * idle[label]['render skipped']:.0f}% skipped)")
    print("Load average (1, 5, 15 min) during sampling: " + " | ".join(loads), flush=True)
    return series, linked
