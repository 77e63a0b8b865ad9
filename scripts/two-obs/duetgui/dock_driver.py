"""Drives the Korvan Duetcast dock of one OBS window through the accessibility bus (AT-SPI), as
assistive technology does for a person: the dock's widgets are found by their accessible
descriptions (the dock gives each one its object name there), their texts are read from their
accessible names and text, buttons are pressed with their actions, fields are filled through
their editable text and read back, and a combo box takes the arrow keys once it has the focus.

Every step waits, bounded, for its visible effect, and repeats an input that left none."""

import os
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402

from .desktop import wait_for  # noqa: E402

# libatspi gives up on an answer after 0.8 s by default; an OBS busy rendering and encoding on a
# loaded machine answers later than that now and then, and a query given up on would read as a
# widget that is not there.
Atspi.set_timeout(15000, 30000)

ACTIONS = ("Press", "Toggle", "Click", "press", "toggle", "click")


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True)


def trace(text):
    if os.environ.get("DUETCAST_GUI_TRACE"):
        print("  " + text, flush=True)


class DockDriver:
    def __init__(self, label, pid):
        self.label = label
        self.pid = pid
        self.app = wait_for(self._find_app, 30, what=f"{label}: OBS on the accessibility bus")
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
            except GLib.Error:  # an application that left the bus meanwhile
                continue
        return None

    @staticmethod
    def _children(acc):
        try:
            return [c for c in acc if c is not None]
        except GLib.Error:
            return []

    def _find(self, root, predicate):
        queue = [root]
        while queue:
            acc = queue.pop(0)
            try:
                if predicate(acc):
                    return acc
            except GLib.Error:
                pass
            queue.extend(self._children(acc))
        return None

    def main_window(self):
        if not self.main:
            self.main = wait_for(lambda: self._find(self.app, lambda a: a.getRoleName() == "frame"
                                                    and a.name.startswith("OBS ")), 20,
                                 what=f"{self.label}: main window")
        return self.main

    def _dock_frame(self):
        # A floating dock is a top-level window of its own: only the application's windows are
        # looked at, as a search through all of OBS's widgets takes a busy OBS many seconds.
        for window in self._children(self.app):
            try:
                if window.getRoleName() == "frame" and window.name == "Korvan Duetcast" and self.showing(window):
                    return window
            except GLib.Error:
                continue
        return None

    def _dock_widget(self, since):
        # Looked for afresh each time under the dock's window; while a new dock window settles
        # its subtree is not always complete, so after a while the whole application is searched.
        is_dock = lambda a: a.description == "dock_widget"  # noqa: E731
        frame = self._dock_frame()
        found = frame and self._find(frame, is_dock)
        if not found and time.monotonic() - since > 10:
            found = self._find(self.app, is_dock)
        return found

    def find_dock(self):
        if not self.dock:
            try:
                since = time.monotonic()
                self.dock = wait_for(lambda: self._dock_widget(since), 40, interval=0.5,
                                     what=f"{self.label}: the Korvan Duetcast dock")
            except TimeoutError as error:
                raise TimeoutError(f"{error}; its window holds {self.outline(self._dock_frame())}") from None
        return self.dock

    def outline(self, acc, depth=2):
        """Roles, names and descriptions of a subtree, for a failure message."""
        if acc is None:
            return "nothing"
        try:
            text = f"{acc.getRoleName()} {acc.name!r} {acc.description!r}"
        except GLib.Error as error:
            return f"<{error}>"
        if depth:
            text += " [" + ", ".join(self.outline(c, depth - 1) for c in self._children(acc)) + "]"
        return text

    def widget(self, name):
        """The dock's widget whose accessible description is `name`. One found before is looked
        for again once the bus calls it defunct or no longer visible (every widget of the open
        dock is)."""
        found = self._widgets.get(name)
        if found is not None:
            states = found.getState()
            if states.contains(pyatspi.STATE_DEFUNCT) or not states.contains(pyatspi.STATE_VISIBLE):
                print(f"  {self.label}: {name} reads as stale on the bus ({self.state_names(found)}); "
                      "looking for it again", flush=True)
                found = None
                self.dock = None
                self._widgets.clear()
        if found is None:
            found = wait_for(lambda: self._find(self.find_dock(), lambda a: a.description == name), 10,
                             what=f"{self.label}: {name} in the dock")
            self._widgets[name] = found
        return found

    @staticmethod
    def state_names(acc):
        try:
            return ", ".join(sorted(pyatspi.stateToString(s) for s in acc.getState().getStates()))
        except GLib.Error as error:
            return f"<{error}>"

    # What a person sees.

    def states(self, name):
        return self.widget(name).getState()

    def checked(self, name):
        return self.states(name).contains(pyatspi.STATE_CHECKED)

    @staticmethod
    def showing(acc):
        return acc.getState().contains(pyatspi.STATE_SHOWING)

    def edit_text(self, name):
        text = self.widget(name).queryText()
        return text.getText(0, text.characterCount)

    def text_length(self, name):
        return self.widget(name).queryText().characterCount

    def label_text(self, name):
        """The text a label shows, which is its accessible name."""
        return self.widget(name).name

    def wait_label(self, name, expected, timeout=20):
        """Waits until the label's text contains `expected`, or one of several texts when it is a
        list; returns the text last seen."""
        last = [""]
        choices = expected if isinstance(expected, list) else [expected]

        def shows():
            last[0] = self.label_text(name)
            return any(choice in last[0] for choice in choices)

        try:
            wait_for(shows, timeout, interval=0.1, what=f"{self.label}: {name} showing {expected!r}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; it shows {last[0]!r}") from None
        return last[0]

    # What a person does.

    def wait_enabled(self, acc, timeout=15):
        """Waits until the widget can be used; what it takes no input in is no reason to wait for."""
        try:
            wait_for(lambda: acc.getState().contains(pyatspi.STATE_ENABLED), timeout,
                     what=f"{self.label}: {acc.description or acc.name} to be enabled")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; its states: {self.state_names(acc)}; the dock: "
                               f"{self.outline(self.dock, depth=1)}") from None

    def do_action(self, acc):
        """Runs the widget's press (or toggle) action. A call whose answer was lost on the bus may
        still have run, so it is reported rather than repeated; the caller looks at the effect."""
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        index = next((names.index(n) for n in ACTIONS if n in names), None)
        if index is None:
            raise LookupError(f"{self.label}: {acc.description or acc.name} has no press action ({names})")
        trace(f"{self.label}: {names[index]} {acc.description or acc.name!r}")
        try:
            action.doAction(index)
        except GLib.Error as error:
            print(f"  {self.label}: {names[index]} on {acc.description or acc.name!r} got no answer ({error})",
                  flush=True)

    def act(self, name, effect, what, timeout=10, attempts=3):
        """Presses the widget once it is enabled and waits for `effect`; a press that brought none
        is made again, as a person would. Returns the effect's value."""
        for attempt in range(attempts):
            acc = self.widget(name)
            if attempt:
                # The effect may only have been slow: a second press must not undo a first.
                value = effect()
                if value:
                    return value
            self.wait_enabled(acc)
            self.do_action(acc)
            try:
                return wait_for(effect, timeout, interval=0.1, what=what)
            except TimeoutError:
                print(f"  {self.label}: {name} pressed, but no sign of {what} after {timeout} s; pressing again",
                      flush=True)
        raise TimeoutError(f"{self.label}: {name} brings no {what}")

    def set_switch(self, name, on):
        self.act(name, lambda: self.checked(name) == on, f"{name} {'on' if on else 'off'}", timeout=5)

    def visible_windows(self):
        """The X windows of this OBS that are mapped and viewable."""
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name", ""],
                             capture_output=True, text=True)
        return set(out.stdout.split())

    def keyboard_to_dock(self):
        """Gives the dock's window the X keyboard focus, as a window manager does for the window a
        person clicks: on a bare X server the two OBS processes otherwise pass it between them."""
        if self.window:
            xdotool("windowfocus", self.window)

    def type_into(self, name, text, attempts=3):
        """Fills a line edit through its editable text and reads it back; what does not read back
        as given is given again. A password field reads back only as bullets, so there the number
        of characters is what is checked."""
        acc = self.widget(name)

        def holds():
            if name == "password_edit":
                return self.text_length(name) == len(text)
            return self.edit_text(name) == text

        self.wait_enabled(acc)
        for attempt in range(attempts):
            if holds():
                return
            try:
                acc.queryEditableText().setTextContents(text)
            except GLib.Error as error:
                print(f"  {self.label}: filling {name} got no answer ({error})", flush=True)
            try:
                wait_for(holds, 5, interval=0.05, what=f"{self.label}: {name} to hold {text!r}")
                return
            except TimeoutError:
                seen = self.text_length(name) if name == "password_edit" else repr(self.edit_text(name))
                print(f"  {self.label}: {name} holds {seen} after filling in {len(text)} characters; "
                      "filling in again", flush=True)
        raise TimeoutError(f"{self.label}: {name} does not take {text!r}")

    def choose(self, combo_name, item, attempts=3):
        """Opens the combo box's list with its press action, walks to the item with Home and the
        arrow keys once the list shows it highlighted, and confirms with Enter, as a person using
        the keyboard would; a choice that did not take is made again. A combo box's accessible
        name is its current text; Qt gives combo boxes no keyboard focus over the accessibility
        bus, and OBS turns off their mouse wheel, so the list is the way in."""
        combo = self.widget(combo_name)

        def items():
            found = [a for box in self._children(combo) if box.getRoleName() == "list"
                     for a in self._children(box) if a.getRoleName() == "list item"]
            return found if item in [a.name for a in found] else None

        def highlighted(acc):
            return acc.getState().contains(pyatspi.STATE_FOCUSED)

        entries = wait_for(items, 10, what=f"{self.label}: {item!r} in {combo_name}")
        names = [a.name for a in entries]
        target = entries[names.index(item)]
        self.wait_enabled(combo)
        # The list opens in an X window of its own, the one way to tell that it is open: the
        # accessibility bus reports it as showing all the time.
        closed = self.visible_windows()

        def popup_open():
            return self.visible_windows() - closed

        for attempt in range(attempts):
            if combo.name == item:
                return
            # Keys reach the list through the window that has the X keyboard focus.
            self.keyboard_to_dock()
            self.do_action(combo)
            try:
                wait_for(popup_open, 5, interval=0.05, what=f"{self.label}: the list of {combo_name}")
                for _ in range(2):
                    xdotool("key", "--delay", 60, "Home", *(["Down"] * names.index(item)))
                    try:
                        wait_for(lambda: highlighted(target), 2, interval=0.05,
                                 what=f"{self.label}: {item!r} highlighted")
                        break
                    except TimeoutError:
                        print(f"  {self.label}: {item!r} not highlighted in {combo_name}; keys again", flush=True)
                xdotool("key", "Return")
                wait_for(lambda: combo.name == item and not popup_open(), 3, interval=0.05,
                         what=f"{self.label}: {combo_name} showing {item!r}")
                return
            except TimeoutError as error:
                print(f"  {self.label}: {error}; choosing again", flush=True)
                if popup_open():
                    self.keyboard_to_dock()
                    xdotool("key", "Escape")
                    wait_for(lambda: not popup_open(), 5, interval=0.05, what=f"{self.label}: the list to close")
        raise TimeoutError(f"{self.label}: {combo_name} shows {combo.name!r}, not {item!r}")

    def open_dock(self, attempts=3):
        """Docks menu, "Korvan Duetcast": on a first start the dock is hidden."""
        main = self.main_window()
        menu = wait_for(lambda: self._find(main, lambda a: a.getRoleName() == "menu item" and a.name == "Docks"),
                        20, what=f"{self.label}: the Docks menu")
        entry = wait_for(lambda: self._find(menu, lambda a: a.name == "Korvan Duetcast"), 10,
                         what=f"{self.label}: Korvan Duetcast in the Docks menu")
        for attempt in range(attempts):
            if self._dock_frame():
                break
            self.do_action(entry)
            try:
                wait_for(self._dock_frame, 10, interval=0.2, what=f"{self.label}: the dock window")
                break
            except TimeoutError:
                print(f"  {self.label}: the dock did not open; choosing it in the menu again", flush=True)
        else:
            raise TimeoutError(f"{self.label}: the Korvan Duetcast dock does not open from the Docks menu")
        return self.find_dock()
