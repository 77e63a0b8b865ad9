"""Two real OBS Studio windows, "PC A" and "PC B", linked through the Korvan Duetcast dock.

Starts the web service with coturn, a PulseAudio server and (without a display) an Xvfb screen,
two OBS installations with the plug-in installed for their own users, each playing a looping clip
of its own (test pattern and tone), and drives both docks over the accessibility bus: A creates
an account and a room, B creates an account and joins with A's code. Each side shows the other's
picture in a "Duetcast" source.

--mode test  checks pictures and sound both ways, the user's failure paths and clean exits, and
             exits non-zero on the first failure.
--mode demo  links the two windows and prints the link status once a second until Ctrl-C or
             --seconds N.
--mode latency  links the two windows with clips that carry their frame numbers and prints the
             delay from each side's clip to the other side's Duetcast source, both ways, beside
             each OBS's render rate (duetgui/latency.py).
Run it through run-two-obs.sh, which gives it a D-Bus session of its own."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from duetgui.desktop import (AccessibilityBus, Display, Processes, SoundServer, require_programs,  # noqa: E402
                             wait_for)
from duetgui.dock_driver import DockDriver  # noqa: E402
from duetgui.framecode import make_coded_clip  # noqa: E402
from duetgui.latency import format_stats, load_average, measure_render, run_benchmark  # noqa: E402
from duetgui.media import counter_moved, dominant_frequency, make_clip, reference_picture, shows  # noqa: E402
from duetgui.obs_instance import ObsInstance  # noqa: E402
from duetgui.obsws import RequestFailed  # noqa: E402
from duetgui.service import Service, free_port  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
REMOTE = "Duetcast"
SCENE = "Scene"
DOCK_WIDTH = 440
# OBS's canvas, which is also the size each side sends. Two OBS at 1280x720 on a 2-core machine
# under Xvfb (software OpenGL) render well below their 30 fps; 640x360 comes closest.
CANVAS = "640x360"
PASSWORD = "duet-haslo-2026"
PROGRAMS = ["obs", "Xvfb", "xdotool", "xprop", "xwininfo", "import", "convert", "ffmpeg", "pulseaudio", "pactl",
            "parec", "dbus-send", "cmake"]
SWITCHED_ON = "Duetcast włączony — zaloguj się"
WRONG_PASSWORD = "Błąd: Nieprawidłowy login lub hasło."
# The service answers an unknown code and a full room alike, so codes cannot be probed.
WRONG_CODE = "Błąd: Nie można dołączyć: kod jest nieprawidłowy, wygasł albo pokój jest już pełny."


class Failure(Exception):
    pass


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def check(condition, text):
    if not condition:
        raise Failure(text)
    step("ok: " + text)


class Side:
    """One PC: its OBS, its dock driver, its clip and what it should receive."""

    def __init__(self, label, pattern, tone, login, run, processes, args):
        self.label = label
        self.tag = label.split()[-1].lower()
        self.clip_name = f"Klip {label.split()[-1]}"
        self.tone = tone
        self.login = login
        folder = os.path.join(run, f"pc-{self.tag}")
        os.makedirs(folder, exist_ok=True)
        self.clip = os.path.join(folder, "clip.mp4")
        (make_coded_clip if args.mode == "latency" else make_clip)(self.clip, pattern, tone, label)
        self.reference = reference_picture(self.clip, os.path.join(folder, "reference.png"))
        self.obs = ObsInstance(label, folder, free_port(), f"duet_{self.tag}_out", processes, args.build,
                               args.xclose, canvas=args.canvas, preview=args.preview)
        self.dock = None
        self.baseline = None

    def set_up_scene(self):
        """What a person would do through OBS's menus: the clip on the left half of the scene, the
        Duetcast source on the right half, the latter monitored so its sound can be heard."""
        ws = self.obs.ws
        ws.call("CreateInput", sceneName=SCENE, inputName=self.clip_name, inputKind="ffmpeg_source",
                inputSettings={"local_file": self.clip, "is_local_file": True, "looping": True,
                               "restart_on_activate": False})
        ws.call("CreateInput", sceneName=SCENE, inputName=REMOTE, inputKind="korvan_duetcast_remote",
                inputSettings={})
        ws.call("SetInputAudioMonitorType", inputName=REMOTE, monitorType="OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT")
        width, height = (int(size) for size in self.obs.canvas)
        for name, x in ((self.clip_name, 0), (REMOTE, width // 2)):
            item = ws.call("GetSceneItemId", sceneName=SCENE, sourceName=name)["sceneItemId"]
            ws.call("SetSceneItemTransform", sceneName=SCENE, sceneItemId=item, sceneItemTransform={
                "positionX": x, "positionY": height // 4, "boundsType": "OBS_BOUNDS_SCALE_INNER",
                "boundsWidth": width // 2, "boundsHeight": height // 2, "boundsAlignment": 0, "alignment": 5})

    def settings_snapshot(self):
        """What the plug-in must leave alone: the program scene, the stream settings, the outputs."""
        ws = self.obs.ws
        return {"program scene": ws.call("GetCurrentProgramScene")["currentProgramSceneName"],
                "stream service": ws.call("GetStreamServiceSettings"),
                "streaming": ws.call("GetStreamStatus")["outputActive"],
                "recording": ws.call("GetRecordStatus")["outputActive"],
                "scene items": sorted(i["sourceName"] for i in
                                      ws.call("GetSceneItemList", sceneName=SCENE)["sceneItems"])}

    def remote_picture(self):
        try:
            return self.obs.ws.screenshot(REMOTE)
        except RequestFailed as error:
            if error.code == 702:  # no picture yet
                return None
            raise


class Duet:
    def __init__(self, args):
        self.args = args
        self.run = os.path.abspath(args.out)
        # Every run starts from fresh OBS settings, service state and screenshots.
        for name in ("pc-a", "pc-b", "service", "pulse", "screenshots"):
            shutil.rmtree(os.path.join(self.run, name), ignore_errors=True)
        os.makedirs(self.run, exist_ok=True)
        self.processes = Processes()
        self.screens = os.path.join(self.run, "screenshots")
        os.makedirs(self.screens, exist_ok=True)
        self.timings = {}
        self.failures = []

    # Setting up.

    def set_up(self):
        require_programs(PROGRAMS)
        self.display = Display(self.processes, use_existing=not self.args.xvfb)
        step(f"display {self.display.name}")
        self.a11y = AccessibilityBus(self.processes, self.run)
        self.sound = SoundServer(self.processes, os.path.join(self.run, "pulse"), ["duet_a_out", "duet_b_out"])
        self.service = Service(self.processes, ROOT, os.path.join(self.args.build, "server"),
                               os.path.join(self.run, "service"))
        self.service.start()
        step(f"service at {self.service.url}, coturn on udp {self.service.turn_port}")
        self.a = Side("PC A", "smptehdbars=rate=30", 440, "anna", self.run, self.processes, self.args)
        self.b = Side("PC B", "colorchart=rate=30", 1000, "bartek", self.run, self.processes, self.args)
        width, height = self.display.geometry()
        half = width // 2
        for index, side in enumerate((self.a, self.b)):
            side.obs.prepare()
            side.obs.start()
        for index, side in enumerate((self.a, self.b)):
            side.obs.wait_up()
            side.obs.place(side.obs.window, index * half, 0, half - DOCK_WIDTH, height)
        for index, side in enumerate((self.a, self.b)):
            side.set_up_scene()
            side.baseline = side.settings_snapshot()
            side.dock = DockDriver(side.label, side.obs.process.pid)
            side.dock.open_dock()
            dock_window = wait_for(lambda: side.obs.top_level("Korvan Duetcast"), 10, what="the dock window")
            side.obs.place(dock_window, index * half + half - DOCK_WIDTH, 0, DOCK_WIDTH, height)
            side.dock.window = dock_window
            step(f"{side.label}: OBS up (pid {side.obs.process.pid}, obs-websocket on {side.obs.ws_port}), "
                 "dock open")

    # What each person does in the dock.

    def switch_on(self, side):
        dock = side.dock
        dock.set_switch("master_switch", True)
        dock.wait_label("status_label", SWITCHED_ON)
        dock.type_into("server_edit", self.service.url)

    def log_in(self, side, password, create_account, expect="Zalogowano"):
        """Types the login and password and presses Utwórz konto or Zaloguj; returns the status
        line once it shows `expect`. The press shows at once ("Tworzenie konta…", "Logowanie…" or
        the answer itself), so a press that left the status line as it was is made again."""
        dock = side.dock
        dock.type_into("login_edit", side.login)
        dock.type_into("password_edit", password)
        button = "register_button" if create_account else "login_button"
        before = dock.label_text("status_label")
        dock.act(button, lambda: dock.label_text("status_label") != before, f"{side.label}: an answer to {button}")
        seen = dock.wait_label("status_label", [expect, "Błąd: "])
        if expect not in seen:
            raise Failure(f"{side.label}: {button} answered {seen!r}, not {expect!r}")
        return seen

    def choose_sources(self, side):
        side.dock.choose("video_source_combo", side.clip_name)
        side.dock.choose("audio_source_combo", side.clip_name)

    def create_room(self, side):
        """Presses Utwórz pokój and reads the invite code off the room code line."""
        text = side.dock.act("create_room_button", lambda: (lambda t: t if "Kod pokoju: " in t else None)(
            side.dock.label_text("room_code_label")), f"{side.label}: an invite code", timeout=20)
        match = re.search(r"Kod pokoju: ([A-Z0-9]{6}) ", text)
        if not match:
            raise Failure(f"{side.label}: no invite code in {text!r}")
        return match.group(1)

    def join(self, side, code, expect_error=None):
        """Types the code and presses Dołącz; returns the time of the press, or with
        `expect_error` the error the status line shows."""
        dock = side.dock
        dock.type_into("invite_code_edit", code)
        before = dock.label_text("status_label")

        def answered():
            status = dock.label_text("status_label")
            if status != before and status.startswith("Błąd: "):
                return status
            return "Kod pokoju: " in dock.label_text("room_code_label")

        started = time.monotonic()
        seen = dock.act("join_button", answered, f"{side.label}: an answer to Dołącz", timeout=20)
        if expect_error:
            if seen is True or expect_error not in seen:
                raise Failure(f"{side.label}: joining with {code} gave {seen!r}, not {expect_error!r}")
            return seen
        if seen is not True:
            raise Failure(f"{side.label}: joining with {code} gave {seen!r}")
        return started

    def open_room(self):
        """A switches on, creates an account, chooses its clip and creates a room."""
        a = self.a
        self.switch_on(a)
        self.log_in(a, PASSWORD, create_account=True)
        self.choose_sources(a)
        code = self.create_room(a)
        step(f"PC A: room created, invite code {code}")
        return code

    def link(self):
        """A opens a room; B switches on, creates an account and joins with A's code. Returns the
        code and the time of the click on Dołącz."""
        code = self.open_room()
        self.switch_on(self.b)
        self.log_in(self.b, PASSWORD, create_account=True)
        self.choose_sources(self.b)
        return code, self.join(self.b, code)

    # What the checks read.

    def wait_pictures(self, started, timeout=30):
        """Waits until each side's Duetcast source shows the other side's pattern; returns the
        seconds from `started` until A showed B's picture and until B showed A's."""
        times = {}
        last = {}

        def both():
            for side, other in ((self.a, self.b), (self.b, self.a)):
                if side.label in times:
                    continue
                picture = side.remote_picture()
                if picture is None:
                    continue
                ok, near, far = shows(picture, other.reference, side.reference)
                last[side.label] = (near, far)
                if ok:
                    times[side.label] = time.monotonic() - started
            return len(times) == 2

        try:
            wait_for(both, timeout, interval=0.05, what="each side to show the other's picture")
        except TimeoutError as error:
            raise Failure(f"{error}; distances (wanted, own) {last}") from None
        return times

    def check_pictures(self, when):
        """Each side's Duetcast source shows the other side's pattern, and its frame counter moves."""
        for side, other in ((self.a, self.b), (self.b, self.a)):
            picture = side.remote_picture()
            check(picture is not None, f"{when}: {side.label}'s Duetcast source has a picture")
            ok, near, far = shows(picture, other.reference, side.reference)
            picture.save(os.path.join(self.screens, f"remote-on-{side.tag}-{when.replace(' ', '-')}.png"))
            check(ok, f"{when}: {side.label} shows {other.label}'s pattern (distance {near:.1f}, "
                      f"to its own {far:.1f})")
            moved = lambda: counter_moved(picture, side.remote_picture())  # noqa: E731
            try:
                # A starved OBS renders a few frames a second at worst; a dead link renders none.
                wait_for(moved, 15, interval=0.3, what="the frame counter to move")
                check(True, f"{when}: {side.label}'s picture is live")
            except TimeoutError:
                check(False, f"{when}: {side.label}'s picture is live (its frame counter stood still for 15 s)")

    def check_sound(self, when, timeout=40):
        """What each side monitors carries the other side's tone. OBS's audio monitoring starts
        late, and on a starved machine drops out for many seconds at a time ("source monitor
        reached max latency", "Restarting source audio"), so silent recordings are repeated until
        one carries sound or the time is up."""
        for side, other in ((self.a, self.b), (self.b, self.a)):
            deadline = time.monotonic() + timeout
            silent = 0
            while True:
                frequency, level = dominant_frequency(self.sound.record(side.obs.monitor_sink, 1.5))
                if level > 100 or time.monotonic() > deadline:
                    break
                silent += 1
            check(level > 100 and abs(frequency - other.tone) < 15,
                  f"{when}: {side.label} hears {other.label}'s {other.tone} Hz tone (strongest {frequency:.0f} Hz, "
                  f"RMS {level:.0f}" + (f", after {silent} silent recordings)" if silent else ")"))

    def check_settings_kept(self, sides=None):
        for side in sides or (self.a, self.b):
            now = side.settings_snapshot()
            check(now == side.baseline, f"{side.label}: program scene, stream settings and outputs unchanged "
                                        f"({now['program scene']!r}, streaming {now['streaming']})")

    def screenshot(self, name):
        """The whole screen, then each PC's half (its OBS window and dock)."""
        whole = self.display.screenshot(os.path.join(self.screens, f"{name}.png"))
        width, height = self.display.geometry()
        paths = [whole]
        for index, side in enumerate((self.a, self.b)):
            path = os.path.join(self.screens, f"{name}-pc-{side.tag}.png")
            subprocess.run(["convert", whole, "-crop", f"{width // 2}x{height}+{index * width // 2}+0", "+repage",
                            path])
            paths.append(path)
        return paths

    def cpu(self, seconds):
        result = {}

        def sample(side):
            result[side.label] = side.obs.cpu_percent(seconds)

        threads = [threading.Thread(target=sample, args=(side,)) for side in (self.a, self.b)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return result

    def print_render(self, when, seconds=4):
        """Each OBS's own render rate: a starved OBS shows the machine, not the link."""
        for label, figures in measure_render({side.label: side.obs for side in (self.a, self.b)}, seconds).items():
            step(f"{when}: {format_stats(label, figures)}; load {load_average()}")

    def statuses(self):
        return {side.label: side.dock.label_text("status_label") for side in (self.a, self.b)}

    # The two modes.

    def test(self):
        a, b = self.a, self.b
        # The first sample only lets both OBS settle after their start and the scene set-up.
        self.cpu(self.args.cpu_seconds)
        idle = self.cpu(self.args.cpu_seconds)
        step("CPU idle (clip playing, Duetcast off): " + ", ".join(f"{k} {v:.0f}%" for k, v in idle.items()))

        code = self.open_room()
        self.switch_on(b)
        seen = self.log_in(b, "zle-haslo-123", create_account=False, expect=WRONG_PASSWORD)
        check(True, f"PC B: wrong password shows {seen!r}")
        self.log_in(b, PASSWORD, create_account=True)
        self.choose_sources(b)
        wrong = "ZZZZ22" if code != "ZZZZ22" else "ZZZZ23"
        seen = self.join(b, wrong, expect_error=WRONG_CODE)
        check(True, f"PC B: wrong invite code {wrong} shows {seen!r}")

        clicked = self.join(b, code)
        times = self.wait_pictures(clicked)
        self.timings.update(times)
        step(f"from the click on Dołącz: B's picture on A after {times['PC A']:.2f} s, "
             f"A's picture on B after {times['PC B']:.2f} s")
        for side in (a, b):
            step(f"{side.label}: {side.dock.wait_label('media_label', 'Media: połączone')}")
        self.check_pictures("linked")
        self.check_sound("linked")
        self.check_settings_kept()
        linked = self.cpu(self.args.cpu_seconds)
        step(f"CPU linked at {self.args.canvas} 30 fps: " + ", ".join(f"{k} {v:.0f}% (idle {idle[k]:.0f}%)"
                                                       for k, v in linked.items()))
        self.timings["cpu idle"], self.timings["cpu linked"] = idle, linked
        self.print_render("linked")
        for path in self.screenshot("linked"):
            step(f"screenshot {path}")

        # The service goes away while linked, then comes back.
        before = self.statuses()
        self.service.stop()
        step("service stopped")
        for side in (a, b):
            text = wait_for(lambda: (lambda t: t if t != before[side.label] else None)(
                side.dock.label_text("status_label")), 20, interval=0.5, what=f"{side.label}: status change")
            check(side.obs.alive(), f"{side.label}: OBS runs on without the service; status shows {text!r}")
            side.obs.ws.call("GetVersion")
        # The pictures go on meanwhile, and each side's signalling comes back by itself.
        self.check_pictures("service away")
        self.service.start()
        step("service restarted")
        for side in (a, b):
            wait_for(lambda: side.dock.label_text("status_label") == "connected", 30, interval=0.2,
                     what=f"{side.label}: status 'connected' again once the service is back")
            step(f"{side.label}: signalling back by itself, the link never restarted")
        self.check_pictures("service back")
        for side in (a, b):
            side.dock.set_switch("master_switch", False)
            side.dock.wait_label("status_label", "Duetcast wyłączony — nie działa w tle")
            self.switch_on(side)
            self.log_in(side, PASSWORD, create_account=False)
        code = self.create_room(a)
        step(f"PC A: new room after the restart, invite code {code}")
        self.wait_pictures(self.join(b, code))
        self.check_pictures("relinked")
        self.check_settings_kept()

        # One OBS closed while linked: the other keeps running and shows the loss.
        check(b.obs.close(), "PC B: closed by its window's close button, OBS exited")
        self.check_shutdown(b)
        # The peer's departure, or the connection state that follows it, whichever came last.
        text = a.dock.wait_label("status_label", [f"{b.login} · offline", "disconnected", "failed", "closed"],
                                 timeout=30)
        check(a.obs.alive(), f"PC A: keeps running after PC B left; status shows {text!r}")
        self.screenshot("pc-b-closed")
        self.check_settings_kept([a])
        check(a.obs.close(), "PC A: closed by its window's close button, OBS exited")
        self.check_shutdown(a)
        if self.failures:
            raise Failure("; ".join(self.failures))

    def check_shutdown(self, side):
        """A shutdown problem is noted and the run goes on, so the other side is checked too."""
        problems = side.obs.shutdown_report()
        if problems:
            self.failures.append(f"{side.label}: {', '.join(problems)} in {side.obs.log_path()}")
            step(f"FAILED: {side.label}: clean shutdown without leaks: {', '.join(problems)}")
        else:
            step(f"ok: {side.label}: clean shutdown, no leaks reported by libobs")

    def demo(self):
        code, clicked = self.link()
        print(f"\nInvite code: {code}  (PC A created the room, PC B joined with it)\n", flush=True)
        times = self.wait_pictures(clicked, timeout=60)
        step(f"B's picture on A {times['PC A']:.2f} s after the click on Dołącz")
        paths = self.screenshot("linked")
        print("Screenshots: " + ", ".join(paths), flush=True)
        self.print_render("linked")
        deadline = time.monotonic() + self.args.seconds if self.args.seconds else None
        # Reading a picture out of a busy OBS takes a second or more, so a helper thread keeps the
        # latest status lines and pictures (and the screenshots) fresh while this loop prints once
        # a second.
        seen = {side.label: ("?", "?") for side in (self.a, self.b)}
        stop = threading.Event()

        def reader():
            last_shot = time.monotonic()
            while not stop.is_set():
                for side, other in ((self.a, self.b), (self.b, self.a)):
                    picture = side.remote_picture()
                    sees = picture is not None and shows(picture, other.reference, side.reference)[0]
                    seen[side.label] = (side.dock.label_text("status_label"),
                                        "widzi " + other.label if sees else "brak obrazu")
                if time.monotonic() - last_shot > 10:
                    self.screenshot("linked")
                    last_shot = time.monotonic()

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        try:
            while deadline is None or time.monotonic() < deadline:
                print(time.strftime("%H:%M:%S ") + " | ".join(
                    f"{label}: {status!r}, {picture}" for label, (status, picture) in seen.items()), flush=True)
                time.sleep(1.0)
        finally:
            stop.set()
            thread.join()
        for side in (self.a, self.b):
            side.obs.close()

    def tear_down(self):
        for side in (getattr(self, "a", None), getattr(self, "b", None)):
            if side and side.obs.alive():
                side.obs.close(timeout=15)
        if getattr(self, "a11y", None):
            self.a11y.close()
        self.processes.stop_all()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder with the plug-in and duetcast-server")
    parser.add_argument("--xclose", required=True, help="the duetcast-xclose program")
    parser.add_argument("--mode", choices=["test", "demo", "latency"], default="test")
    parser.add_argument("--out", default=None, help="folder for OBS homes, logs and screenshots")
    parser.add_argument("--seconds", type=float, default=0, help="demo: stop after this many seconds")
    parser.add_argument("--xvfb", action="store_true", help="always use a private Xvfb screen")
    parser.add_argument("--cpu-seconds", type=float, default=4, help="test: length of each CPU sample")
    parser.add_argument("--samples", type=int, default=40, help="latency: samples of each direction")
    parser.add_argument("--canvas", default=CANVAS, help="OBS's base and output size, WIDTHxHEIGHT")
    parser.add_argument("--preview", action=argparse.BooleanOptionalAction, default=None,
                        help="OBS's preview in its main window (default: on, off in the latency mode)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.xclose = os.path.abspath(args.xclose)
    if args.preview is None:
        # The screenshots of the test and the demo show the link in the preview; the latency mode
        # reads the sources over obs-websocket and spares the render.
        args.preview = args.mode != "latency"
    if not args.out:
        args.out = os.path.join(args.build, "two-obs")
    # Ctrl-C and SIGTERM end the run through the same tidy path.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    duet = Duet(args)
    status = 0
    try:
        duet.set_up()
        if args.mode == "test":
            duet.test()
            print("\nPASS: two OBS windows linked through the dock; pictures, sound, failure paths and "
                  "clean exits checked", flush=True)
        elif args.mode == "latency":
            run_benchmark(duet, args.samples, step)
        else:
            duet.demo()
    except KeyboardInterrupt:
        step("stopping")
    except (Failure, TimeoutError, RuntimeError, RequestFailed, LookupError) as error:
        print(f"\nFAIL: {error}", flush=True)
        # An OBS that went away explains most of what follows it.
        for side in (getattr(duet, "a", None), getattr(duet, "b", None)):
            if side and side.obs.process and not side.obs.alive():
                code = side.obs.process.returncode
                how = f"killed by signal {-code}" if code < 0 else f"exit status {code}"
                print(f"{side.label}: OBS is gone ({how}); its log: {side.obs.log_path()}", flush=True)
        try:
            duet.screenshot("failure")
            print(f"screenshots of the failure in {duet.screens}", flush=True)
        except (OSError, subprocess.SubprocessError):
            pass  # no screenshot of a display that is gone
        status = 1
    finally:
        duet.tear_down()
    return status


if __name__ == "__main__":
    sys.exit(main())
