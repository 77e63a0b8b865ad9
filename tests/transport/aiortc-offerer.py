#!/usr/bin/python3
"""An aiortc peer for the transport tests: offers H.264 video and Opus audio under aiortc's own
media ids ("0", "1") and sends a moving picture and a tone.

JSON lines: writes {"type": "offer", "sdp": ...} to stdout, then reads {"type": "answer", "sdp": ...}
and {"candidate": ..., "mid": ...} from stdin. Exits after --seconds or when stdin closes.
Run with Debian's /usr/bin/python3 (python3-aiortc, python3-av), on loopback only."""
import argparse
import asyncio
import fractions
import json
import math
import os
import sys

import aioice.ice
import av
import numpy
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc import VideoStreamTrack
from aiortc.sdp import candidate_from_sdp
import aiortc.codecs

# aioice leaves 127.0.0.1 out of its host candidates; the tests run with loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
# aiortc 1.4 gives audio-level and abs-send-time the same extension id under BUNDLE.
for ext in aiortc.codecs.HEADER_EXTENSIONS["audio"]:
    if ext.uri.endswith("ssrc-audio-level"):
        ext.id = 3

parser = argparse.ArgumentParser()
parser.add_argument("--seconds", type=float, default=8)
args = parser.parse_args()
if os.environ.get("AIORTC_DEBUG"):
    import logging
    logging.basicConfig(level=logging.DEBUG)


class MovingPicture(VideoStreamTrack):
    def __init__(self):
        super().__init__()
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        self.n += 1
        image = numpy.zeros((240, 320, 3), numpy.uint8)
        image[:, :, 2] = 200
        x = (self.n * 4) % 300
        image[100:140, x:x + 20, :] = 255
        frame = av.VideoFrame.from_ndarray(image, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.start = None
        self.samples = 0

    async def recv(self):
        loop = asyncio.get_running_loop()
        if self.start is None:
            self.start = loop.time()
        else:
            wait = self.start + self.samples / 48000 - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
        t = (numpy.arange(960) + self.samples) / 48000
        data = (numpy.sin(2 * math.pi * 440 * t) * 8000).astype(numpy.int16).reshape(1, -1)
        frame = av.AudioFrame.from_ndarray(data, format="s16", layout="mono")
        frame.sample_rate = 48000
        frame.pts = self.samples
        frame.time_base = fractions.Fraction(1, 48000)
        self.samples += 960
        return frame


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = pc.addTransceiver(MovingPicture(), direction="sendrecv")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                               if c.mimeType == "video/H264" and c.parameters.get("packetization-mode") == "1"
                               and c.parameters.get("profile-level-id") == "42e01f"])
    audio = pc.addTransceiver(Tone(), direction="sendrecv")
    audio.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("audio").codecs
                               if c.mimeType == "audio/opus"])

    @pc.on("connectionstatechange")
    async def on_state():
        print(f"aiortc connectionState={pc.connectionState}", file=sys.stderr, flush=True)

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})

    loop = asyncio.get_running_loop()
    deadline = loop.time() + args.seconds
    while loop.time() < deadline:
        try:
            line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline),
                                          deadline - loop.time())
        except asyncio.TimeoutError:
            break
        if not line:
            break
        message = json.loads(line)
        if message.get("type") == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="answer"))
        elif "candidate" in message:
            candidate = candidate_from_sdp(message["candidate"].split(":", 1)[1])
            candidate.sdpMid = message["mid"]
            await pc.addIceCandidate(candidate)
    await pc.close()
    # The reader thread may still wait on stdin; do not wait for it.
    os._exit(0)


asyncio.run(main())
