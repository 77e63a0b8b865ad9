"""The desktop both OBS windows live on: an X display, the accessibility bus Qt reports its widgets
on, and a PulseAudio server whose null sinks receive each OBS's audio monitoring."""

import os
import shutil
import signal
import subprocess
import time


def wait_for(predicate, timeout, interval=0.1, what="condition"):
    """Polls `predicate` until it returns something true; raises TimeoutError after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class Processes:
    """Child processes started in their own process groups and ended by their group id."""

    def __init__(self):
        self.children = []

    def start(self, args, **kwargs):
        child = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.children.append(child)
        return child

    def stop(self, child, timeout=10):
        if child.poll() is None:
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                child.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()

    def stop_all(self):
        for child in reversed(self.children):
            self.stop(child)
        self.children.clear()


class Display:
    """The user's X display when there is one, else a private Xvfb big enough for two OBS windows.
    Xvfb runs with -noreset: the accessibility bus address lives in a root window property, which
    a server reset would clear."""

    def __init__(self, processes, size=(2560, 1080), use_existing=True):
        self.processes = processes
        self.own = None
        existing = os.environ.get("DISPLAY") if use_existing else None
        if existing:
            self.name = existing
            return
        read_fd, write_fd = os.pipe()
        self.own = processes.start(
            # No key auto-repeat: a typing program held up for a moment on a busy machine must not
            # type a character twice.
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{size[0]}x{size[1]}x24",
             "-noreset", "-nolisten", "tcp", "-ardelay", "60000"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        os.environ["DISPLAY"] = self.name

    def geometry(self):
        out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True)
        width, height = out.stdout.split()
        return int(width), int(height)

    def screenshot(self, path):
        subprocess.run(["import", "-silent", "-window", "root", path], check=True)
        return path


class AccessibilityBus:
    """Makes Qt 5 applications report their widgets over AT-SPI.

    Qt 5.15 asks the session bus for the accessibility bus address asynchronously and may build
    its bridge before the answer arrives, which leaves it talking to an unconnected bus ("Not
    connected to D-Bus server"). It reads the AT_SPI_BUS property of the X root window
    synchronously instead, so the address is published there before any OBS starts. A desktop
    that already publishes one keeps its own bus."""

    def __init__(self, processes, home):
        self.processes = processes
        self.launcher = None
        self.address = self._root_property()
        if not self.address:
            env = dict(os.environ, HOME=home)
            self.launcher = processes.start(
                ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.address = wait_for(self._ask_launcher, 10, what="the accessibility bus")
            subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", self.address],
                           check=True)
        # libatspi (pyatspi) takes the address from here before anything else.
        os.environ["AT_SPI_BUS_ADDRESS"] = self.address
        os.environ["QT_ACCESSIBILITY"] = "1"
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    @staticmethod
    def _root_property():
        out = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], capture_output=True, text=True)
        if out.returncode == 0 and "=" in out.stdout:
            return out.stdout.split("=", 1)[1].strip().strip('"')
        return ""

    @staticmethod
    def _ask_launcher():
        out = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else ""

    def close(self):
        if self.launcher:
            subprocess.run(["xprop", "-root", "-remove", "AT_SPI_BUS"], capture_output=True)


class SoundServer:
    """A private PulseAudio server with one null sink per OBS for audio monitoring, plus a silent
    default sink, so each side's monitored sound can be recorded on its own."""

    def __init__(self, processes, folder, sinks):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        socket = os.path.join(folder, "native")
        self.server = "unix:" + socket
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, PULSE_RUNTIME_PATH=folder,
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--use-pid-file=no", "--log-target=stderr",
                "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
                "-L", "module-null-sink sink_name=duet_silence"]
        for sink in sinks:
            args += ["-L", f"module-null-sink sink_name={sink}"]
        self.log = open(os.path.join(folder, "pulseaudio.log"), "w")
        self.daemon = processes.start(args, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        os.environ["PULSE_SERVER"] = self.server
        wait_for(lambda: subprocess.run(["pactl", "info"], capture_output=True).returncode == 0, 15,
                 what="PulseAudio")
        subprocess.run(["pactl", "set-default-sink", "duet_silence"], check=True, capture_output=True)

    def record(self, sink, seconds, rate=48000):
        """Raw signed 16-bit mono samples of what reaches `sink` during `seconds`."""
        recorder = subprocess.Popen(["parec", f"--device={sink}.monitor", f"--rate={rate}", "--channels=1",
                                     "--format=s16le", "--raw", "--latency-msec=50"],
                                    stdout=subprocess.PIPE)
        time.sleep(seconds)
        recorder.terminate()
        data, _ = recorder.communicate()
        return data


def require_programs(names):
    missing = [name for name in names if not shutil.which(name)]
    if missing:
        raise RuntimeError("missing programs (run scripts/install-deps.sh): " + ", ".join(missing))
