"""One OBS Studio installation ("PC A" or "PC B"): its own HOME with the plug-in installed for that
user, a profile and scene collection named after the PC, obs-websocket on its own loopback port,
and audio monitoring into its own sink."""

import glob
import os
import re
import subprocess
import time

from .desktop import wait_for
from .obsws import ObsWebSocket

SHUTDOWN_LINE = "==== Shutting down =================================================="


def write_ini(path, sections):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        for section, values in sections.items():
            out.write(f"[{section}]\n")
            for key, value in values.items():
                out.write(f"{key}={value}\n")
            out.write("\n")


def obs_major():
    """The major version of the installed OBS ("OBS Studio - 30.2.3.1-3"), 0 when unknown."""
    out = subprocess.run(["obs", "--version"], capture_output=True, text=True, timeout=30)
    found = re.search(r"OBS Studio - (\d+)\.", out.stdout)
    return int(found.group(1)) if found else 0


def monitoring_device_id(sink):
    """OBS up to 29 monitors into a PulseAudio device named by its sink's monitor source; OBS 30
    looks the device up as a sink, by the sink's own name."""
    return sink if obs_major() >= 30 else sink + ".monitor"


def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
    return tuple(int(values.get(key, -1)) for key in ("X", "Y", "WIDTH", "HEIGHT"))


class ObsInstance:
    def __init__(self, label, folder, ws_port, monitor_sink, processes, build, xclose, canvas="1280x720",
                 preview=True):
        self.label = label  # "PC A"
        self.tag = label.split()[-1].lower()  # "a"
        self.home = os.path.join(folder, "home")
        self.config = os.path.join(self.home, ".config", "obs-studio")
        self.ws_port = ws_port
        self.monitor_sink = monitor_sink
        self.processes = processes
        self.build = build
        self.xclose = xclose
        self.canvas = canvas.split("x")
        self.preview = preview
        self.process = None
        self.window = None
        self.ws = None

    def prepare(self):
        """Fresh HOME: the plug-in installed for this user, first-run wizard off, obs-websocket on,
        the canvas at 30 fps, the preview on or off, and this PC's monitoring sink."""
        plugins = os.path.join(self.config, "plugins")
        subprocess.run(["cmake", "--install", self.build, "--component", "korvan-duetcast", "--prefix", plugins],
                       check=True, stdout=subprocess.DEVNULL)
        write_ini(os.path.join(self.config, "global.ini"), {
            "General": {"FirstRun": "true", "EnableAutoUpdates": "false"},
            "Basic": {"Profile": self.label, "ProfileDir": self.label.replace(" ", "_"),
                      "SceneCollection": self.label, "SceneCollectionFile": self.label.replace(" ", "_")},
            "BasicWindow": {"PreviewEnabled": str(self.preview).lower()},
            "OBSWebSocket": {"FirstLoad": "false", "ServerEnabled": "true", "ServerPort": str(self.ws_port),
                             "AuthRequired": "false", "AlertsEnabled": "false"},
        })
        write_ini(os.path.join(self.config, "basic", "profiles", self.label.replace(" ", "_"), "basic.ini"), {
            "General": {"Name": self.label},
            "Video": {"BaseCX": self.canvas[0], "BaseCY": self.canvas[1], "OutputCX": self.canvas[0],
                      "OutputCY": self.canvas[1],
                      "FPSType": "0", "FPSCommon": "30"},
            "Audio": {"SampleRate": "48000", "ChannelSetup": "Stereo",
                      "MonitoringDeviceId": monitoring_device_id(self.monitor_sink),
                      "MonitoringDeviceName": self.monitor_sink},
        })

    def start(self):
        env = dict(os.environ, HOME=self.home)
        env.pop("XDG_CONFIG_HOME", None)
        # OBS writes to its own copy of the file; this one is closed once it has started.
        with open(os.path.join(self.home, "obs-stdout.log"), "w") as stdout:
            # --multi: two OBS of one user on one machine, without the "already running" question.
            self.process = self.processes.start(["obs", "--multi"], env=env, cwd=self.home, stdout=stdout,
                                                stderr=subprocess.STDOUT)

    def log_path(self):
        logs = sorted(glob.glob(os.path.join(self.config, "logs", "*.txt")), key=os.path.getmtime)
        return logs[-1] if logs else None

    def log_text(self):
        path = self.log_path()
        if not path:
            return ""
        with open(path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def wait_up(self, timeout=60):
        def up():
            if not self.alive():
                raise RuntimeError(f"{self.label}: OBS exited early (see {self.home}/obs-stdout.log)")
            return "Startup complete" in self.log_text()

        wait_for(up, timeout, what=f"{self.label}: OBS start-up")
        self.window = wait_for(self._main_window, 20, what=f"{self.label}: main window")
        self.ws = wait_for(self._connect, 20, interval=0.5, what=f"{self.label}: obs-websocket")

    def _main_window(self):
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid),
                              "--name", "^OBS "], capture_output=True, text=True)
        ids = out.stdout.split()
        return int(ids[0]) if ids else None

    def _connect(self):
        try:
            return ObsWebSocket(self.ws_port)
        except OSError:
            return None

    def top_level(self, title):
        """This OBS's mapped top-level window called `title` (a floating dock is one of its own)."""
        out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            match = re.match(r'\s*(0x[0-9a-f]+) "(.*)": ', line)
            if not match or match.group(2) != title:
                continue
            pid = subprocess.run(["xdotool", "getwindowpid", match.group(1)], capture_output=True, text=True)
            if pid.stdout.strip() == str(self.process.pid):
                return int(match.group(1), 16)
        return None

    @staticmethod
    def place(window, x, y, width, height):
        """Where a person would drag the window; a bare X server has no window manager to do it.
        A window still settling its own first size may undo a move, so it is checked and redone."""
        wanted = (x, y, width, height)
        for _ in range(20):
            subprocess.run(["xdotool", "windowsize", str(window), str(width), str(height)], check=True)
            subprocess.run(["xdotool", "windowmove", str(window), str(x), str(y)], check=True)
            time.sleep(0.25)
            if window_geometry(window) == wanted:
                return
        # A screen too small for the wanted size still shows the windows, only overlapping.
        print(f"  window {window} stays at {window_geometry(window)}, not {wanted}", flush=True)

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_percent(self, seconds):
        start_cpu, start = self.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        return 100.0 * (self.cpu_seconds() - start_cpu) / (time.monotonic() - start)

    def close(self, timeout=20):
        """Closes the main window as a window manager's close button does, then waits for OBS to
        exit. Returns True when it exited by itself within `timeout`."""
        if self.ws:
            self.ws.close()
            self.ws = None
        if not self.alive():
            return False
        subprocess.run([self.xclose, "--window", str(self.window)], stdout=subprocess.DEVNULL)
        try:
            self.process.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            self.processes.stop(self.process)
            return False

    def shutdown_report(self):
        """Problems in the log of the last run: an unclean shutdown or memory leaks."""
        text = self.log_text()
        problems = []
        if SHUTDOWN_LINE not in text:
            problems.append("no shutdown line")
        leaks = re.findall(r"Number of memory leaks: (\d+)", text)
        if not leaks:
            problems.append("no memory leak count")
        elif int(leaks[-1]) != 0:
            problems.append(f"{leaks[-1]} memory leaks")
        return problems
