#!/usr/bin/env python3
"""Ways of cutting and pacing a TLS ClientHello that TLS servers accept, each of which a filter
that reads the server name must read all the same, and a client that makes one request with its
hello in such a shape. The attacks on the proxy and on the netfilter queue share them.

As a program, run in the client's network namespace:
    hello_shapes.py ADDRESS SERVER_NAME SHAPE CAFILE PAGE
connects to ADDRESS port 443, makes the request and prints "served" once PAGE is in the answer,
else what ended the exchange (the exception's class, or "closed").
"""
import socket
import ssl
import struct
import sys
import time
from dataclasses import dataclass, field
from typing import Callable


def handshake_of(records):
    message, at = b"", 0
    while at + 5 <= len(records):
        length = int.from_bytes(records[at + 3:at + 5], "big")
        message += records[at + 5:at + 5 + length]
        at += 5 + length
    return message


def in_records_of(size):
    """The ClientHello re-cut into handshake records of `size` bytes."""
    def recut(hello):
        message = handshake_of(hello)
        return b"".join(b"\x16\x03\x01" + struct.pack(">H", len(message[at:at + size]))
                        + message[at:at + size] for at in range(0, len(message), size))
    return recut


def behind_an_empty_record(hello):
    return b"\x16\x03\x01\x00\x00" + hello


def alone(*pieces):
    """Writes of these sizes, each followed by its pause, then the rest at once."""
    return lambda length: list(pieces)


def bytewise(pause):
    """One byte a write, each followed by the pause."""
    return lambda length: [(1, pause)] * length


@dataclass
class Shape:
    pieces: Callable = alone()
    transform: Callable = lambda hello: hello
    # Bytes of ALPN protocol names added to the hello, to make it this much larger.
    padding: int = 0


SHAPES = {
    # Pauses longer than a filter waiting for a look would wait.
    "first byte alone, 300 ms": Shape(alone((1, 0.3))),
    "first 5 bytes alone, 500 ms": Shape(alone((5, 0.5))),
    "first 9 bytes alone, 250 ms": Shape(alone((9, 0.25))),
    "first byte alone, 150 ms": Shape(alone((1, 0.15))),
    "first 5 bytes alone, 190 ms": Shape(alone((5, 0.19))),
    "a byte a write": Shape(bytewise(0)),
    "a byte a write, 2 ms apart": Shape(bytewise(0.002)),
    "a byte a write, 10 ms apart": Shape(bytewise(0.01)),
    "a byte a write, some gaps of 250 ms": Shape(alone(*[(1, 0.01)] * 20, *[(1, 0.25)] * 2)),
    "ten-byte records, the first alone": Shape(alone((15, 0.15)), in_records_of(10)),
    "four-byte records, the first alone": Shape(alone((9, 0.15)), in_records_of(4)),
    "an empty record in front": Shape(transform=behind_an_empty_record),
    # Sent in one write: at MTU 1500 and without segmentation offload, in 2 and 12 to 25 segments,
    # more than a first congestion window holds.
    "post-quantum size, about 2,016 bytes": Shape(padding=1500),
    "16 KiB": Shape(padding=16 * 1024),
    "35 KiB": Shape(padding=35 * 1024),
}


def padding_protocols(size):
    """ALPN protocol names, each as long as one may be, of about `size` bytes in all."""
    names, left = [], size
    while left > 1:
        length = min(255, left - 1)
        names.append(f"p{len(names):03}".ljust(length, "x")[:length])
        left -= length + 1
    return names


def send_in_pieces(sock, stream, pieces):
    at = 0
    for size, pause in pieces:
        if at >= len(stream):
            break
        sock.sendall(stream[at:at + size])
        at += size
        time.sleep(pause)
    if at < len(stream):
        sock.sendall(stream[at:])


def exchange(sock, server_name, shape, cafile, page):
    """Makes one HTTPS request on the connected socket with the hello in `shape`; "served" once
    `page` is in the answer, else what ended it."""
    context = ssl.create_default_context(cafile=cafile)
    if shape.padding:
        context.set_alpn_protocols(padding_protocols(shape.padding))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=server_name)
    # Each write leaves at once, as a segment of its own.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    served = b""
    try:
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        stream = shape.transform(outgoing.read())
        send_in_pieces(sock, stream, shape.pieces(len(stream)))

        def receive():
            data = sock.recv(65536)
            if not data:
                raise EOFError("closed")
            incoming.write(data)

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                receive()
        tls.write(f"GET / HTTP/1.1\r\nHost: {server_name}\r\n\r\n".encode())
        sock.sendall(outgoing.read())
        while page.encode() not in served:
            try:
                served += tls.read(65536)
            except ssl.SSLWantReadError:
                receive()
        return "served"
    except EOFError:
        return "closed"
    except (OSError, ssl.SSLError) as error:
        return type(error).__name__


def main():
    address, server_name, shape, cafile, page = sys.argv[1:6]
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(20)
        sock.connect((address, 443))
        print(exchange(sock, server_name, SHAPES[shape], cafile, page), flush=True)


if __name__ == "__main__":
    main()
