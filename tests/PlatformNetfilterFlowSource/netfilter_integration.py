#!/usr/bin/env python3
"""Plain clients, with no proxy setting, against a TLS site in a network namespace of the test's
own, judged by the filter's netfilter flow source in the client's namespace.

Usage: netfilter_integration.py VANTRYFILTER STORE_STATE TLS_SITE DNS_SERVER VANTRYCTL
"""
import json
import os
import signal
import subprocess
import sys
import unittest

from netfilter_harness import *


class NetfilterIntegration(FilterInNamespaces):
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

    def test_a_port_used_again_after_a_refusal_is_judged_afresh(self):
        port = ["--local-port", "40123"]
        refused = self.curl(BLOCKED, SITE_V4, *port)
        self.assertIn("reset by peer", refused.stderr, self.log())
        # The refused connection's tracking outlives it, with its mark.
        served = self.curl(ALLOWED, SITE_V4, *port)
        self.assertEqual(served.returncode, 0, served.stderr + self.log())
        self.assertIn(PAGE, served.stdout)

    def test_locking_ends_every_watched_connection_without_its_client_writing(self):
        self.switch_to("unlocked")
        # The filter spreads flows over its queues by source port, each queue on a thread of its
        # own: these ports put one connection on each, however many queues there are (up to 8).
        connections = [self.kept_connection(BLOCKED, SITE_V4, source_port=41000 + 2 * index)
                       for index in range(8)]
        self.switch_to("locked")
        wait_until(lambda: self.log().count("refused after a state change") >= len(connections),
                   "every flow's refusal")
        for connection in connections:
            self.assertCutAfterLocking(connection)

    def test_without_agents_only_a_gui_app_is_refused(self):
        scope = self.application_scope()
        self.lock_without_agents()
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

    def doctor_flow_source(self):
        """The flow source check of `vantryctl doctor`, run in the client's namespace."""
        environment = dict(os.environ, HOME=self.work.name, VANTRY_RELAY_URL="https://127.0.0.1:9")
        result = subprocess.run(in_namespace(CLIENT, VANTRYCTL, "doctor", "--json"), env=environment,
                                capture_output=True, text=True, check=False)
        return json.loads(result.stdout)["checks"][0]

    def test_doctor_finds_a_filter_started_by_hand_and_the_rules_it_left(self):
        found = self.doctor_flow_source()
        self.assertEqual(found["level"], "warn", found)
        self.assertIn(f"a netfilter filter (pid {self.filter.pid}) runs outside the system service",
                      found["meaning"])
        self.filter.send_signal(signal.SIGKILL)
        self.filter.wait(10)
        left = self.doctor_flow_source()
        self.assertEqual(left["level"], "fail", left)
        self.assertTrue(left["meaning"].startswith(
            "the filter's table (inet vantrykey) is loaded but no filter answers its queue"), left)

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

    def flow_queues(self):
        """The packets the kernel dropped for want of room, by the filter's queue of new flows
        (all it bound but the answers queue)."""
        with subprocess.Popen(in_namespace(CLIENT, "cat", "/proc/net/netfilter/nfnetlink_queue"),
                              stdout=subprocess.PIPE, text=True) as reader:
            queues = {int(line.split()[0]): int(line.split()[5]) for line in reader.stdout}
        queues.pop(ANSWERS_QUEUE_NUMBER, None)
        return queues

    def queue_dropped(self):
        return sum(self.flow_queues().values())

    def overflow(self):
        """Stops the filter, so that it reads nothing and the first packets wait in its queues
        until they are full, and connects more times than the queues hold, by QUEUE_OVERFLOW for
        each; the client's lines. New flows are spread over the queues, so that at least
        QUEUE_OVERFLOW connections find theirs full."""
        queues = len(self.flow_queues())
        self.assertIn(QUEUE_NUMBER, self.flow_queues())
        self.filter.send_signal(signal.SIGSTOP)
        self.addCleanup(self.filter.send_signal, signal.SIGCONT)
        count = queues * (QUEUE_LENGTH + QUEUE_OVERFLOW)
        client = subprocess.Popen(in_namespace(CLIENT, sys.executable, CONNECTION_BURST, SITE_V4, str(PLAIN_PORT),
                                               str(count), "--together"),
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
