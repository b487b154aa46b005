#!/usr/bin/env python3
"""The application on an X11 desktop with a tray that embeds icons, as a user meets it there.

Xvfb runs a window manager (openbox) and a tray (trayer); the application shows its icon there.
A click on the icon drops the panel down from it: the panel has the keyboard, so a site can be
typed at once, and it goes away on Escape and on a click elsewhere, as a drop-down does.

Usage: x11_shell.py VANTRYKEY VANTRYFILTER
Exits 77 (skipped) where a tool it needs is missing.
"""
import os
import shutil
import subprocess
import sys
import unittest

from desktop import (SKIPPED, STEP_TIMEOUT, Process, application_env, prepare_session, start_xvfb,
                     wait_for)

APP, FILTER = sys.argv[1:3]
del sys.argv[1:3]

SITE = "typed-on-x11.test"
SCREEN = (1024, 768)
PANEL_WIDTH = 340


class X11Shell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        runtime = prepare_session(cls, "vantry-x11-")
        base = {key: value for key, value in os.environ.items()
                if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # No session bus: the tray is the one that embeds icons.
        base["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(cls.directory, "no-bus")

        xvfb, display = start_xvfb(cls.directory, base, SCREEN)
        cls.processes.append(xvfb)
        cls.x11 = dict(base, DISPLAY=display)
        # The tray first: a window manager that starts takes over the windows already shown,
        # whereas one still starting may leave a window that is being shown unmapped.
        cls.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "pixel", "--width", "100", "--height", "24"], cls.x11)
        wait_for("the tray", lambda: cls.search("--onlyvisible", "--class", "^trayer$"),
                 cls.processes)
        cls.start("openbox", ["openbox"], cls.x11)
        # A window manager that has started tells the number of desktops.
        wait_for("the window manager", lambda: cls.x("get_num_desktops").strip(), cls.processes)

        home = os.path.join(cls.directory, "home")
        os.mkdir(home)
        cls.app = cls.start("vantrykey", [APP], application_env(dict(
            cls.x11, XDG_RUNTIME_DIR=runtime, HOME=home, QT_QPA_PLATFORM="xcb",
            VANTRY_STORE_DIR=os.path.join(cls.directory, "store"), VANTRY_FILTER_PROGRAM=FILTER,
            VANTRY_FILTER_ARGUMENTS="--listen 127.0.0.1:0")))

    @classmethod
    def start(cls, name, arguments, env):
        process = Process(name, arguments, env, cls.directory)
        cls.processes.append(process)
        return process

    @classmethod
    def x(cls, *arguments):
        return subprocess.run(["xdotool", *arguments], env=cls.x11, capture_output=True, text=True,
                              timeout=10).stdout

    @classmethod
    def search(cls, *criteria):
        return cls.x("search", *criteria).split()

    @classmethod
    def geometry(cls, window):
        """X, Y, WIDTH and HEIGHT of a window on the screen."""
        values = dict(line.split("=", 1) for line in
                      cls.x("getwindowgeometry", "--shell", window).split())
        return {key: int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT")}

    @classmethod
    def shown(cls, fits):
        """A shown window of the application whose geometry fits, or None."""
        for window in cls.search("--onlyvisible", "--classname", "^vantrykey$"):
            if fits(cls.geometry(window)):
                return window
        return None

    def icon(self):
        """The icon once the tray has embedded it: before that it may still move, and a click
        at its first place would miss it."""
        (tray,) = self.search("--onlyvisible", "--class", "^trayer$")[:1]
        area = self.geometry(tray)

        def embedded(g):
            return (g["WIDTH"] <= 64 and g["HEIGHT"] <= 64 and
                    area["X"] <= g["X"] and g["X"] + g["WIDTH"] <= area["X"] + area["WIDTH"] and
                    area["Y"] <= g["Y"] and g["Y"] + g["HEIGHT"] <= area["Y"] + area["HEIGHT"])

        return wait_for("the tray icon", lambda: self.shown(embedded), [self.app])

    def panel(self):
        return self.shown(lambda g: g["WIDTH"] == PANEL_WIDTH)

    def click(self, window):
        place = self.geometry(window)
        self.x("mousemove", str(place["X"] + place["WIDTH"] // 2),
               str(place["Y"] + place["HEIGHT"] // 2), "click", "1")

    def open_panel(self):
        """Clicks the icon; gives the panel once it is shown and has the keyboard."""
        self.click(self.icon())
        panel = wait_for("the panel", self.panel, [self.app])
        wait_for("the panel to have the keyboard",
                 lambda: self.x("getwindowfocus").strip() == panel, [self.app])
        return panel

    def test_the_panel_takes_the_keyboard_and_goes_away_like_a_drop_down(self):
        self.open_panel()
        self.x("type", "--delay", "10", SITE)
        self.x("key", "Return")
        wait_for("the typed site to be saved", lambda: f"saved add(domain: {SITE})" in
                 self.app.output(), [self.app])

        self.x("key", "Escape")
        wait_for("Escape to close the panel", lambda: self.panel() is None, [self.app])

        self.open_panel()
        self.x("mousemove", "100", str(SCREEN[1] - 100), "click", "1")
        wait_for("a click elsewhere to close the panel", lambda: self.panel() is None, [self.app])

        self.app.popen.terminate()
        self.assertEqual(self.app.popen.wait(STEP_TIMEOUT), 0, self.app.output())


if __name__ == "__main__":
    if missing := [tool for tool in ("Xvfb", "openbox", "trayer", "xdotool")
                   if shutil.which(tool) is None]:
        print("skipped: the X11 test needs " + ", ".join(missing) +
              " (scripts/install-deps.sh installs them)")
        sys.exit(SKIPPED)
    unittest.main()
