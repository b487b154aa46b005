#!/usr/bin/env python3
"""Real clients through the filter's local proxy, against a local TLS server, all on loopback.

Usage: proxy_integration.py VANTRYFILTER STORE_STATE VANTRYCTL
"""
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
from harness import ALLOWED, BLOCKED, make_certificate, proxy_port, socks_connect, wait_until  # noqa: E402

FILTER, STORE_STATE, VANTRYCTL = sys.argv[1:4]
del sys.argv[1:4]


class TLSServer:
    """Answers "GET" with a short page and echoes anything else, one thread per connection."""

    def __init__(self, certificate, key):
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(certificate, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(client,), daemon=True).start()

    def talk(self, client):
        try:
            with self.context.wrap_socket(client, server_side=True) as tls:
                while data := tls.recv(65536):
                    self.received.append(data)
                    if data.startswith(b"GET"):
                        body = b"hello from the test site\n"
                        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                                    % (len(body), body))
                        return
                    tls.sendall(data)
        except (OSError, ssl.SSLError):
            pass


class ProxyIntegration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.store = os.path.join(cls.work.name, "store")
        certificate, key = make_certificate(cls.work.name, ALLOWED, BLOCKED)
        cls.certificate = certificate
        cls.client_context = ssl.create_default_context(cafile=certificate)
        cls.site = TLSServer(certificate, key)
        cls.echo = socket.create_server(("127.0.0.1", 0))  # a plain TCP peer for the DNS port
        threading.Thread(target=cls.echo_forever, daemon=True).start()
        cls.set_state("locked")
        site = f"127.0.0.1:{cls.site.port}"
        cls.log_path = os.path.join(cls.work.name, "filter.log")
        with open(cls.log_path, "w") as log:
            cls.filter = subprocess.Popen(
                [FILTER, "--listen", "127.0.0.1:0",
                 "--connect-to", f"{ALLOWED}:443={site}", "--connect-to", f"{BLOCKED}:443={site}",
                 "--connect-to", f"127.0.0.1:443={site}",
                 "--connect-to", f"{BLOCKED}:53=127.0.0.1:{cls.echo.getsockname()[1]}"],
                env=dict(os.environ, VANTRY_STORE_DIR=cls.store, VANTRY_LOG="stderr"), stderr=log)
        cls.proxy_port = proxy_port(cls.filter, cls.log)

    @classmethod
    def log(cls):
        with open(cls.log_path) as log:
            return log.read()

    @classmethod
    def tearDownClass(cls):
        cls.filter.terminate()
        cls.filter.wait(10)
        cls.work.cleanup()

    @classmethod
    def echo_forever(cls):
        while True:
            client, _ = cls.echo.accept()
            threading.Thread(target=lambda c=client: [c.sendall(d) for d in iter(lambda: c.recv(4096), b"")],
                             daemon=True).start()

    @classmethod
    def set_state(cls, lock):
        # Blocking agents too: the clients here are command-line programs, not GUI apps.
        subprocess.run([STORE_STATE, cls.store, lock, "agents", BLOCKED], check=True)

    def lock_and_wait(self, lock):
        """Saves the state through the store and waits until the filter acts on it."""
        self.set_state(lock)

        def enforced():
            probe, reply = socks_connect(self.proxy_port, BLOCKED, 443)
            probe.close()
            return (reply == 0x02) == (lock == "locked")
        wait_until(enforced, f"the filter to enforce the {lock} state")

    def curl(self, *arguments):
        return subprocess.run(["curl", "--silent", "--show-error", "--max-time", "10", "--cacert",
                               self.certificate, *arguments], capture_output=True, text=True)

    def test_sites_through_each_kind_of_client(self):
        self.lock_and_wait("locked")
        proxy = f"127.0.0.1:{self.proxy_port}"
        via = {
            "socks5-hostname": lambda site: ["--socks5-hostname", proxy, f"https://{site}/"],
            # With an address, the proxy learns the name only from the ClientHello it peeks.
            "socks5": lambda site: ["--socks5", proxy, "--resolve", f"{site}:443:127.0.0.1", f"https://{site}/"],
            "http-connect": lambda site: ["--proxy", f"http://{proxy}", f"https://{site}/"],
        }
        for name, arguments in via.items():
            with self.subTest(client=name):
                loaded = self.curl(*arguments(ALLOWED))
                self.assertEqual(loaded.returncode, 0, loaded.stderr)
                self.assertIn("hello from the test site", loaded.stdout)
                refused = self.curl(*arguments(BLOCKED))
                self.assertNotEqual(refused.returncode, 0)
                self.assertNotIn("hello from the test site", refused.stdout)
        self.assertIn("403", self.curl(*via["http-connect"](BLOCKED)).stderr)
        self.lock_and_wait("unlocked")
        for name, arguments in via.items():
            with self.subTest(client=name, state="unlocked"):
                loaded = self.curl(*arguments(BLOCKED))
                self.assertEqual(loaded.returncode, 0, loaded.stderr)

    def test_locking_cuts_a_watched_connection_at_its_next_outbound_data(self):
        self.lock_and_wait("unlocked")
        sock, reply = socks_connect(self.proxy_port, BLOCKED, 443)
        self.assertEqual(reply, 0)
        tls = self.client_context.wrap_socket(sock, server_hostname=BLOCKED)
        tls.sendall(b"ping")
        self.assertEqual(tls.recv(4), b"ping")
        self.lock_and_wait("locked")
        with self.assertRaises((OSError, ssl.SSLError, AssertionError)):
            tls.sendall(b"after the lock")
            data = tls.recv(64)
            self.assertNotEqual(data, b"")  # an orderly end also counts as cut
            raise AssertionError("still open")
        self.assertNotIn(b"after the lock", b"".join(self.site.received))

    def test_dns_port_flows_pass_while_locked(self):
        self.lock_and_wait("locked")
        sock, reply = socks_connect(self.proxy_port, BLOCKED, 53)
        self.assertEqual(reply, 0)
        # A message over TCP follows its length; the filter reads it before it passes.
        sock.sendall(b"\x00\x06 query")
        self.assertEqual(sock.recv(64), b"\x00\x06 query")

    def test_a_users_idle_connections_leave_room_for_its_next_request(self):
        # A browser with many tabs keeps hundreds of connections that send nothing for a while:
        # here more than twice the share of 256 that one user may hold.
        idle = [socket.create_connection(("127.0.0.1", self.proxy_port)) for _ in range(600)]
        try:
            # Once all are taken, the oldest beyond the share have given their places.
            poller = select.poll()
            for sock in idle:
                poller.register(sock, select.POLLIN)
            wait_until(lambda: len(poller.poll(0)) >= len(idle) - 256,
                       "the proxy to close the oldest beyond the share")
            loaded = self.curl("--socks5-hostname", f"127.0.0.1:{self.proxy_port}", f"https://{ALLOWED}/")
            self.assertEqual(loaded.returncode, 0, loaded.stderr)
            self.assertIn("hello from the test site", loaded.stdout)
        finally:
            for sock in idle:
                sock.close()

    def test_client_hello_split_over_segments_is_still_read(self):
        self.lock_and_wait("locked")
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        handshake = self.client_context.wrap_bio(incoming, outgoing, server_hostname=BLOCKED)
        with self.assertRaises(ssl.SSLWantReadError):
            handshake.do_handshake()
        hello = outgoing.read()
        sock, reply = socks_connect(self.proxy_port, "127.0.0.1", 443, as_address=True)
        self.assertEqual(reply, 0)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(hello[:40])
        time.sleep(0.05)
        sock.sendall(hello[40:])
        # The whole hello names the blocked site: the proxy closes without passing it on.
        try:
            self.assertEqual(sock.recv(64), b"")
        except ConnectionResetError:
            pass
        result = subprocess.run([VANTRYCTL, "judge", BLOCKED], capture_output=True, text=True,
                                env=dict(os.environ, VANTRY_STORE_DIR=self.store))
        self.assertEqual(result.stdout.strip(), f"enforce=drop name={BLOCKED} from=host carrier=tcp")


if __name__ == "__main__":
    unittest.main(verbosity=2)
