#!/usr/bin/env python3
"""Plain clients, with no proxy setting, against a TLS site in a network namespace of the test's
own, judged by the filter's netfilter flow source in the client's namespace. Needs root; the
rules are loaded only in the test's namespaces, which are removed at the end.

Usage: netfilter_integration.py VANTRYFILTER STORE_STATE TLS_SITE DNS_SERVER
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

FILTER, STORE_STATE, TLS_SITE, DNS_SERVER = sys.argv[1:5]
del sys.argv[1:5]
HERE = os.path.dirname(os.path.abspath(__file__))
ACCEPTING_SERVER = os.path.join(HERE, "accepting_server.py")
CONNECTION_BURST = os.path.join(HERE, "connection_burst.py")

ALLOWED = "allowed.test"
BLOCKED = "blocked.test"
PAGE = "hello from the test site"
SITE_V4 = "10.231.0.2"
SITE_V6 = "fd00:231::2"
# The site's second addresses, which only the test's DNS server names (as the blocked site).
NAMED_V4 = "10.231.0.3"
NAMED_V6 = "fd00:231::3"
CLIENT = f"vkc{os.getpid()}"
SERVER = f"vks{os.getpid()}"
OWN_MARK = 0x00030000  # the filter's own traffic, which it never judges
PLAIN_PORT = 8080  # where the site accepts and closes plain connections
QUEUE_NUMBER = 7350  # the filter's queue for new connections
QUEUE_LENGTH = 4096  # the packets it holds; further ones pass unjudged, or are dropped while locked
QUEUE_OVERFLOW = 256  # connections beyond it in the overflow cases
BURST = 50_000


def run(*arguments, check=True):
    return subprocess.run(arguments, check=check, capture_output=True, text=True)


def in_namespace(name, *arguments):
    # nsenter, not `ip netns exec`, which remounts /sys and hides the cgroup tree.
    return ["nsenter", f"--net=/run/netns/{name}", *arguments]


def wait_until(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class NetfilterIntegration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: it makes network namespaces and loads rules in them")
        missing = [tool for tool in ("ip", "nsenter", "nft", "curl", "openssl") if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest(f"missing tools: {' '.join(missing)}")
        cls.work = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.work.cleanup)
        cls.store = os.path.join(cls.work.name, "store")
        cls.make_namespaces()
        cls.certificate = os.path.join(cls.work.name, "site.pem")
        key = os.path.join(cls.work.name, "site.key")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=test site", "-keyout", key, "-out", cls.certificate,
            "-addext", f"subjectAltName=DNS:{ALLOWED},DNS:{BLOCKED}")
        cls.serve(TLS_SITE, cls.certificate, key)
        cls.serve(DNS_SERVER, f"{BLOCKED}={NAMED_V4},{NAMED_V6}")
        cls.serve(ACCEPTING_SERVER, SITE_V4, str(PLAIN_PORT))

    @classmethod
    def serve(cls, script, *arguments):
        server = subprocess.Popen(in_namespace(SERVER, sys.executable, script, *arguments),
                                  stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(lambda: (server.kill(), server.wait(), server.stdout.close()))
        if server.stdout.readline().strip() != "listening":
            raise RuntimeError(f"{script} did not start")

    @classmethod
    def make_namespaces(cls):
        for name in (CLIENT, SERVER):
            run("ip", "netns", "add", name)
            cls.addClassCleanup(run, "ip", "netns", "delete", name, check=False)
        run("ip", "link", "add", "veth0", "netns", CLIENT, "type", "veth", "peer", "name", "veth0",
            "netns", SERVER)
        for name, v4, v6 in ((CLIENT, "10.231.0.1", "fd00:231::1"), (SERVER, SITE_V4, SITE_V6)):
            run("ip", "-n", name, "addr", "add", f"{v4}/24", "dev", "veth0")
            run("ip", "-n", name, "addr", "add", f"{v6}/64", "dev", "veth0", "nodad")
            run("ip", "-n", name, "link", "set", "veth0", "up")
            run("ip", "-n", name, "link", "set", "lo", "up")
        run("ip", "-n", SERVER, "addr", "add", f"{NAMED_V4}/24", "dev", "veth0")
        run("ip", "-n", SERVER, "addr", "add", f"{NAMED_V6}/64", "dev", "veth0", "nodad")

    def setUp(self):
        self.lock = "locked"
        self.store_state(self.lock)
        self.log_path = os.path.join(self.work.name, f"filter-{self.id().split('.')[-1]}.log")
        open(self.log_path, "w").close()
        self.start_filter()
        self.addCleanup(self.stop_filter)

    def start_filter(self):
        loaded = self.log().count("netfilter rules loaded")
        with open(self.log_path, "a") as log:
            self.filter = subprocess.Popen(
                in_namespace(CLIENT, FILTER, "--flow-source", "netfilter"),
                env=dict(os.environ, VANTRY_STORE_DIR=self.store), stderr=log)
        wait_until(lambda: self.log().count("netfilter rules loaded") > loaded
                   or self.filter.poll() is not None, "the filter to load its rules")
        if self.filter.poll() is not None:
            if "no queue rule loads" in self.log():
                self.skipTest(f"this kernel cannot queue packets: {self.log()}")
            self.fail(f"the filter did not start: {self.log()}")
        self.assertTrue(self.has_table(), self.log())

    def stop_filter(self):
        if self.filter.poll() is None:
            self.filter.terminate()
            # A clean stop, with nothing for a sanitizer to report.
            self.assertEqual(self.filter.wait(10), 0, self.log())

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def has_table(self):
        return run(*in_namespace(CLIENT, "nft", "list", "table", "inet", "vantrykey"), check=False).returncode == 0

    @classmethod
    def store_state(cls, lock, agents=True):
        # Blocking agents too, unless a case says otherwise: curl is a command-line program.
        run(STORE_STATE, cls.store, lock, "agents" if agents else "gui", BLOCKED)

    def switch_to(self, lock):
        """Stores the state, unless the filter has it already, and waits for the filter to read it
        and to reload its rules: locked, they fail closed."""
        if lock == self.lock:
            return
        expected = [f"state from=stored locked={'true' if lock == 'locked' else 'false'}",
                    f"netfilter rules reloaded: fail={'closed' if lock == 'locked' else 'open'}"]
        seen = [self.log().count(line) for line in expected]
        self.store_state(lock)
        wait_until(lambda: all(self.log().count(line) > count for line, count in zip(expected, seen)),
                   f"the filter to read the {lock} state")
        self.lock = lock

    def curl(self, host, address, *options, cgroup=None):
        target = f"[{address}]" if ":" in address else address
        # In a cgroup of the test's own, when given: the shell moves itself there, then becomes curl.
        enter = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup] if cgroup else []
        return run(*in_namespace(CLIENT, *enter, "curl", *options, "--silent", "--show-error", "--max-time", "10",
                                 "--cacert", self.certificate, "--resolve", f"{host}:443:{target}",
                                 f"https://{host}/"), check=False)

    def assertLoads(self, host, address, cgroup=None):
        result = self.curl(host, address, cgroup=cgroup)
        self.assertEqual(result.returncode, 0, result.stderr + self.log())
        self.assertIn(PAGE, result.stdout)

    def assertReset(self, host, address, cgroup=None):
        # A reset, not a time-out: the client learns at once.
        result = self.curl(host, address, cgroup=cgroup)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("reset by peer", result.stderr, self.log())

    def test_sites_by_address_in_both_families(self):
        cases = [
            ("locked", ALLOWED, SITE_V4, self.assertLoads),
            ("locked", ALLOWED, SITE_V6, self.assertLoads),
            ("locked", BLOCKED, SITE_V4, self.assertReset),
            ("locked", BLOCKED, SITE_V6, self.assertReset),
            ("unlocked", BLOCKED, SITE_V4, self.assertLoads),
            ("unlocked", BLOCKED, SITE_V6, self.assertLoads),
        ]
        for lock, host, address, expect in cases:
            with self.subTest(lock=lock, host=host, address=address):
                self.switch_to(lock)
                expect(host, address)

    def resolve(self, name, record_type):
        """Asks the test's DNS server from the client's namespace, as a program would."""
        query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                 + b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
                 + b"\x00" + record_type.to_bytes(2, "big") + b"\x00\x01")
        ask = (f"import socket\n"
               f"s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               f"s.settimeout(10)\n"
               f"s.sendto({query!r}, ('{SITE_V4}', 53))\n"
               f"print(len(s.recv(512)))\n")
        result = run(*in_namespace(CLIENT, sys.executable, "-c", ask), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_address_named_by_a_dns_answer_carries_that_name(self):
        # The ClientHello names the allowed site; only the DNS answer says whose address it is.
        self.assertLoads(ALLOWED, NAMED_V4)
        self.resolve(BLOCKED, 1)
        self.resolve(BLOCKED, 28)
        for address in (NAMED_V4, NAMED_V6):
            with self.subTest(address=address):
                result = self.curl(ALLOWED, address, "--verbose")
                self.assertNotEqual(result.returncode, 0)
                # Refused at its SYN, by the reset the rules send.
                self.assertIn("Connection refused", result.stderr, self.log())
        self.switch_to("unlocked")
        self.assertLoads(ALLOWED, NAMED_V6)

    def test_locking_ends_a_watched_connection_without_its_client_writing(self):
        self.switch_to("unlocked")
        # One request on a kept connection, then a wait for the server's next word; told to go on,
        # a client whose connection still stands writes again.
        client = (f"import os, socket, ssl, sys\n"
                  f"c = ssl.create_default_context(cafile='{self.certificate}')\n"
                  f"t = c.wrap_socket(socket.create_connection(('{SITE_V4}', 443)), server_hostname='{BLOCKED}')\n"
                  f"request = b'GET / HTTP/1.1\\r\\nHost: {BLOCKED}\\r\\n\\r\\n'\n"
                  f"t.sendall(request)\n"
                  f"print('answered' if b'{PAGE}' in t.recv(4096) else 'unanswered', flush=True)\n"
                  # Below TLS, which reads a reset as a plain end: the socket tells them apart.
                  f"raw = socket.socket(fileno=os.dup(t.fileno()))\n"
                  f"def outcome(act):\n"
                  f"    try:\n"
                  f"        return 'open' if act() else 'closed'\n"
                  f"    except OSError as error:\n"
                  f"        return type(error).__name__\n"
                  f"print(outcome(lambda: raw.recv(1)), flush=True)\n"
                  f"sys.stdin.readline()\n"
                  f"print(outcome(lambda: t.sendall(request) or raw.recv(1)), flush=True)\n")
        process = subprocess.Popen(in_namespace(CLIENT, sys.executable, "-c", client), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close()))
        self.assertEqual(process.stdout.readline().strip(), "answered")
        self.switch_to("locked")
        wait_until(lambda: "refused after a state change" in self.log(), "the watched flow's refusal")
        self.assertIn("marked=true", self.log())
        if "closed=true" in self.log():
            # The filter destroyed the socket: the waiting read ends at once.
            self.assertEqual(process.stdout.readline().strip(), "ConnectionAbortedError", self.log())
        else:
            # A kernel that cannot destroy sockets: the connection is cut at its next write.
            process.stdin.write("go\n")
            process.stdin.flush()
            self.assertEqual(process.stdout.readline().strip(), "open", self.log())
            self.assertEqual(process.stdout.readline().strip(), "ConnectionResetError", self.log())

    def application_scope(self):
        """A desktop application's scope of the test's own in the unified cgroup tree."""
        with open("/proc/mounts") as mounts:
            roots = [line.split()[1] for line in mounts if line.split()[2] == "cgroup2"]
        if not roots:
            self.skipTest("no unified cgroup tree to make an application's scope in")
        scope = os.path.join(roots[0], f"app-org.vantrykey.TestBrowser-{os.getpid()}.scope")
        try:
            os.mkdir(scope)
        except OSError as error:
            self.skipTest(f"cannot make a cgroup: {error}")
        self.addCleanup(os.rmdir, scope)
        return scope

    def test_without_agents_only_a_gui_app_is_refused(self):
        scope = self.application_scope()
        expected = "state from=stored locked=true agents=false"
        seen = self.log().count(expected)
        self.store_state("locked", agents=False)
        wait_until(lambda: self.log().count(expected) > seen, "the filter to read the state")
        # The process behind each flow is found by its socket.
        self.assertReset(BLOCKED, SITE_V4, cgroup=scope)
        self.assertReset(BLOCKED, SITE_V6, cgroup=scope)
        self.assertLoads(BLOCKED, SITE_V4)
        # QUIC without a name: dropped for the GUI app, echoed for the other program. Each
        # sender keeps its socket until told, so that the filter finds who holds it.
        drops = self.log().count("from=quic verdict=drop")
        gui = self.quic(SITE_V6, cgroup=scope)
        wait_until(lambda: self.log().count("from=quic verdict=drop") > drops, "the QUIC flow's drop")
        other = self.quic(SITE_V4)
        self.assertEqual(other.stdout.readline().strip(), "echoed", self.log())
        for sender in (gui, other):
            sender.stdin.close()
            self.assertEqual(sender.wait(10), 0)

    def quic(self, address, cgroup=None):
        """A program that sends one datagram to port 443, says what came back, then waits."""
        family = "AF_INET6" if ":" in address else "AF_INET"
        send = (f"import socket, sys, threading\n"
                f"s = socket.socket(socket.{family}, socket.SOCK_DGRAM)\n"
                f"s.connect(('{address}', 443))\n"
                f"s.send(b'quic initial')\n"
                f"threading.Thread(target=lambda: print('echoed' if s.recv(64) == b'quic initial' else 'other',"
                f" flush=True), daemon=True).start()\n"
                f"sys.stdin.read()\n")
        enter = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup] if cgroup else []
        sender = subprocess.Popen(in_namespace(CLIENT, *enter, sys.executable, "-c", send),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (sender.kill(), sender.wait(), sender.stdout.close()))
        return sender

    def test_own_marked_traffic_is_not_judged(self):
        connect = (f"import socket\n"
                   f"s = socket.socket()\n"
                   f"s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, {OWN_MARK})\n"
                   f"s.connect(('{SITE_V4}', 443))\n")
        handshake = connect + (f"import ssl\n"
                               f"c = ssl.create_default_context(cafile='{self.certificate}')\n"
                               f"t = c.wrap_socket(s, server_hostname='{BLOCKED}')\n"
                               f"t.sendall(b'GET / HTTP/1.1\\r\\n\\r\\n')\n"
                               f"print(t.recv(4096).decode())\n")
        result = run(*in_namespace(CLIENT, sys.executable, "-c", handshake), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(PAGE, result.stdout)

    def test_killed_filter_fails_open(self):
        self.switch_to("unlocked")
        self.filter.send_signal(signal.SIGKILL)
        self.filter.wait(10)
        # Its rules stay behind, and the queue they send to is bypassed.
        self.assertTrue(self.has_table())
        self.assertLoads(BLOCKED, SITE_V4)
        self.assertLoads(ALLOWED, SITE_V6)

    def test_killed_filter_holds_new_connections_while_locked(self):
        # Unlocked and locked again: the rules follow the lock both ways.
        self.switch_to("unlocked")
        self.switch_to("locked")
        self.filter.send_signal(signal.SIGKILL)
        self.filter.wait(10)
        self.assertTrue(self.has_table())
        retransmitted = self.syn_retransmissions()
        client = subprocess.Popen(in_namespace(CLIENT, "curl", "--silent", "--show-error", "--max-time", "60",
                                               "--cacert", self.certificate, "--resolve",
                                               f"{ALLOWED}:443:{SITE_V4}", f"https://{ALLOWED}/"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (client.kill(), client.communicate()))
        # Its SYN is dropped, not let through, and the client sends it again...
        wait_until(lambda: self.syn_retransmissions() > retransmitted, "the held SYN to be sent again")
        self.assertIsNone(client.poll())
        # ...until a filter runs again, which judges it.
        self.start_filter()
        output, errors = client.communicate(timeout=60)
        self.assertEqual(client.returncode, 0, errors + self.log())
        self.assertIn(PAGE, output)
        self.assertReset(BLOCKED, SITE_V4)

    def test_clean_stop_removes_its_rules(self):
        self.filter.terminate()
        self.assertEqual(self.filter.wait(10), 0)
        self.assertFalse(self.has_table())
        ruleset = run(*in_namespace(CLIENT, "nft", "list", "ruleset")).stdout
        self.assertNotIn("VANTRYKEY", ruleset)
        self.assertNotIn("vantrykey", ruleset)
        self.assertLoads(BLOCKED, SITE_V4)

    def connections(self, count, *options):
        """Connects `count` times to the site's plain port; the lines the client printed."""
        result = run(*in_namespace(CLIENT, sys.executable, CONNECTION_BURST, SITE_V4, str(PLAIN_PORT),
                                   str(count), *options), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split("\n")

    def syn_retransmissions(self):
        """How often the client's namespace sent a SYN again for want of an answer."""
        with subprocess.Popen(in_namespace(CLIENT, "cat", "/proc/net/netstat"), stdout=subprocess.PIPE,
                              text=True) as reader:
            lines = [line.split() for line in reader.stdout if line.startswith("TcpExt:")]
        return int(dict(zip(lines[0], lines[1]))["TCPSynRetrans"])

    def resident_bytes(self):
        with open(f"/proc/{self.filter.pid}/status") as status:
            kilobytes = next(line.split()[1] for line in status if line.startswith("VmRSS:"))
        return int(kilobytes) * 1024

    def test_a_burst_of_new_connections_is_judged_and_stays_bounded(self):
        # A first round, so that what the filter allocates once is counted before the measure.
        self.assertIn("failed 0", self.connections(1000))
        before = self.resident_bytes()
        self.assertIn("failed 0", self.connections(BURST))
        grown = self.resident_bytes() - before
        self.assertReset(BLOCKED, SITE_V4)
        # A remembered flow costs the filter a few hundred bytes and its table holds at most
        # 65,536: tens of megabytes would mean it keeps what it need not. (A sanitizer's own
        # memory would say nothing of the filter's.)
        with open(FILTER, "rb") as program:
            image = program.read()
        sanitized = any(name in image for name in (b"__asan_init", b"__tsan_init"))
        if not sanitized:
            self.assertLess(grown, 32 << 20, f"the filter grew by {grown} bytes")

    def queue_dropped(self):
        """The packets the kernel dropped for want of room in the filter's queue."""
        with subprocess.Popen(in_namespace(CLIENT, "cat", "/proc/net/netfilter/nfnetlink_queue"),
                              stdout=subprocess.PIPE, text=True) as reader:
            queues = {int(line.split()[0]): int(line.split()[5]) for line in reader.stdout}
        return queues.get(QUEUE_NUMBER, 0)

    def overflow(self):
        """Stops the filter, so that it reads nothing and the first packets wait in its queue until
        it is full, and connects more times than the queue holds; the client's lines."""
        self.filter.send_signal(signal.SIGSTOP)
        self.addCleanup(self.filter.send_signal, signal.SIGCONT)
        client = subprocess.Popen(in_namespace(CLIENT, sys.executable, CONNECTION_BURST, SITE_V4, str(PLAIN_PORT),
                                               str(QUEUE_LENGTH + QUEUE_OVERFLOW), "--together"),
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (client.kill(), client.wait(), client.stdout.close()))
        return iter(client.stdout.readline, "")

    def test_a_full_queue_lets_further_packets_through_while_unlocked(self):
        self.switch_to("unlocked")
        lines = self.overflow()
        # Once the queue is full, the kernel lets the next ones pass unjudged.
        self.assertTrue(any(line.startswith("connected") and int(line.split()[1]) >= QUEUE_OVERFLOW
                            for line in lines))
        self.assertEqual(self.queue_dropped(), 0)
        # Going on, it judges what waited, and what comes next.
        self.filter.send_signal(signal.SIGCONT)
        self.assertIn("failed 0\n", list(lines))
        self.switch_to("locked")
        self.assertReset(BLOCKED, SITE_V4)

    def test_a_full_queue_drops_further_packets_while_locked(self):
        dropped = self.queue_dropped()
        lines = self.overflow()
        # Once the queue is full, the kernel drops the next ones: nothing passes unjudged...
        wait_until(lambda: self.queue_dropped() >= dropped + QUEUE_OVERFLOW, "the packets beyond the queue to be dropped")
        # ...and their clients send them again: going on, the filter judges them all.
        self.filter.send_signal(signal.SIGCONT)
        self.assertIn("failed 0\n", list(lines))
        self.assertReset(BLOCKED, SITE_V4)

if __name__ == "__main__":
    unittest.main(verbosity=2)
