"""What the Python harnesses share: waiting for a condition, and a SOCKS client of the filter's
proxy, which each harness starts with its port left to the filter to pick."""
import os
import socket
import struct
import subprocess
import time

# The test sites' names, which only the harnesses' own overrides and DNS server lead anywhere.
ALLOWED = "allowed.test"
BLOCKED = "blocked.test"


def make_certificate(directory, *names):
    """A self-signed certificate for the test sites' names, and its key, made in `directory`;
    gives their paths."""
    certificate = os.path.join(directory, "site.pem")
    key = os.path.join(directory, "site.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=test site", "-keyout", key, "-out", certificate,
                    "-addext", "subjectAltName=" + ",".join(f"DNS:{name}" for name in names)],
                   check=True, capture_output=True)
    return certificate, key


def wait_until(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def proxy_port(filter_process, read_log):
    """The port of a filter started with `--listen 127.0.0.1:0` (and VANTRY_LOG=stderr), once it
    says it listens there: its own pick, which nothing can take in the meantime."""
    wait_until(lambda: "proxy listening on" in read_log() or filter_process.poll() is not None,
               "the filter's proxy")
    log = read_log()
    if "proxy listening on" not in log:
        raise RuntimeError(f"the filter ended before it listened:\n{log}")
    return int(log.split("proxy listening on 127.0.0.1:")[1].split()[0])


def socks_connect(proxy_port, host, port, as_address=False, timeout=15):
    """A SOCKS 5 CONNECT naming the host as a domain, or as an IPv4 address with `as_address`;
    gives the socket and the reply code, which is None where the proxy refused the greeting or
    cut the reply short."""
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    sock.sendall(b"\x05\x01\x00")
    if sock.recv(2) != b"\x05\x00":
        return sock, None
    if as_address:
        address = b"\x01" + socket.inet_aton(host)
    else:
        address = b"\x03" + bytes([len(host)]) + host.encode()
    sock.sendall(b"\x05\x01\x00" + address + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10 and (chunk := sock.recv(10 - len(reply))):
        reply += chunk
    return sock, reply[1] if len(reply) > 1 else None
