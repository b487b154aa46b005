#!/usr/bin/env python3
"""Opens COUNT TCP connections to ADDRESS PORT and ends each with a reset (so that no TIME_WAIT
piles up), one after another, or all at once with --together. Prints a line "connected N" each
time more have connected, then "failed F" once every connection has connected or failed."""
import resource
import select
import socket
import struct
import sys

address, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
together = "--together" in sys.argv[4:]
family = socket.AF_INET6 if ":" in address else socket.AF_INET
RESET_ON_CLOSE = struct.pack("ii", 1, 0)


def close_with_reset(connection):
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
    connection.close()


def one_after_another():
    failed = 0
    for _ in range(count):
        connection = socket.socket(family)
        connection.settimeout(30)
        try:
            connection.connect((address, port))
        except OSError:
            failed += 1
        close_with_reset(connection)
    print(f"connected {count - failed}", flush=True)
    return failed


def all_at_once():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    pending, waits = {}, select.poll()
    for _ in range(count):
        connection = socket.socket(family)
        connection.setblocking(False)
        connection.connect_ex((address, port))
        pending[connection.fileno()] = connection
        waits.register(connection, select.POLLOUT)
    connected, failed, finished = 0, 0, []
    while pending:
        events = waits.poll(30_000)
        if not events:
            break
        for descriptor, _ in events:
            connection = pending.pop(descriptor)
            waits.unregister(descriptor)
            finished.append(connection)
            if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected += 1
            else:
                failed += 1
        print(f"connected {connected}", flush=True)
    for connection in finished + list(pending.values()):
        close_with_reset(connection)
    return failed + len(pending)


print(f"failed {all_at_once() if together else one_after_another()}", flush=True)
