#!/usr/bin/env python3
"""A client that floods the filter with slow hellos: it opens COUNT connections to ADDRESS port
443 and on each sends most of a ClientHello as large as servers accept (eight of its nine
records), then never the rest. Prints "sent COUNT" once every one is written; then, at each line
on its standard input, "refused N": how many of them the filter has ended.

Usage: hello_flood.py ADDRESS COUNT
"""
import errno
import socket
import struct
import sys

BODY = 131396  # the largest ClientHello body
RECORD = 16384


def unfinished_hello():
    message = b"\x01" + BODY.to_bytes(3, "big") + b"\x03\x03" + bytes(BODY - 2)
    records = [message[at:at + RECORD] for at in range(0, len(message), RECORD)]
    return b"".join(b"\x16\x03\x01" + struct.pack(">H", len(record)) + record for record in records[:-1])


def ended(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def main():
    address, count = sys.argv[1], int(sys.argv[2])
    hello = unfinished_hello()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    connections = []
    for _ in range(count):
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect((address, 443))
        try:
            sock.sendall(hello)
        except OSError as error:
            # Refused while it writes: the filter ends the oldest looks to make room.
            if error.errno not in (errno.ECONNRESET, errno.ECONNABORTED, errno.EPIPE):
                raise
        sock.setblocking(False)
        connections.append(sock)
    print(f"sent {count}", flush=True)
    for _ in sys.stdin:
        print(f"refused {sum(ended(sock) for sock in connections)}", flush=True)


if __name__ == "__main__":
    main()
