#!/usr/bin/python3
"""An aiortc peer driven over stdin/stdout, one message per line.

It offers (--role offer) or answers (--role answer) H.264 42e01f and Opus, both sendrecv, sends
a moving picture and a tone for --seconds, and prints how many frames it decoded:
    out/in: "SDP <offer|answer> <sdp with line ends escaped>"
    in:     "CANDIDATE <mid> <candidate: line>", a trickled candidate of the other side
    out:    "STATE <connection state>"
    out:    "RESULT video=<frames> audio=<frames> width=<pixels>"
--distinct-extension-ids works around aiortc 1.4 giving audio-level and abs-send-time the same id
under BUNDLE.
"""
import argparse
import asyncio
import fractions
import math
import os
import sys
import time

import aioice.ice
import av
import numpy
from aiortc import (MediaStreamTrack, RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCRtpSender, RTCSessionDescription, VideoStreamTrack)
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp
import aiortc.codecs

# aioice leaves 127.0.0.1 out of its host candidates; the tests run with loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

parser = argparse.ArgumentParser()
parser.add_argument("--role", choices=["offer", "answer"], required=True)
parser.add_argument("--seconds", type=float, default=4)
parser.add_argument("--distinct-extension-ids", action="store_true")
args = parser.parse_args()
if args.distinct_extension_ids:
    for ext in aiortc.codecs.HEADER_EXTENSIONS["audio"]:
        if ext.uri.endswith("ssrc-audio-level"):
            ext.id = 3


def send(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def escape(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


async def receive_sdp():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            raise SystemExit("signalling closed")
        kind, _, rest = line.rstrip("\n").partition(" ")
        if kind == "SDP":
            sdp_type, _, sdp = rest.partition(" ")
            return RTCSessionDescription(sdp=unescape(sdp), type=sdp_type)


async def receive_candidates(pc):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        kind, _, rest = line.rstrip("\n").partition(" ")
        if kind == "CANDIDATE":
            mid, _, text = rest.partition(" ")
            candidate = candidate_from_sdp(text.split(":", 1)[1])
            candidate.sdpMid = mid
            await pc.addIceCandidate(candidate)


class Picture(VideoStreamTrack):
    def __init__(self):
        super().__init__()
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        self.n += 1
        img = numpy.zeros((240, 320, 3), numpy.uint8)
        img[:, :, 1] = (self.n * 5) % 256
        x = (self.n * 4) % 300
        img[100:140, x:x + 20, :] = 255
        frame = av.VideoFrame.from_ndarray(img, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.start = None
        self.samples = 0

    async def recv(self):
        rate, n = 48000, 960
        if self.start is None:
            self.start = time.time()
        wait = self.start + self.samples / rate - time.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(n) + self.samples) / rate
        data = (numpy.sin(2 * math.pi * 440 * t) * 8000).astype(numpy.int16).reshape(1, -1)
        frame = av.AudioFrame.from_ndarray(data, format="s16", layout="mono")
        frame.sample_rate = rate
        frame.pts = self.samples
        frame.time_base = fractions.Fraction(1, rate)
        self.samples += n
        return frame


def prefer(transceiver):
    kind = transceiver.kind
    codecs = RTCRtpSender.getCapabilities(kind).codecs
    if kind == "video":
        codecs = [c for c in codecs if c.mimeType == "video/H264"
                  and c.parameters.get("profile-level-id") == "42e01f"
                  and c.parameters.get("packetization-mode") == "1"]
    else:
        codecs = [c for c in codecs if c.mimeType == "audio/opus"]
    transceiver.setCodecPreferences(codecs)


async def consume(track, counts):
    while True:
        try:
            frame = await track.recv()
        except MediaStreamError:
            return
        counts[track.kind] += 1
        if track.kind == "video":
            counts["width"] = frame.width


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    counts = {"video": 0, "audio": 0, "width": 0}
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track, counts)))

    @pc.on("connectionstatechange")
    async def on_state():
        send("STATE " + pc.connectionState)

    if args.role == "offer":
        for track in (Picture(), Tone()):
            prefer(pc.addTransceiver(track, direction="sendrecv"))
        await pc.setLocalDescription(await pc.createOffer())
        send("SDP offer " + escape(pc.localDescription.sdp))
        await pc.setRemoteDescription(await receive_sdp())
        tasks.append(asyncio.ensure_future(receive_candidates(pc)))
    else:
        await pc.setRemoteDescription(await receive_sdp())
        pc.addTrack(Picture())
        pc.addTrack(Tone())
        for transceiver in pc.getTransceivers():
            transceiver.direction = "sendrecv"
            prefer(transceiver)
        await pc.setLocalDescription(await pc.createAnswer())
        send("SDP answer " + escape(pc.localDescription.sdp))

    await asyncio.sleep(args.seconds)
    send("RESULT video=%d audio=%d width=%d" % (counts["video"], counts["audio"], counts["width"]))
    await pc.close()
    for task in tasks:
        task.cancel()
    # A reader of stdin may still wait in its thread; do not wait for it.
    sys.stdout.flush()
    os._exit(0)


asyncio.run(main())
