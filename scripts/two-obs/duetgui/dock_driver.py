"""Drives the Korvan Duetcast dock of one OBS window as a person would: the widgets are found on the
accessibility bus by their accessible names, then clicked with the mouse and typed into with the
keyboard (xdotool), and what the dock shows is read back from the screen.

Two things Qt 5's accessibility bridge does not give a test directly:
- a combo box reports its current text as its name, so the four combo boxes are found by their
  order in the dock (the order of its layout);
- a QLabel with an accessible name reports no text, so a label's text is read from the screen with
  text recognition (tesseract), or from the X selection after selecting it with the mouse where the
  label lets the user select its text."""

import difflib
import os
import subprocess
import tempfile
import time
import unicodedata

import pyatspi
from gi.repository import Atspi

from .desktop import wait_for

COMBOS = ["video_source_combo", "audio_source_combo", "encoder_combo", "quality_combo"]


def fold(text):
    """Lower case without diacritics or extra spaces, for comparing recognised text."""
    text = unicodedata.normalize("NFKD", text.replace("ł", "l").replace("Ł", "L"))
    text = "".join(c for c in text if not unicodedata.combining(c))
    return " ".join(text.lower().split())


def similar(seen, expected, threshold=0.8):
    """True when `expected` appears in `seen` up to a few misread characters."""
    seen, expected = fold(seen), fold(expected)
    if expected in seen:
        return True
    matcher = difflib.SequenceMatcher(None, seen, expected, autojunk=False)
    block = max(matcher.get_matching_blocks(), key=lambda b: b.size, default=None)
    if not block:
        return False
    start = max(0, block.a - block.b)
    window = seen[start:start + len(expected)]
    return difflib.SequenceMatcher(None, window, expected, autojunk=False).ratio() >= threshold


def recognise_box(x, y, width, height):
    """The text shown in a rectangle of the screen, by text recognition."""
    with tempfile.TemporaryDirectory() as folder:
        crop = os.path.join(folder, "label.png")
        subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                        "-colorspace", "Gray", "-resize", "300%", "-negate", crop], check=True)
        # One thread: tesseract's own threads only slow it down beside two busy OBS.
        out = subprocess.run(["tesseract", crop, "-", "-l", "pol", "--psm", "6"], capture_output=True, text=True,
                             env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    return " ".join(out.stdout.split())


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True)


class DockDriver:
    def __init__(self, label, pid, shots_folder):
        self.label = label
        self.pid = pid
        self.shots_folder = shots_folder
        self.app = wait_for(self._find_app, 20, what=f"{label}: OBS on the accessibility bus")
        # Qt does not announce every change (enabled, texts of combo boxes), so nothing is cached:
        # every question goes to OBS itself.
        self.app.set_cache_mask(Atspi.Cache.NONE)
        self.app.clear_cache()
        self.dock = None
        self.main = None
        self.window = None  # X id of the dock's own (floating) window, once known
        self._widgets = {}

    def _find_app(self):
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def _children(self, acc):
        try:
            return [c for c in acc if c is not None]
        except Exception:
            return []

    def _find(self, root, predicate):
        queue = [root]
        while queue:
            acc = queue.pop(0)
            try:
                if predicate(acc):
                    return acc
            except Exception:
                pass
            queue.extend(self._children(acc))
        return None

    def main_window(self):
        if not self.main:
            self.main = wait_for(lambda: self._find(self.app, lambda a: a.getRoleName() == "frame"
                                                    and a.name.startswith("OBS ")), 10,
                                 what=f"{self.label}: main window")
        return self.main

    def find_dock(self):
        if not self.dock:
            self.dock = wait_for(lambda: self._find(self.app, lambda a: a.name == "dock_widget"), 10,
                                 what=f"{self.label}: the Korvan Duetcast dock")
        return self.dock

    def widget(self, name):
        """The dock's widget called `name`."""
        if name in self._widgets:
            return self._widgets[name]
        dock = self.find_dock()
        if name in COMBOS:
            combos = [c for c in self._children(dock) if c.getRoleName() == "combo box"]
            found = combos[COMBOS.index(name)] if len(combos) == len(COMBOS) else None
        else:
            found = self._find(dock, lambda a: a.name == name or a.description == name)
        if not found:
            raise LookupError(f"{self.label}: no widget {name} in the dock")
        self._widgets[name] = found
        return found

    # What a person sees.

    def states(self, name):
        return self.widget(name).getState()

    def enabled(self, name):
        return self.states(name).contains(pyatspi.STATE_ENABLED)

    def checked(self, name):
        return self.states(name).contains(pyatspi.STATE_CHECKED)

    def showing(self, acc):
        return acc.getState().contains(pyatspi.STATE_SHOWING)

    def extents(self, acc):
        box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def edit_text(self, name):
        text = self.widget(name).queryText()
        return text.getText(0, text.characterCount)

    def label_text(self, name):
        """The text a label shows: its accessible name when the dock names it by description,
        else what the screen shows."""
        acc = self.widget(name)
        if acc.description == name and acc.name:
            return acc.name
        try:
            text = acc.queryText()
            return text.getText(0, text.characterCount)
        except NotImplementedError:
            return self.recognise(acc)

    def recognise(self, acc):
        return recognise_box(*self.extents(acc))

    def selected_text(self, name):
        """Selects a selectable label's text with the mouse, as a person copying it would, and
        returns what that put into the X primary selection."""
        x, y, width, height = self.extents(self.widget(name))
        row = y + height // 2
        xdotool("mousemove", x + 1, row, "mousedown", 1)
        xdotool("mousemove", x + width // 2, row)
        xdotool("mousemove", x + width - 1, row, "mouseup", 1)
        time.sleep(0.2)
        out = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True, text=True)
        return out.stdout

    def wait_label(self, name, expected, timeout=20):
        """Waits until the label shows `expected`, or one of several texts when it is a list
        (recognised text compared loosely); returns the text last seen."""
        last = [""]
        choices = expected if isinstance(expected, list) else [expected]

        def shows():
            last[0] = self.label_text(name)
            return any(similar(last[0], choice) for choice in choices)

        try:
            wait_for(shows, timeout, interval=0.5, what=f"{self.label}: {name} showing {expected!r}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; it shows {last[0]!r}") from None
        return last[0]

    # What a person does.

    def click(self, acc, wait_enabled=10):
        """Clicks the middle of a widget once it is enabled and on screen. A widget that takes the
        keyboard focus on a click shows whether the click arrived; one that did not is clicked
        again, as a person would."""
        wait_for(lambda: acc.getState().contains(pyatspi.STATE_ENABLED) and self.showing(acc), wait_enabled,
                 what=f"{self.label}: {acc.name} to be enabled")
        # A window manager activates the window a person clicks; a bare X server leaves that to us.
        self.keyboard_to_dock()
        # A combo box hands the focus to its popup list and a check box shows its click by its
        # check mark, so their callers look at those instead.
        focusable = (acc.getState().contains(pyatspi.STATE_FOCUSABLE)
                     and acc.getRoleName() not in ("combo box", "check box"))
        for attempt in range(3):
            x, y, width, height = self.extents(acc)
            if os.environ.get("DUETCAST_GUI_TRACE"):
                print(f"  {self.label}: click {acc.name!r} at {x + width // 2},{y + height // 2}", flush=True)
            self.mouse_click(x + width // 2, y + height // 2)
            if not focusable:
                return
            try:
                # A button that its own click disables (Utwórz pokój) loses the focus at once.
                wait_for(lambda: acc.getState().contains(pyatspi.STATE_FOCUSED)
                         or not acc.getState().contains(pyatspi.STATE_ENABLED), 1.5, interval=0.05, what="focus")
                return
            except TimeoutError:
                where = subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True).stdout
                print(f"  {self.label}: the click on {acc.name!r} at {x + width // 2},{y + height // 2} did not "
                      f"arrive (pointer: {where.strip()}); clicking again", flush=True)
        raise TimeoutError(f"{self.label}: {acc.name} takes no click")

    @staticmethod
    def mouse_click(x, y):
        """Moves there, rests, presses and releases at a person's pace: a press and release that
        arrive in the same instant as the move are sometimes lost by Qt under load."""
        xdotool("mousemove", x, y)
        time.sleep(0.15)
        xdotool("mousedown", 1)
        time.sleep(0.08)
        xdotool("mouseup", 1)
        time.sleep(0.15)

    def press(self, name):
        self.click(self.widget(name))

    def text_length(self, name):
        return self.widget(name).queryText().characterCount

    def keyboard_to_dock(self):
        """Gives the dock's window the X keyboard focus, as a window manager does for the window a
        person clicks: on a bare X server the two OBS processes otherwise pass it between them."""
        if self.window:
            xdotool("windowfocus", self.window)
            time.sleep(0.05)

    def type_into(self, name, text, attempts=3):
        """Clicks into a line edit, empties it and types the text, and types it again should it
        not read back as typed. A password field shows only bullets, so there the number of
        characters is what is checked."""
        def typed():
            if name == "password_edit":
                return self.text_length(name) == len(text)
            return self.edit_text(name) == text

        for attempt in range(attempts):
            self.press(name)
            self.keyboard_to_dock()
            xdotool("key", "End", "shift+Home", "BackSpace")
            try:
                wait_for(lambda: self.text_length(name) == 0, 3, what=f"{self.label}: {name} to be empty")
                if text:
                    xdotool("type", "--delay", 40, text)
                wait_for(typed, 3, what=f"{self.label}: {name} to hold what was typed")
                return
            except TimeoutError:
                seen = self.text_length(name) if name == "password_edit" else repr(self.edit_text(name))
                print(f"  {self.label}: {name} holds {seen} after typing {len(text)} characters; typing again",
                      flush=True)
        raise TimeoutError(f"{self.label}: {name} does not take the typed text")

    def set_switch(self, name, on, attempts=3):
        for attempt in range(attempts):
            if self.checked(name) == on:
                return
            self.press(name)
            try:
                wait_for(lambda: self.checked(name) == on, 3, what=f"{self.label}: {name} {'on' if on else 'off'}")
                return
            except TimeoutError:
                print(f"  {self.label}: {name} did not take the click; clicking again", flush=True)
        raise TimeoutError(f"{self.label}: {name} stays {'off' if on else 'on'}")

    def choose(self, combo_name, item, attempts=3):
        """Opens the combo box with a click, goes to the item with the arrow keys (its place read
        from the list) and confirms with Enter; a choice that did not take is made again."""
        combo = self.widget(combo_name)

        def entries():
            found = []
            for child in self._children(combo):
                found += [a.name for a in self._children(child) if a.getRoleName() == "list item"]
            return found if item in found else None

        for attempt in range(attempts):
            if combo.name == item:
                return
            names = wait_for(entries, 5, what=f"{self.label}: {item!r} in {combo_name}")
            # The keyboard goes to the dock before the popup opens (moving it while the popup is
            # up closes the popup); a popup still open from a try before closes the same way.
            self.keyboard_to_dock()
            time.sleep(0.2)
            self.click(combo)
            # The popup's opening animation swallows keys; a busy OBS takes longer over it.
            time.sleep(1.0 + attempt)
            if os.environ.get("DUETCAST_GUI_TRACE"):
                subprocess.run(["import", "-silent", "-window", "root", os.path.join(self.shots_folder,
                                f"choose-{self.label[-1]}-{combo_name}-{attempt}.png")])
            # Up as often as there are items reaches the first one from anywhere.
            xdotool("key", "--delay", 40, *(["Up"] * len(names)), *(["Down"] * names.index(item)), "Return")
            try:
                wait_for(lambda: combo.name == item, 2, what=f"{self.label}: {combo_name} showing {item!r}")
                return
            except TimeoutError:
                print(f"  {self.label}: {combo_name} did not take {item!r}; choosing again", flush=True)
        raise TimeoutError(f"{self.label}: {combo_name} does not take {item!r}")

    def open_dock(self, attempts=3):
        """Docks menu, then "Korvan Duetcast", as on a first start the dock is hidden. A menu that
        opened too slowly for the click is opened again."""
        main = self.main_window()
        menu = wait_for(lambda: self._find(main, lambda a: a.getRoleName() == "menu item" and a.name == "Docks"),
                        10, what=f"{self.label}: the Docks menu")

        def dock_frame():
            return self._find(self.app, lambda a: a.getRoleName() == "frame" and a.name == "Korvan Duetcast"
                              and self.showing(a))

        for attempt in range(attempts):
            entry = self._find(menu, lambda a: a.name == "Korvan Duetcast" and self.showing(a))
            if not entry:
                self.click(menu)
                entry = wait_for(lambda: self._find(menu, lambda a: a.name == "Korvan Duetcast"
                                                    and self.showing(a)), 5,
                                 what=f"{self.label}: Korvan Duetcast in the Docks menu")
                time.sleep(0.3)
            self.click(entry)
            try:
                return wait_for(dock_frame, 5, what=f"{self.label}: the dock window")
            except TimeoutError:
                print(f"  {self.label}: the dock did not open; trying the menu again", flush=True)
        raise TimeoutError(f"{self.label}: the Korvan Duetcast dock does not open from the Docks menu")
