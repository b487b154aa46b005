#!/usr/bin/env python3
"""QUIC judged by the server name in its Initials: ngtcp2's client in the client's namespace,
with the filter's netfilter flow source, against ngtcp2's server on port 443 of a namespace of
its own.
A QUIC connection to a blocked name is dropped, for an agent while agents are blocked and for a
GUI app always, also when it is opened on a socket whose first connection was allowed; one to an
allowed name is served, so HTTP/3 works.

Usage: quic_integration.py VANTRYFILTER STORE_STATE TLS_SITE DNS_SERVER VANTRYCTL
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

from netfilter_harness import *
import quic_initial

QUIC_CLIENT = "/usr/bin/gtlsclient"
QUIC_SERVER = "/usr/sbin/gtlsserver"
PAGE_FILE = "index.html"
QUIC_SITE = "10.232.0.2"
QUIC_SITE_NAMESPACE = f"vkq{os.getpid()}"


class QuicIntegration(FilterInNamespaces):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in (QUIC_CLIENT, QUIC_SERVER, "ss") if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest(f"missing tools: {' '.join(missing)} (ngtcp2-client, ngtcp2-server)")
        super().setUpClass()
        # The site's namespace echoes every datagram to port 443: the QUIC server has a
        # namespace of its own, on a second link from the client's.
        run("ip", "netns", "add", QUIC_SITE_NAMESPACE)
        cls.addClassCleanup(run, "ip", "netns", "delete", QUIC_SITE_NAMESPACE, check=False)
        run("ip", "link", "add", "veth1", "netns", CLIENT, "type", "veth", "peer", "name", "veth1",
            "netns", QUIC_SITE_NAMESPACE)
        for name, address in ((CLIENT, "10.232.0.1"), (QUIC_SITE_NAMESPACE, QUIC_SITE)):
            run("ip", "-n", name, "addr", "add", f"{address}/24", "dev", "veth1")
            run("ip", "-n", name, "link", "set", "veth1", "up")
        run("ip", "-n", QUIC_SITE_NAMESPACE, "link", "set", "lo", "up")
        htdocs = os.path.join(cls.work.name, "htdocs")
        os.mkdir(htdocs)
        with open(os.path.join(htdocs, PAGE_FILE), "w") as page:
            page.write(PAGE)
        key = os.path.join(cls.work.name, "site.key")
        server = subprocess.Popen(
            in_namespace(QUIC_SITE_NAMESPACE, QUIC_SERVER, "--quiet", "-d", htdocs, QUIC_SITE, "443", key,
                         cls.certificate),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(lambda: (server.kill(), server.wait()))
        wait_until(lambda: f"{QUIC_SITE}:443" in run(*in_namespace(QUIC_SITE_NAMESPACE, "ss", "-Huln")).stdout
                   or server.poll() is not None, "the QUIC server to listen")
        if server.poll() is not None:
            raise RuntimeError("the QUIC server did not start")

    def quic_client(self, host, cgroup=None):
        """ngtcp2's client fetching the page over HTTP/3 from the site, by a name that a hosts
        file of its own mount namespace gives the site's address; it saves what it gets."""
        work = os.path.join(self.work.name, f"client-{self.id().split('.')[-1]}-{host}")
        os.makedirs(work, exist_ok=True)
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as file:
            file.write(f"{QUIC_SITE} {host}\n")
        download = os.path.join(work, "download")
        os.makedirs(download, exist_ok=True)
        enter = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup] if cgroup else []
        client = subprocess.Popen(
            in_namespace(CLIENT, *enter, "unshare", "--mount", "--", "sh", "-c",
                         'mount --bind "$0" /etc/hosts && exec "$@"', hosts, QUIC_CLIENT, "--quiet",
                         "--exit-on-all-streams-close", f"--download={download}", host, "443",
                         f"https://{host}/{PAGE_FILE}"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (client.kill(), client.wait()))
        return client, os.path.join(download, PAGE_FILE)

    def assertServed(self, host, cgroup=None):
        client, page = self.quic_client(host, cgroup)
        self.assertEqual(client.wait(30), 0, self.log())
        with open(page) as saved:
            self.assertEqual(saved.read(), PAGE)

    def assertDropped(self, host, cgroup=None):
        decision = f"name={host} from=sni carrier=quic verdict=drop"
        seen = self.log().count(decision)
        client, page = self.quic_client(host, cgroup)
        wait_until(lambda: self.log().count(decision) > seen, f"the drop of QUIC to {host}")
        # Every later datagram of the flow meets the same verdict: nothing came back.
        client.kill()
        client.wait()
        self.assertFalse(os.path.exists(page), self.log())

    def test_quic_to_a_blocked_name_is_dropped_and_to_an_allowed_one_served(self):
        # curl-like agents are judged too: the stored state blocks agents.
        self.assertDropped(BLOCKED)
        self.assertDropped(f"www.{BLOCKED}")
        self.assertServed(ALLOWED)

    def counted(self, counter):
        listed = run(*in_namespace(QUIC_SITE_NAMESPACE, "nft", "list", "counter", "inet", "vkcount", counter)).stdout
        return int(re.search(r"packets (\d+)", listed).group(1))

    def test_a_second_connection_on_the_socket_of_an_allowed_one_is_judged_by_its_own_name(self):
        # The site counts the Initials of each connection, by its connection ID.
        connections = {"allowed": (ALLOWED, b"\x11" * 8), "blocked": (BLOCKED, b"\x22" * 8)}
        rules = "table inet vkcount {\n"
        for counter in connections:
            rules += f"  counter {counter} {{}}\n"
        rules += "  chain input {\n    type filter hook input priority 0; policy accept;\n"
        for counter, (_, connection_id) in connections.items():
            rules += f"    udp dport 443 @ih,48,64 == 0x{connection_id.hex()} counter name \"{counter}\"\n"
        rules += "  }\n}\n"
        subprocess.run(in_namespace(QUIC_SITE_NAMESPACE, "nft", "-f", "-"), input=rules, text=True, check=True)
        self.addCleanup(run, *in_namespace(QUIC_SITE_NAMESPACE, "nft", "delete", "table", "inet", "vkcount"))
        datagrams = {}
        for counter, (name, connection_id) in connections.items():
            datagrams[counter] = os.path.join(self.work.name, f"{counter}.initial")
            with open(datagrams[counter], "wb") as file:
                file.write(quic_initial.initial(name, connection_id))
        # One UDP socket sends each Initial it is told of.
        client = subprocess.Popen(
            in_namespace(CLIENT, sys.executable, "-c",
                         "import socket, sys\n"
                         f"s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         f"s.connect(('{QUIC_SITE}', 443))\n"
                         "for path in sys.stdin:\n"
                         "    s.send(open(path.strip(), 'rb').read())\n"),
            stdin=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (client.kill(), client.wait(), client.stdin.close()))

        def send(counter):
            client.stdin.write(datagrams[counter] + "\n")
            client.stdin.flush()

        send("allowed")
        wait_until(lambda: self.counted("allowed") > 0, "the allowed connection's Initial at the site")
        decision = f"name={BLOCKED} from=sni carrier=quic verdict=drop"
        seen = self.log().count(decision)
        send("blocked")
        wait_until(lambda: self.log().count(decision) > seen, "the drop of the second connection")
        # HTTP/3 to an allowed name still works; meanwhile the refused Initial never came.
        self.assertServed(ALLOWED)
        self.assertEqual(self.counted("blocked"), 0, self.log())

    def test_without_agents_only_a_gui_app_is_refused(self):
        scope = self.application_scope()
        self.lock_without_agents()
        self.assertDropped(BLOCKED, cgroup=scope)
        self.assertServed(ALLOWED, cgroup=scope)
        self.assertServed(BLOCKED)
        self.assertIn(f"name={BLOCKED} from=sni carrier=quic verdict=allow", self.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
