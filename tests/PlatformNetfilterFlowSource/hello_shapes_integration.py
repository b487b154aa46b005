#!/usr/bin/env python3
"""ClientHellos cut and paced in every way servers accept, from plain clients in a network
namespace whose link hands the filter one packet per segment (no segmentation offload, one
segment a packet, MTU 1500):
while locked, the blocked site is refused by the name each hello carries, the allowed one is
served, and a hello that never finishes serves nothing.

Usage: hello_shapes_integration.py VANTRYFILTER STORE_STATE TLS_SITE DNS_SERVER VANTRYCTL
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from netfilter_harness import *

sys.path.insert(0, os.path.join(HERE, "..", "FilterAttacks"))
from hello_shapes import SHAPES  # noqa: E402

HELLO_SHAPES = os.path.join(HERE, "..", "FilterAttacks", "hello_shapes.py")
HELLO_FLOOD = os.path.join(HERE, "hello_flood.py")
# Slow hellos of about 131 KB each, more in all than the filter copies at once (32 MiB).
FLOOD = 400


class HelloShapes(FilterInNamespaces):
    @classmethod
    def make_namespaces(cls):
        super().make_namespaces()
        if not shutil.which("ethtool"):
            raise unittest.SkipTest("missing tool: ethtool")
        run(*in_namespace(CLIENT, "ethtool", "-K", "veth0", "gso", "off", "tso", "off"))
        # TCP builds packets as large as its writes all the same, and leaves cutting them to the
        # link: so the link takes one segment a packet, as tunnels and some interfaces do.
        run("ip", "-n", CLIENT, "link", "set", "dev", "veth0", "gso_max_segs", "1")
        # A browser that sees an address change mid-load gives up on the page: the link-local
        # addresses settle first.
        wait_until(lambda: not run("ip", "-n", CLIENT, "addr", "show", "tentative").stdout.strip(),
                   "the client's addresses to settle")

    def request(self, host, shape):
        """One request for `host` with the hello in `shape`; "served" or what ended it."""
        result = run(*in_namespace(CLIENT, sys.executable, HELLO_SHAPES, SITE_V4, host, shape, self.certificate,
                                   PAGE), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_every_shape_of_hello_is_judged_by_its_name(self):
        for shape in SHAPES:
            with self.subTest(shape=shape):
                logged = len(self.log())
                self.assertNotEqual(self.request(BLOCKED, shape), "served", self.log()[logged:])
                wait_until(lambda: any(f"name={BLOCKED} from=sni" in line and "verdict=drop" in line
                                       for line in self.log()[logged:].splitlines()),
                           f"the filter's refusal by name: {self.log()[logged:]}")
                self.assertEqual(self.request(ALLOWED, shape), "served", self.log()[logged:])

    def direct_request(self, host):
        """One request whose ClientHello of a browser's size with a post-quantum key share (about
        2 KB) OpenSSL writes to the socket itself, at once: the page, or what ended it."""
        client = (f"import socket, ssl, sys\n"
                  f"sys.path.insert(0, '{os.path.dirname(HELLO_SHAPES)}')\n"
                  f"from hello_shapes import padding_protocols\n"
                  f"c = ssl.create_default_context(cafile='{self.certificate}')\n"
                  f"c.set_alpn_protocols(padding_protocols(1500))\n"
                  f"try:\n"
                  f"    t = c.wrap_socket(socket.create_connection(('{SITE_V4}', 443), timeout=20), server_hostname='{host}')\n"
                  f"    t.sendall(b'GET / HTTP/1.1\\r\\nHost: {host}\\r\\n\\r\\n')\n"
                  f"    print('served' if b'{PAGE}' in t.recv(4096) else 'unanswered')\n"
                  f"except OSError as error:\n"
                  f"    print(type(error).__name__)\n")
        result = run(*in_namespace(CLIENT, sys.executable, "-c", client), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_a_two_segment_hello_is_judged_without_waiting(self):
        logged = len(self.log())
        self.assertNotEqual(self.direct_request(BLOCKED), "served", self.log()[logged:])
        wait_until(lambda: f"name={BLOCKED} from=sni" in self.log()[logged:], "the filter's refusal by name")
        self.assertEqual(self.direct_request(ALLOWED), "served")

    def browse(self, host):
        """Loads the site in headless Chromium, whose ClientHello carries a post-quantum key
        share (about 1.8 KB): the page's text, or the error page's."""
        profile = tempfile.mkdtemp(dir=self.work.name)
        result = subprocess.run(
            in_namespace(CLIENT, "chromium", "--headless", "--no-sandbox", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update",
                         f"--user-data-dir={profile}", "--ignore-certificate-errors",
                         f"--host-resolver-rules=MAP {host} {SITE_V4}", "--dump-dom", f"https://{host}/"),
            capture_output=True, text=True, timeout=120)
        return result.stdout + result.stderr

    def test_a_browser_is_refused_the_blocked_site_and_served_the_allowed_one(self):
        if not shutil.which("chromium"):
            self.skipTest("chromium is not installed")
        logged = len(self.log())
        self.assertNotIn(PAGE, self.browse(BLOCKED), self.log()[logged:])
        wait_until(lambda: f"name={BLOCKED} from=sni" in self.log()[logged:], "the filter's refusal by name")
        self.assertIn(PAGE, self.browse(ALLOWED), self.log()[logged:])

    def unfinished(self, close):
        """A client that sends the first half of its hello, then ends its stream or waits; what
        it sees of the server."""
        client = (f"import socket, ssl\n"
                  f"c = ssl.create_default_context(cafile='{self.certificate}')\n"
                  f"i, o = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
                  f"t = c.wrap_bio(i, o, server_hostname='{ALLOWED}')\n"
                  f"try:\n"
                  f"    t.do_handshake()\n"
                  f"except ssl.SSLWantReadError:\n"
                  f"    pass\n"
                  f"hello = o.read()\n"
                  f"s = socket.create_connection(('{SITE_V4}', 443))\n"
                  f"s.sendall(hello[:len(hello) // 2])\n"
                  f"{'s.shutdown(socket.SHUT_WR)' if close else 'pass'}\n"
                  f"try:\n"
                  f"    print('answered' if s.recv(1) else 'closed', flush=True)\n"
                  f"except OSError as error:\n"
                  f"    print(type(error).__name__, flush=True)\n")
        return subprocess.Popen(in_namespace(CLIENT, sys.executable, "-c", client), stdout=subprocess.PIPE,
                                text=True)

    def test_a_hello_that_never_finishes_serves_nothing(self):
        client = self.unfinished(close=True)
        self.addCleanup(lambda: (client.kill(), client.wait(), client.stdout.close()))
        # Ended before it was whole: refused, though it named no blocked site.
        self.assertEqual(client.stdout.readline().strip(), "ConnectionResetError", self.log())
        wait_until(lambda: "hello=unfinished verdict=drop locked=true" in self.log(), "the filter's refusal")

    def test_a_flood_of_slow_hellos_stays_bounded_and_others_are_still_judged(self):
        flood = subprocess.Popen(in_namespace(CLIENT, sys.executable, HELLO_FLOOD, SITE_V4, str(FLOOD)),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (flood.kill(), flood.wait(), flood.stdin.close(), flood.stdout.close()))
        self.assertEqual(flood.stdout.readline().strip(), f"sent {FLOOD}", self.log())
        # The copies reached their bound: the looks that began first were ended, and refused.
        wait_until(lambda: "refused with its look unfinished" in self.log(), "the first looks to be ended")
        flood.stdin.write("\n")
        flood.stdin.flush()
        refused = int(flood.stdout.readline().split()[1])
        self.assertGreater(refused, 0)
        self.assertLess(refused, FLOOD)
        # While the rest of the flood waits, other connections are judged as ever.
        self.assertLoads(ALLOWED, SITE_V4)
        self.assertReset(BLOCKED, SITE_V4)
        self.assertLoads(ALLOWED, SITE_V6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
