#!/usr/bin/env python3
"""Accepts TCP connections on ADDRESS PORT and closes each at once, and sends UDP datagrams to
the same port back as they are, until killed; says "listening" once it does both."""
import socket
import sys
import threading

address, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in address else socket.AF_INET
listener = socket.socket(family)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(socket.SOMAXCONN)
datagrams = socket.socket(family, socket.SOCK_DGRAM)
datagrams.bind((address, port))


def echo():
    while True:
        datagram, client = datagrams.recvfrom(2048)
        datagrams.sendto(datagram, client)


threading.Thread(target=echo, daemon=True).start()
print("listening", flush=True)
while True:
    connection, _ = listener.accept()
    connection.close()
