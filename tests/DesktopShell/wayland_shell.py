#!/usr/bin/env python3
"""The application on a Wayland desktop, as a user meets it there.

Weston runs on Xvfb (its X11 backend has a seat, so keyboard and pointer work), a stand-in tray
watcher plays the desktop's tray on a private session bus, and the application runs with Qt's
Wayland platform. The test clicks the tray item over D-Bus, types a site into the panel window,
opens the pairing window from the panel's menu, maximises it, closes it, and launches the
application a second time to bring the panel back. Where the windows are and how large they are
is read from weston's scene graph; keys and clicks go to weston through Xvfb.

Usage: wayland_shell.py VANTRYKEY VANTRYFILTER STAND_IN_TRAY_WATCHER
Exits 77 (skipped) where a tool it needs is missing.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

from desktop import (SKIPPED, STEP_TIMEOUT, Process, application_env, prepare_session, start_xvfb,
                     wait_for)

APP, FILTER, WATCHER = sys.argv[1:4]
del sys.argv[1:4]

SITE = "typed-on-wayland.test"
SOCKET = "vantry-wayland"
SCREEN = (1024, 768)


def missing_tools():
    tools = ["Xvfb", "weston", "weston-debug", "dbus-daemon", "dbus-send", "xdotool"]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if not glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so"):
        missing.append("Qt's Wayland platform (qt6-wayland)")
    return missing


class Window:
    """A toplevel as weston's scene graph shows it: the surface and its opaque content."""

    PATTERN = re.compile(r"top-level window '([^']*)'[^\n]*\n\s*position: \((-?\d+), (-?\d+)\) -> "
                         r"\((-?\d+), (-?\d+)\)\n\s*\[opaque: \((-?\d+), (-?\d+)\) -> "
                         r"\((-?\d+), (-?\d+)\)\]")

    def __init__(self, match):
        self.title = match.group(1)
        self.surface = tuple(int(match.group(i)) for i in range(2, 6))
        self.content = tuple(int(match.group(i)) for i in range(6, 10))

    def content_size(self):
        left, top, right, bottom = self.content
        return right - left, bottom - top

    def at(self, x, y):
        """A point of the content, in screen coordinates."""
        return self.content[0] + x, self.content[1] + y

    def close_button(self):
        """The middle of the close button in the title bar Qt draws (18 px, 8 px from the right)."""
        left, top, right, bottom = self.surface
        return right - 17, top + 15


class WaylandShell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        runtime = prepare_session(cls, "vantry-wayland-")
        base = {key: value for key, value in os.environ.items()
                if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}

        xvfb, display = start_xvfb(cls.directory, base, SCREEN)
        cls.processes.append(xvfb)
        cls.x11 = dict(base, DISPLAY=display)

        config = os.path.join(cls.directory, "weston.ini")
        with open(config, "w") as file:
            # No panel, and no on-screen keyboard over the windows when a text field has focus.
            file.write("[shell]\npanel-position=none\n[input-method]\npath=\n")
        cls.wayland = dict(base, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=SOCKET)
        cls.weston = cls.start("weston", ["weston", "--backend=x11-backend.so", "--use-pixman",
                                          f"--socket={SOCKET}", f"--width={SCREEN[0]}",
                                          f"--height={SCREEN[1]}", "--idle-time=0", "--debug",
                                          f"--config={config}"],
                               dict(cls.x11, XDG_RUNTIME_DIR=runtime))
        wait_for("weston's output", lambda: "Output 0" in cls.scene_graph(), [cls.weston])

        cls.bus = cls.start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=1"], base)
        address = wait_for("the session bus", lambda: cls.bus.output().strip(), [cls.bus])
        cls.session = dict(base, DBUS_SESSION_BUS_ADDRESS=address.splitlines()[0])
        cls.tray = cls.start("tray", [WATCHER], cls.session)
        wait_for("the tray", lambda: "watching" in cls.tray.output(), [cls.tray])

        home = os.path.join(cls.directory, "home")
        os.mkdir(home)
        cls.application = application_env(dict(
            cls.session, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=SOCKET, HOME=home,
            QT_QPA_PLATFORM="wayland", VANTRY_STORE_DIR=os.path.join(cls.directory, "store"),
            VANTRY_FILTER_PROGRAM=FILTER, VANTRY_FILTER_ARGUMENTS="--listen 127.0.0.1:0"),
            leak_checked=False)
        cls.app = cls.start("vantrykey", [APP], cls.application)

    @classmethod
    def start(cls, name, arguments, env, **options):
        process = Process(name, arguments, env, cls.directory, **options)
        cls.processes.append(process)
        return process

    @classmethod
    def scene_graph(cls):
        return subprocess.run(["weston-debug", "scene-graph"], env=cls.wayland, capture_output=True,
                              text=True, timeout=10).stdout

    def windows(self):
        return {window.title: window for window in map(Window, Window.PATTERN.finditer(
            self.scene_graph()))}

    def window(self, title):
        return wait_for(f"the window {title!r}", lambda: self.windows().get(title), [self.app])

    def wait_until_gone(self, title):
        wait_for(f"the window {title!r} to close", lambda: title not in self.windows(), [self.app])

    def x(self, *arguments):
        subprocess.run(["xdotool", *arguments], env=self.x11, check=True, timeout=10)

    def pointer(self):
        """Where weston's cursor image is: a rectangle around the pointer."""
        match = re.search(r"cursor[^\n]*\n\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)",
                          self.scene_graph())
        return tuple(map(int, match.groups())) if match else None

    def home_pointer(self):
        """Makes weston's pointer stand where the X pointer stands.

        Weston's X11 backend moves its pointer by the differences between X's reports and keeps
        it on its output, so the two drift apart by whatever the first report was. Pushing the
        pointer into two opposite corners brings weston's against its edges too.
        """
        for corner in ((0, 0), (SCREEN[0] - 1, SCREEN[1] - 1)):
            self.x("mousemove", *map(str, corner))

    def click(self, point):
        """Moves the pointer there, waits until weston has it there, and clicks."""
        x, y = point
        self.x("mousemove", str(x), str(y))

        def arrived():
            cursor = self.pointer()
            return cursor and cursor[0] <= x < cursor[2] and cursor[1] <= y < cursor[3]

        wait_for(f"weston's pointer at {point}", arrived, [self.app])
        self.x("click", "1")

    def test_the_panel_and_the_pairing_window(self):
        self.home_pointer()
        item = wait_for("the tray item", lambda: re.search(r"item (\S+) (\S+)", self.tray.output()),
                        [self.app])
        self.assertNotIn("Vantrykey", self.windows())  # with a tray, nothing opens at launch

        # A click on the tray item: the decorated panel window, since nobody knows where the
        # icon is; it has the keyboard, and the keyboard is in the site field.
        subprocess.run(["dbus-send", "--session", f"--dest={item.group(1)}", "--type=method_call",
                        item.group(2), "org.kde.StatusNotifierItem.Activate", "int32:0", "int32:0"],
                       env=self.session, check=True, timeout=10)
        panel = self.window("Vantrykey")
        self.assertEqual(panel.content_size()[0], 340)
        # A click on the title (which takes no focus) makes sure weston has given it the keys.
        self.click(panel.at(40, 26))
        self.x("type", "--delay", "10", SITE)
        self.x("key", "Return")
        wait_for("the typed site to be saved", lambda: f"saved add(domain: {SITE})" in
                 self.app.output(), [self.app])

        # The pairing window from the first entry of the panel's "More" menu, whose button ends
        # the title row; the entry is chosen with the keyboard, which does not wait for the menu
        # to be laid out as a click on it would.
        self.click(self.windows()["Vantrykey"].at(340 - 16 - 12, 16 + 10))
        self.x("key", "Down", "space")
        pairing = self.window("Pair iPhone")
        self.assertEqual(pairing.content_size(), (320, 360))

        # Maximised, the window takes the screen and the application lives on.
        self.x("key", "super+shift+m")
        maximised = wait_for("the pairing window to be maximised", lambda: (
            lambda window: window if window and window.surface == (0, 0, *SCREEN) else None)(
            self.windows().get("Pair iPhone")), [self.app])
        self.click(maximised.close_button())
        self.wait_until_gone("Pair iPhone")
        self.assertIsNone(self.app.popen.poll())

        # Closed, the panel comes back when the application is launched again.
        self.click(self.windows()["Vantrykey"].close_button())
        self.wait_until_gone("Vantrykey")
        again = subprocess.run([APP], env=dict(self.application, XDG_ACTIVATION_TOKEN="launch-2"),
                               capture_output=True, text=True, timeout=STEP_TIMEOUT)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.window("Vantrykey")

        self.app.popen.terminate()
        self.assertEqual(self.app.popen.wait(STEP_TIMEOUT), 0, self.app.output())


if __name__ == "__main__":
    if missing := missing_tools():
        print("skipped: the Wayland test needs " + ", ".join(missing) +
              " (scripts/install-deps.sh installs them)")
        sys.exit(SKIPPED)
    unittest.main()
