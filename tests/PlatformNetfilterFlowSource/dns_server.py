#!/usr/bin/env python3
"""A DNS server on UDP and TCP port 53 of every address that answers A and AAAA questions from
its command line, and any other name with NXDOMAIN. Prints "listening" once it answers.

Usage: dns_server.py NAME=ADDRESS[,ADDRESS...]...
"""
import ipaddress
import socket
import struct
import sys
import threading

TTL = 300


def read_name(message, at):
    labels = []
    while message[at]:
        labels.append(message[at + 1:at + 1 + message[at]].decode().lower())
        at += 1 + message[at]
    return ".".join(labels), at + 1


def answer(query, table):
    ident, _, questions = struct.unpack(">HHH", query[:6])
    name, end = read_name(query, 12)
    qtype, _ = struct.unpack(">HH", query[end:end + 4])
    question = query[12:end + 4]
    addresses = [a for a in table.get(name, []) if (a.version == 4) == (qtype == 1)]
    records = b"".join(struct.pack(">HHHIH", 0xc00c, qtype, 1, TTL, len(a.packed)) + a.packed
                       for a in addresses)
    rcode = 0 if name in table else 3
    header = struct.pack(">HHHHHH", ident, 0x8180 | rcode, 1, len(addresses), 0, 0)
    return header + question + records


def answer_over_tcp(client, table):
    with client:
        try:
            length = struct.unpack(">H", client.recv(2, socket.MSG_WAITALL))[0]
            reply = answer(client.recv(length, socket.MSG_WAITALL), table)
            client.sendall(struct.pack(">H", len(reply)) + reply)
        except (OSError, ValueError, IndexError, struct.error):
            pass


def serve_tcp(listener, table):
    # A client at a time would let one whose query never comes hold up the rest.
    while True:
        client, _ = listener.accept()
        threading.Thread(target=answer_over_tcp, args=(client, table), daemon=True).start()


def main():
    table = {}
    for entry in sys.argv[1:]:
        name, addresses = entry.split("=")
        table[name] = [ipaddress.ip_address(a) for a in addresses.split(",")]
    server = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    server.bind(("::", 53))
    listener = socket.create_server(("::", 53), family=socket.AF_INET6, dualstack_ipv6=True)
    threading.Thread(target=serve_tcp, args=(listener, table), daemon=True).start()
    print("listening", flush=True)
    while True:
        query, client = server.recvfrom(512)
        try:
            server.sendto(answer(query, table), client)
        except (ValueError, IndexError, struct.error):
            pass


if __name__ == "__main__":
    main()
