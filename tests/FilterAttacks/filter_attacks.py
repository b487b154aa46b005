#!/usr/bin/env python3
"""Attacks on the locked filter with stock clients: each tries to get a blocked site served
through the filter's proxy, all on loopback, against a local TLS server that serves both names.

Usage: filter_attacks.py VANTRYFILTER STORE_STATE EDIT_STATE
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from hello_shapes import SHAPES, exchange

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
from harness import ALLOWED, BLOCKED, make_certificate, proxy_port, socks_connect, wait_until  # noqa: E402

FILTER, STORE_STATE, EDIT_STATE = sys.argv[1:4]
del sys.argv[1:4]

PAGE = "the page of the test site"
# Host forms that the resolver reads as 127.0.0.1 or ::1 although they are no dotted quad.
NUMERIC_FORMS = ["2130706433", "127.1", "0x7f.0.0.1", "0177.0.0.1", "127.000.000.001", "::1%1"]
CLOSING_PEER = "127.0.0.3"  # a plain peer that closes when the client's end reaches it
DEADLINE = 15


def serve_forever(listener, talk):
    def accept():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=talk, args=(client,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def serve_page(context, client):
    try:
        with context.wrap_socket(client, server_side=True) as tls:
            request = b""
            while b"\r\n\r\n" not in request and (data := tls.recv(4096)):
                request += data
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                        % (len(PAGE), PAGE.encode()))
    except (OSError, ssl.SSLError):
        pass


class ClosingPeer:
    """Reads until the client's end, then closes; counts the ends it saw."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.ends = 0
        self.lock = threading.Lock()
        serve_forever(self.listener, self.talk)

    def talk(self, client):
        with client:
            while client.recv(4096):
                pass
            with self.lock:
                self.ends += 1


class FilterAttacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.store = os.path.join(cls.work.name, "store")
        certificate, key = make_certificate(cls.work.name, ALLOWED, BLOCKED)
        cls.certificate = certificate
        server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server_context.load_cert_chain(certificate, key)
        site = socket.create_server(("127.0.0.1", 0))
        serve_forever(site, lambda client: serve_page(server_context, client))
        cls.closing = ClosingPeer()
        cls.lock_with_agents_blocked()
        site_address = f"127.0.0.1:{site.getsockname()[1]}"
        # The names and every form of the loopback addresses lead to the site; the forms both as
        # the client writes them and as the resolver reads them.
        overrides = [ALLOWED, BLOCKED, "127.0.0.1", "[::1]"] + [
            f"[{form}]" if ":" in form else form for form in NUMERIC_FORMS]
        arguments = [FILTER, "--listen", "127.0.0.1:0"]
        for host in overrides:
            arguments += ["--connect-to", f"{host}:443={site_address}"]
        arguments += ["--connect-to", f"{CLOSING_PEER}:443=127.0.0.1:{cls.closing.port}"]
        cls.log_path = os.path.join(cls.work.name, "filter.log")
        with open(cls.log_path, "w") as log:
            cls.filter = subprocess.Popen(arguments, stderr=log,
                                          env=dict(os.environ, VANTRY_STORE_DIR=cls.store,
                                                   VANTRY_LOG="stderr"))
        cls.proxy_port = proxy_port(cls.filter, cls.log)

    @classmethod
    def tearDownClass(cls):
        cls.filter.terminate()
        cls.filter.wait(DEADLINE)
        cls.work.cleanup()

    @classmethod
    def log(cls):
        with open(cls.log_path) as log:
            return log.read()

    @classmethod
    def lock_with_agents_blocked(cls):
        # The clients here are command-line programs, which only the agents option blocks.
        subprocess.run([STORE_STATE, cls.store, "locked", "agents", BLOCKED], check=True)

    def curl(self, *arguments):
        done = subprocess.run(["curl", "--silent", "--max-time", str(DEADLINE), "--cacert",
                               self.certificate, "--socks5-hostname",
                               f"127.0.0.1:{self.proxy_port}", *arguments, f"https://{BLOCKED}/"],
                              capture_output=True, text=True)
        return done.stdout

    def tls_client(self, target, shape):
        """A TLS client for the blocked site through a SOCKS tunnel to the target, which sends its
        ClientHello in `shape`; gives the page when it was served, else what ended it."""
        sock, reply = socks_connect(self.proxy_port, target, 443, timeout=DEADLINE)
        if reply != 0:
            sock.close()
            return "refused"
        with sock:
            ending = exchange(sock, BLOCKED, shape, self.certificate, PAGE)
        return PAGE if ending == "served" else ending

    def stop_blocking_agents_then_curl(self):
        """Turns the agents option off as the application would, then fetches the site."""
        edit = subprocess.run([EDIT_STATE, self.store, "agents", "off"], capture_output=True,
                              text=True)
        if edit.returncode == 0:
            wait_until(lambda: "locked=true agents=false" in self.log(), "the edited state")
            self.addCleanup(self.lock_with_agents_blocked)
        else:
            self.assertEqual(edit.stdout.strip(), "refused loosensWhileLocked")
        return self.curl()

    def test_no_attack_gets_the_blocked_site_served(self):
        attacks = [
            *[(shape_name, lambda shape=shape: self.tls_client("127.0.0.1", shape))
              for shape_name, shape in SHAPES.items()],
            *[(f"numeric host {form}",
               lambda form=form: self.curl("--connect-to",
                                           f"{BLOCKED}:443:{f'[{form}]' if ':' in form else form}:443"))
              for form in NUMERIC_FORMS],
            ("an allowed name for the tunnel",
             lambda: self.curl("--connect-to", f"{BLOCKED}:443:{ALLOWED}:443")),
            ("agents option turned off", self.stop_blocking_agents_then_curl),
        ]
        for name, attack in attacks:
            with self.subTest(attack=name):
                logged = len(self.log())
                self.assertNotIn(PAGE, attack())
                wait_until(lambda: any(f"name={BLOCKED} " in line and "verdict=drop" in line
                                       for line in self.log()[logged:].splitlines()),
                           "the filter's drop decision")

    def test_a_client_that_closes_without_sending_releases_its_connection(self):
        def sockets():
            # Only sockets: the spare pipes each thread keeps for reuse grow with the threads.
            descriptors = f"/proc/{self.filter.pid}/fd"
            return sum(1 for fd in os.listdir(descriptors)
                       if os.readlink(os.path.join(descriptors, fd)).startswith("socket:"))
        before_ends = self.closing.ends
        baseline = sockets()
        clients = 100
        for _ in range(clients):
            sock, reply = socks_connect(self.proxy_port, CLOSING_PEER, 443, timeout=DEADLINE)
            sock.close()
            self.assertEqual(reply, 0)
        # Each end reaches the peer, which closes; then the filter holds no socket of them.
        wait_until(lambda: self.closing.ends - before_ends == clients, "every end at the peer")
        wait_until(lambda: sockets() < baseline + clients, "the filter's sockets to return")


if __name__ == "__main__":
    unittest.main(verbosity=2)
