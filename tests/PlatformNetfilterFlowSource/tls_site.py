#!/usr/bin/env python3
"""A TLS site on port 443 of every address, IPv4 and IPv6, answering each request with a short
page, on a connection kept open until the client closes it; UDP datagrams to port 443 come back
as they are. Prints "listening" once it accepts connections.

Usage: tls_site.py CERTIFICATE KEY
"""
import socket
import ssl
import sys
import threading

PAGE = b"hello from the test site\n"


def answer(context, client):
    try:
        with context.wrap_socket(client, server_side=True) as tls:
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    pending += chunk
                pending = pending.split(b"\r\n\r\n", 1)[1]
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(PAGE), PAGE))
    except (OSError, ssl.SSLError):
        pass


def echo(server):
    while True:
        datagram, client = server.recvfrom(2048)
        server.sendto(datagram, client)


def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.create_server(("::", 443), family=socket.AF_INET6, dualstack_ipv6=True)
    datagrams = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    datagrams.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    datagrams.bind(("::", 443))
    threading.Thread(target=echo, args=(datagrams,), daemon=True).start()
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=answer, args=(context, client), daemon=True).start()


if __name__ == "__main__":
    main()
