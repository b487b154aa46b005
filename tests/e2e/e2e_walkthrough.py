#!/usr/bin/env python3
"""The README's walkthrough end to end, on loopback, with every directory of its own.

The local relay, the application (which starts the filter as its child), the phone simulator and
curl run as real processes; a local TLS server plays the blocked site. The site is blocked before
the application starts and the phone is paired with it then, because neither the panel nor the
pairing window can be driven from outside (see seed_pairing.cpp).

Usage: e2e_walkthrough.py VANTRYKEY VANTRYFILTER VANTRY_RELAY MAKE_DEV_CERTS VANTRY_PHONE \
           STORE_STATE SEED_PAIRING
"""
import http.server
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

APP, FILTER, RELAY, MAKE_DEV_CERTS, PHONE, STORE_STATE, SEED_PAIRING = sys.argv[1:8]
del sys.argv[1:8]

SITE = "blocked-site.test"
PAGE = b"hello from the blocked site\n"
STEP_TIMEOUT = 30  # seconds for any one step to come true


class Page(http.server.BaseHTTPRequestHandler):
    """The blocked site: PAGE for every request."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *arguments):
        pass


class Process:
    """A program started by the test, its output (stdout and stderr together) kept in a file."""

    def __init__(self, arguments, log, env):
        self.log = log
        self.file = open(log, "w")
        self.popen = subprocess.Popen(arguments, env=env, stdout=self.file, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log, errors="replace") as file:
            return file.read()

    def wait_for(self, pattern):
        """The first match of pattern in the output, waiting for it."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if match := re.search(pattern, self.output()):
                return match
            if self.popen.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} from {self.popen.args[0]}:\n{self.output()}")

    def children(self):
        path = f"/proc/{self.popen.pid}/task/{self.popen.pid}/children"
        try:
            with open(path) as file:
                return [int(pid) for pid in file.read().split()]
        except OSError:
            return []

    def stop(self):
        """Ends the program with SIGTERM (once) and gives its exit status, negative if killed."""
        if self.popen.returncode is not None:
            return self.popen.returncode
        # The application stops its filter when SIGTERM ends it; had it to be killed, the filter
        # would live on, so its children are ended by their ids too.
        children = self.children()
        self.popen.terminate()
        try:
            self.popen.wait(10)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(10)
        self.file.close()
        for pid in children:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        return self.popen.returncode


class Walkthrough(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.work = tempfile.TemporaryDirectory(prefix="vantry-e2e-")
        self.addCleanup(self.work.cleanup)
        root = self.work.name
        self.dirs = {name: os.path.join(root, name)
                     for name in ("store", "config", "state", "cache", "tmp", "phone", "relay-certs")}
        for path in self.dirs.values():
            os.makedirs(path)
        # The application, the phone helper and the filter see only these directories; no session
        # bus, so the application runs the filter as its own child process.
        self.env = dict(os.environ,
                        VANTRY_STORE_DIR=self.dirs["store"],
                        XDG_CONFIG_HOME=self.dirs["config"],
                        XDG_STATE_HOME=self.dirs["state"],
                        XDG_CACHE_HOME=self.dirs["cache"],
                        TMPDIR=self.dirs["tmp"],
                        USER=f"e2e-{os.getpid()}",
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={root}/no-session-bus",
                        QT_QPA_PLATFORM="offscreen",
                        VANTRY_LOG="stderr")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

        self.site_certificate = os.path.join(root, "site.pem")
        site_key = os.path.join(root, "site-key.pem")
        self.run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                          "-subj", f"/CN={SITE}", "-addext", f"subjectAltName=DNS:{SITE}",
                          "-keyout", site_key, "-out", self.site_certificate])
        site_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        site_tls.load_cert_chain(self.site_certificate, site_key)
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        site.socket = site_tls.wrap_socket(site.socket, server_side=True)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        self.addCleanup(site.server_close)
        self.addCleanup(site.shutdown)
        self.site_port = site.server_address[1]

        certs = self.dirs["relay-certs"]
        self.run_checked(["bash", MAKE_DEV_CERTS, certs])
        self.relay = self.start("relay", [RELAY, "--cert", f"{certs}/server.pem",
                                          "--key", f"{certs}/server-key.pem", "--port", "0"])
        relay_port = self.relay.wait_for(r"listening on (\d+)").group(1)
        self.relay_url = f"https://127.0.0.1:{relay_port}"
        self.relay_ca = f"{certs}/ca.pem"

    def logs(self):
        """What the relay and the application said, for a failure's message."""
        return "".join(f"\n--- {os.path.basename(p.log)}\n{p.output()[-4000:]}" for p in self.processes)

    def run_checked(self, arguments):
        done = subprocess.run(arguments, env=self.env, capture_output=True, text=True,
                              timeout=STEP_TIMEOUT)
        self.assertEqual(done.returncode, 0, f"{arguments[0]} failed:\n{done.stdout}{done.stderr}")
        return done.stdout

    def start(self, name, arguments, **env):
        process = Process(arguments, os.path.join(self.work.name, f"{name}.log"),
                          dict(self.env, **env))
        self.addCleanup(process.stop)
        self.processes.append(process)
        return process

    def phone(self, *command):
        return subprocess.run([PHONE, "--relay", self.relay_url, "--ca", self.relay_ca,
                               "--dir", self.dirs["phone"], "--timeout-ms", "10000", *command],
                              env=self.env, capture_output=True, text=True, timeout=STEP_TIMEOUT)

    def phone_until_done(self, *command):
        """The phone's command, tried again until the application is on the relay with its state."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            done = self.phone(*command)
            not_yet = "offline" in done.stderr or "(no_state)" in done.stderr
            if not not_yet or time.monotonic() > deadline:
                return done
            time.sleep(0.2)

    def browse(self):
        """curl through the filter's SOCKS proxy, by name, as the README says."""
        return subprocess.run(["curl", "--socks5-hostname", f"127.0.0.1:{self.proxy_port}",
                               "--cacert", self.site_certificate, "--max-time", "10", "-sS",
                               f"https://{SITE}/"],
                              env=self.env, capture_output=True, timeout=STEP_TIMEOUT)

    def browse_until(self, outcome):
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            done = self.browse()
            if outcome(done) or time.monotonic() > deadline:
                return done
            time.sleep(0.1)

    @staticmethod
    def loaded(done):
        return done.stdout == PAGE

    @staticmethod
    def refused_by_the_proxy(done):
        # Not a fetch that the lock cut mid-handshake (curl 35) while the filter took the new
        # state: the one after it, which the proxy refuses.
        return done.returncode == 97

    def test_block_lock_refuse_unlock(self):
        self.walk()

    def test_block_lock_refuse_unlock_with_the_store_service(self):
        # As the system service keeps the state: the filter, started by the application here,
        # serves the store on a socket, and the application keeps the state and the phone's key
        # there. The key that the application's settings hold is carried over to it first.
        self.walk(VANTRY_STORE_SOCKET=os.path.join(self.work.name, "store.sock"))

    def walk(self, **app_env):
        # The site is on the blocklist, with programs that are not GUI apps blocked too (curl is
        # one), and the phone is paired; all before the application's first start.
        self.run_checked([STORE_STATE, self.dirs["store"], "unlocked", "agents", SITE])
        self.run_checked([SEED_PAIRING, self.dirs["phone"], "E2E Computer"])

        app = self.start("vantrykey", [APP],
                         VANTRY_RELAY_URL=self.relay_url, VANTRY_RELAY_CA=self.relay_ca,
                         VANTRY_FILTER_PROGRAM=FILTER,
                         VANTRY_FILTER_ARGUMENTS=(f"--listen 127.0.0.1:0 "
                                                  f"--connect-to {SITE}:443=127.0.0.1:{self.site_port}"),
                         **app_env)
        self.proxy_port = int(app.wait_for(r"proxy listening on 127\.0\.0\.1:(\d+)").group(1))
        # No tray on the offscreen platform: the panel window is how the user gets in.
        app.wait_for(r"no system tray: showing the control panel window")
        if "VANTRY_STORE_SOCKET" in app_env:
            app.wait_for(r"store service listening")
            app.wait_for(r"phone key carried from the application's settings to the store service")

        before = self.browse_until(self.loaded)
        self.assertEqual(before.stdout, PAGE, f"unlocked, the site should load: {before.stderr}")

        saved_lock = os.path.join(self.work.name, "lock-request.json")
        locked = self.phone_until_done("--save-request", saved_lock, "lock")
        self.assertEqual(locked.returncode, 0, locked.stderr + self.logs())
        self.assertEqual(locked.stdout.strip(), "locked")

        refused = self.browse_until(self.refused_by_the_proxy)
        self.assertNotEqual(refused.stdout, PAGE, "locked, the site should be refused")
        self.assertEqual(refused.returncode, 97,  # curl: the proxy refused the connection
                         f"locked, the proxy should refuse the site: {refused.stderr}")

        unlocked = self.phone("unlock")
        self.assertEqual(unlocked.returncode, 0, unlocked.stderr + self.logs())
        self.assertEqual(unlocked.stdout.strip(), "unlocked")

        loads = self.browse_until(self.loaded)
        self.assertEqual(loads.stdout, PAGE, f"unlocked with the tag, the site should load: "
                                             f"{loads.stderr}")

        # The lock request replayed: its challenge was used up, so the computer stays unlocked.
        replayed = self.phone("resend", "lock", saved_lock)
        self.assertEqual(replayed.returncode, 1, replayed.stdout + replayed.stderr)
        self.assertEqual(self.browse().stdout, PAGE, "a replayed lock should change nothing")

        # SIGTERM ends the application cleanly: under the sanitizers a leak left by an unfinished
        # quit turns the status non-zero.
        self.assertEqual(app.stop(), 0, app.output()[-8000:])


if __name__ == "__main__":
    unittest.main()
