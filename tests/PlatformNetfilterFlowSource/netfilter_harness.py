#!/usr/bin/env python3
"""What the netfilter flow source's tests in network namespaces share: a client namespace with the
filter in it and a server namespace with a TLS site, a DNS server and plain listeners of the
test's own, on a veth pair. Needs root; the rules are loaded only in the test's namespaces, which
are removed at the end.

The test programs take: VANTRYFILTER STORE_STATE TLS_SITE DNS_SERVER VANTRYCTL
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

FILTER, STORE_STATE, TLS_SITE, DNS_SERVER, VANTRYCTL = sys.argv[1:6]
del sys.argv[1:6]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Support"))
from harness import ALLOWED, BLOCKED, make_certificate, wait_until  # noqa: E402,F401 (tests take them)
ACCEPTING_SERVER = os.path.join(HERE, "accepting_server.py")
CONNECTION_BURST = os.path.join(HERE, "connection_burst.py")

PAGE = "hello from the test site"
SITE_V4 = "10.231.0.2"
SITE_V6 = "fd00:231::2"
# The site's second addresses, which only the test's DNS server names (as the blocked site).
NAMED_V4 = "10.231.0.3"
NAMED_V6 = "fd00:231::3"
# A well-known DNS-over-HTTPS endpoint's name, which only the test's DNS server answers, with the
# site's third addresses.
DOH_ENDPOINT = "dns.google"
DOH_V4 = "10.231.0.4"
DOH_V6 = "fd00:231::4"
# Another endpoint's name, answered with the address of the test's DNS server itself, as
# dns.google is for a machine whose resolver is 8.8.8.8.
RESOLVER_ENDPOINT = "one.one.one.one"
CANARY = "use-application-dns.net"
CLIENT = f"vkc{os.getpid()}"
SERVER = f"vks{os.getpid()}"
OWN_MARK = 0x00030000  # the filter's own traffic, which it never judges
PLAIN_PORT = 8080  # where the site accepts and closes plain connections and echoes datagrams
ENCRYPTED_DNS_PORT = 853  # the same, as DNS over TLS and over QUIC would be served
QUEUE_NUMBER = 7350  # the filter's first queue for new connections; it may bind more
ANSWERS_QUEUE_NUMBER = 7351  # the queue of the DNS answers it reads
QUEUE_LENGTH = 4096  # the packets each holds; further ones pass unjudged, or are dropped while locked
QUEUE_OVERFLOW = 256  # connections beyond them in the overflow cases
BURST = 50_000


def run(*arguments, check=True):
    return subprocess.run(arguments, check=check, capture_output=True, text=True)


def in_namespace(name, *arguments):
    # nsenter, not `ip netns exec`, which remounts /sys and hides the cgroup tree.
    return ["nsenter", f"--net=/run/netns/{name}", *arguments]


class FilterInNamespaces(unittest.TestCase):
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
        cls.certificate, key = make_certificate(cls.work.name, ALLOWED, BLOCKED, DOH_ENDPOINT)
        cls.serve(TLS_SITE, cls.certificate, key)
        cls.serve(DNS_SERVER, f"{BLOCKED}={NAMED_V4},{NAMED_V6}", f"{DOH_ENDPOINT}={DOH_V4},{DOH_V6}",
                  f"{RESOLVER_ENDPOINT}={SITE_V4}", f"{CANARY}={SITE_V4}")
        cls.serve(ACCEPTING_SERVER, SITE_V4, str(PLAIN_PORT))
        for address in (SITE_V4, SITE_V6):
            cls.serve(ACCEPTING_SERVER, address, str(ENCRYPTED_DNS_PORT))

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
        for v4, v6 in ((NAMED_V4, NAMED_V6), (DOH_V4, DOH_V6)):
            run("ip", "-n", SERVER, "addr", "add", f"{v4}/24", "dev", "veth0")
            run("ip", "-n", SERVER, "addr", "add", f"{v6}/64", "dev", "veth0", "nodad")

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

    def lock_without_agents(self):
        """Stores the locked state that blocks GUI apps only and waits for the filter to read it."""
        expected = "state from=stored locked=true agents=false"
        seen = self.log().count(expected)
        self.store_state("locked", agents=False)
        wait_until(lambda: self.log().count(expected) > seen, "the filter to read the state")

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

    def ask_dns(self, name, record_type, tcp=False):
        """Asks the test's DNS server from the client's namespace on a connected socket, as a
        program's resolver does; "answered" or the error that the socket gave."""
        query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                 + b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
                 + b"\x00" + record_type.to_bytes(2, "big") + b"\x00\x01")
        framed = len(query).to_bytes(2, "big") + query if tcp else query
        ask = (f"import socket\n"
               f"s = socket.socket(socket.AF_INET, socket.SOCK_{'STREAM' if tcp else 'DGRAM'})\n"
               f"s.settimeout(10)\n"
               f"try:\n"
               f"    s.connect(('{SITE_V4}', 53))\n"
               f"    s.sendall({framed!r})\n"
               f"    print('answered' if len(s.recv(512)) > 12 else 'unanswered')\n"
               f"except OSError as error:\n"
               f"    print(type(error).__name__)\n")
        result = run(*in_namespace(CLIENT, sys.executable, "-c", ask), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def resolve(self, name, record_type):
        """Resolves `name` through the test's DNS server, as a program would."""
        self.assertEqual(self.ask_dns(name, record_type), "answered", self.log())

    def kept_connection(self, server_name, address, source_port=0):
        """A client that makes one request on a kept TLS connection (from `source_port` where
        given), then waits for the server's next word; told to go on, a client whose connection
        still stands writes again."""
        client = (f"import os, socket, ssl, sys\n"
                  f"c = ssl.create_default_context(cafile='{self.certificate}')\n"
                  f"s = socket.create_connection(('{address}', 443), source_address=('', {source_port}))\n"
                  f"t = c.wrap_socket(s, server_hostname='{server_name}')\n"
                  f"request = b'GET / HTTP/1.1\\r\\nHost: {server_name}\\r\\n\\r\\n'\n"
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
        self.assertEqual(process.stdout.readline().strip(), "answered", self.log())
        return process

    def assertCutAfterLocking(self, connection):
        """The kept connection ends once the filter refuses it after the lock closed."""
        wait_until(lambda: "refused after a state change" in self.log(), "the flow's refusal")
        self.assertIn("marked=true", self.log())
        if "closed=true" in self.log():
            # The filter destroyed the socket: the waiting read ends at once.
            self.assertEqual(connection.stdout.readline().strip(), "ConnectionAbortedError", self.log())
        else:
            # A kernel that cannot destroy sockets: the connection is cut at its next write.
            connection.stdin.write("go\n")
            connection.stdin.flush()
            self.assertEqual(connection.stdout.readline().strip(), "open", self.log())
            self.assertEqual(connection.stdout.readline().strip(), "ConnectionResetError", self.log())
