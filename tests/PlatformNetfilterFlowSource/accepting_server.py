#!/usr/bin/env python3
"""Accepts TCP connections on ADDRESS PORT and closes each at once, until killed; says "listening"
once it listens."""
import socket
import sys

address, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(socket.SOMAXCONN)
print("listening", flush=True)
while True:
    connection, _ = listener.accept()
    connection.close()
