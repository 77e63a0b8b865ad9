"""A small obs-websocket 5 client: what a person would do through OBS's menus, and what the checks
read back."""

import base64
import io
import itertools
import json

import websocket


class RequestFailed(RuntimeError):
    def __init__(self, request, code, comment):
        super().__init__(f"{request} failed with code {code}: {comment}")
        self.code = code


class ObsWebSocket:
    def __init__(self, port, timeout=10):
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=timeout)
        self.ids = itertools.count(1)
        hello = json.loads(self.ws.recv())
        if hello.get("op") != 0:
            raise RuntimeError(f"unexpected first message: {hello}")
        # No events: this client only asks.
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
        identified = json.loads(self.ws.recv())
        if identified.get("op") != 2:
            raise RuntimeError(f"not identified: {identified}")

    def call(self, request, **data):
        request_id = str(next(self.ids))
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": request, "requestId": request_id,
                                                "requestData": data}}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("op") == 7 and message["d"].get("requestId") == request_id:
                break
        status = message["d"]["requestStatus"]
        if not status.get("result"):
            raise RequestFailed(request, status.get("code"), status.get("comment", ""))
        return message["d"].get("responseData", {})

    def screenshot(self, source, width=320, height=180):
        """The source's current picture as a PIL image; raises RequestFailed (code 702) while the
        source has none yet."""
        from PIL import Image

        data = self.call("GetSourceScreenshot", sourceName=source, imageFormat="png", imageWidth=width,
                         imageHeight=height)["imageData"]
        raw = base64.b64decode(data.split(",", 1)[1])
        return Image.open(io.BytesIO(raw)).convert("RGB")

    def close(self):
        try:
            self.ws.close()
        except OSError:
            pass
