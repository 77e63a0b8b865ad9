"""The Duetcast web service with its local coturn (server/run-local.sh), on loopback ports of its
own, stoppable and restartable with the same database."""

import os
import socket
import subprocess

from .desktop import wait_for


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service:
    def __init__(self, processes, root, server_build, state):
        self.processes = processes
        self.script = os.path.join(root, "server", "run-local.sh")
        self.server_build = server_build
        self.state = state
        self.port = free_port()
        self.turn_port = free_port(socket.SOCK_DGRAM)
        self.url = f"http://127.0.0.1:{self.port}"
        self.child = None

    def start(self):
        os.makedirs(self.state, exist_ok=True)
        out_path = os.path.join(self.state, "run-local.out")
        env = dict(os.environ, DUETCAST_BUILD_DIR=self.server_build, DUETCAST_STATE_DIR=self.state,
                   TURN_PORT=str(self.turn_port))
        # The service writes to its own copy of the file; this one is closed once it has started.
        with open(out_path, "w") as out:
            self.child = self.processes.start(["bash", self.script, "--listen", f"127.0.0.1:{self.port}"],
                                              env=env, stdout=out, stderr=subprocess.DEVNULL)

        def listening():
            if self.child.poll() is not None:
                raise RuntimeError(f"the service did not start (see {out_path})")
            with open(out_path) as text:
                return "listening on" in text.read()

        wait_for(listening, 30, what="the Duetcast service")

    def stop(self):
        if self.child:
            self.processes.stop(self.child)
            self.child = None
