#!/usr/bin/env python3
"""While locked, the filter keeps the machine's DNS plain, so that it sees every name: DNS over
TLS and over QUIC are refused, DNS-over-HTTPS endpoints by name (on port 443, never their plain
DNS) and by server name, and the browsers' canary query fails. A ClientHello with Encrypted ClientHello is judged by the name the
machine resolved for its address. Unlocked, all of it passes. Plain clients in the client's
namespace, with the filter's netfilter flow source, against servers of the test's own.

Usage: encrypted_dns_integration.py VANTRYFILTER STORE_STATE TLS_SITE DNS_SERVER VANTRYCTL
"""
import os
import struct
import unittest

from netfilter_harness import *


def client_hello(server_name, encrypted_client_hello):
    """A TLS 1.3 ClientHello record naming `server_name`, with an encrypted_client_hello
    extension whose payload only a server holding the ECH key could read."""
    def extension(kind, data):
        return struct.pack(">HH", kind, len(data)) + data

    name = server_name.encode()
    extensions = b"".join([
        extension(0, struct.pack(">HBH", len(name) + 3, 0, len(name)) + name),
        extension(10, bytes.fromhex("0004001d0017")),  # supported groups
        extension(13, bytes.fromhex("000604030804 0401".replace(" ", ""))),  # signature algorithms
        extension(43, bytes.fromhex("020304")),  # supported versions: TLS 1.3
        extension(51, bytes.fromhex("0024001d0020") + os.urandom(32)),  # an X25519 key share
        extension(0xfe0d, encrypted_client_hello),
    ])
    body = (b"\x03\x03" + os.urandom(32) + b"\x20" + os.urandom(32) + bytes.fromhex("00021301")
            + b"\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack(">H", len(handshake)) + handshake


# The outer ClientHello's extension: type outer, cipher suite, config id, encapsulated key and
# the sealed inner ClientHello, here random bytes.
ECH_PAYLOAD = (b"\x00" + bytes.fromhex("00010001") + b"\x2a" + struct.pack(">H", 32) + os.urandom(32)
               + struct.pack(">H", 200) + os.urandom(200))
PUBLIC_NAME = "public.test"  # the outer name, which the blocklist does not hold


class EncryptedDnsIntegration(FilterInNamespaces):
    def exchange(self, address, port, payload, udp=False):
        """Sends `payload` from the client's namespace and waits for the first answer: "answered",
        "closed" or the error the socket gave; with no payload, "connected" once connected."""
        kind = "SOCK_DGRAM" if udp else "SOCK_STREAM"
        family = "AF_INET6" if ":" in address else "AF_INET"
        talk = (f"import socket\n"
                f"s = socket.socket(socket.{family}, socket.{kind})\n"
                f"s.settimeout(10)\n"
                f"try:\n"
                f"    s.connect(('{address}', {port}))\n"
                f"    if not {payload!r}:\n"
                f"        print('connected')\n"
                f"    else:\n"
                f"        s.sendall({payload!r})\n"
                f"        print('answered' if s.recv(4096) else 'closed')\n"
                f"except OSError as error:\n"
                f"    print(type(error).__name__)\n")
        result = run(*in_namespace(CLIENT, sys.executable, "-c", talk), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_dns_over_tls_and_quic_is_refused_at_once_while_locked(self):
        for lock, tls, quic in (("locked", "ConnectionRefusedError", "ConnectionRefusedError"),
                                ("unlocked", "connected", "answered")):
            self.switch_to(lock)
            for address in (SITE_V4, SITE_V6):
                with self.subTest(lock=lock, address=address):
                    # The listeners on port 853 accept connections and echo datagrams.
                    self.assertEqual(self.exchange(address, ENCRYPTED_DNS_PORT, b""), tls, self.log())
                    self.assertEqual(self.exchange(address, ENCRYPTED_DNS_PORT, b"quic initial", udp=True),
                                     quic, self.log())
        self.assertIn("reason=dns-over-tls port=853", self.log())

    def test_a_dns_over_https_endpoint_is_refused_by_its_name_and_its_server_name(self):
        # By the name the DNS answer gave its addresses: refused at the SYN, whatever the hello says.
        self.resolve(DOH_ENDPOINT, 1)
        self.resolve(DOH_ENDPOINT, 28)
        for address in (DOH_V4, DOH_V6):
            with self.subTest(by="name", address=address):
                result = self.curl(ALLOWED, address, "--verbose")
                self.assertIn("Connection refused", result.stderr, self.log())
        # By the server name of a connection to an address no answer named.
        self.assertReset(DOH_ENDPOINT, SITE_V4)
        self.assertIn(f"reason=dns-over-https name={DOH_ENDPOINT} from=host", self.log())
        self.assertIn(f"reason=dns-over-https name={DOH_ENDPOINT} from=sni", self.log())
        self.switch_to("unlocked")
        self.assertLoads(DOH_ENDPOINT, SITE_V4)
        self.assertLoads(ALLOWED, DOH_V6)

    def test_a_resolver_named_as_an_endpoint_still_answers_plain_dns_while_locked(self):
        # The endpoint's name now names the resolver's own address.
        self.resolve(RESOLVER_ENDPOINT, 1)
        for tcp in (False, True):
            with self.subTest(tcp=tcp):
                self.assertEqual(self.ask_dns(ALLOWED, 1, tcp=tcp), "answered", self.log())
        # What could carry DNS over HTTPS to that address is still refused, at the SYN.
        result = self.curl(ALLOWED, SITE_V4, "--verbose")
        self.assertIn("Connection refused", result.stderr, self.log())
        self.assertIn(f"reason=dns-over-https name={RESOLVER_ENDPOINT} from=host", self.log())

    def test_locking_cuts_dns_over_https_opened_while_unlocked(self):
        self.switch_to("unlocked")
        self.resolve(DOH_ENDPOINT, 1)
        # Named by the DNS answer, and by its server name alone.
        by_name = self.kept_connection(ALLOWED, DOH_V4)
        self.switch_to("locked")
        self.assertCutAfterLocking(by_name)
        self.assertIn(f"reason=dns-over-https name={DOH_ENDPOINT} from=host", self.log())
        self.switch_to("unlocked")
        by_server_name = self.kept_connection(DOH_ENDPOINT, SITE_V6)
        refusals = self.log().count("refused after a state change")
        self.switch_to("locked")
        wait_until(lambda: self.log().count("refused after a state change") > refusals,
                   "the second flow's refusal")
        self.assertIn(f"reason=dns-over-https name={DOH_ENDPOINT} from=sni", self.log())
        self.assertCutAfterLocking(by_server_name)

    def test_the_canary_query_fails_at_once_while_locked(self):
        cases = [
            # A refused datagram is answered with "port unreachable", which the resolver's
            # connected socket reports; a query over TCP is reset.
            ("locked", False, "ConnectionRefusedError"),
            ("locked", True, "ConnectionResetError"),
            ("unlocked", False, "answered"),
            ("unlocked", True, "answered"),
        ]
        for lock, tcp, expected in cases:
            with self.subTest(lock=lock, tcp=tcp):
                self.switch_to(lock)
                self.assertEqual(self.ask_dns(CANARY, 1, tcp=tcp), expected, self.log())
                # Other names are still resolved.
                self.assertEqual(self.ask_dns(ALLOWED, 1, tcp=tcp), "answered", self.log())
        self.assertIn("reason=canary from=dns-query", self.log())

    def test_an_encrypted_client_hello_is_judged_by_the_name_resolved_for_its_address(self):
        hello = client_hello(PUBLIC_NAME, ECH_PAYLOAD)
        # The outer name alone is not blocked: the hello reaches the site, which answers it.
        self.assertEqual(self.exchange(SITE_V4, 443, hello), "answered", self.log())
        self.resolve(BLOCKED, 1)
        self.resolve(BLOCKED, 28)
        for address in (NAMED_V4, NAMED_V6):
            with self.subTest(address=address):
                self.assertEqual(self.exchange(address, 443, hello), "ConnectionRefusedError",
                                 self.log())
        self.switch_to("unlocked")
        self.assertEqual(self.exchange(NAMED_V4, 443, hello), "answered", self.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
