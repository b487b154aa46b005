"""A QUIC version 1 client's first Initial, protected as RFC 9001 (section 5) says, carrying a
ClientHello that names a server: what a client sends to open a connection on a UDP socket that
another connection already used, which no QUIC tool at hand does.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
DATAGRAM_BYTES = 1200  # the least a server takes an Initial in


def _expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    output, block, counter = b"", b"", 1
    while len(output) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        output += block
        counter += 1
    return output[:length]


def _client_hello(name):
    host = name.encode()
    server_name = struct.pack(">HBH", len(host) + 3, 0, len(host)) + host
    extensions = struct.pack(">HH", 0, len(server_name)) + server_name
    # TLS 1.3, in supported_versions.
    extensions += struct.pack(">HHBH", 43, 3, 2, 0x0304)
    body = (b"\x03\x03" + bytes(32) + b"\x00" + struct.pack(">HH", 2, 0x1301) + b"\x01\x00" +
            struct.pack(">H", len(extensions)) + extensions)
    return b"\x01" + len(body).to_bytes(3, "big") + body


def initial(name, connection_id, source_id=b"\x01\x02\x03\x04"):
    """The datagram of the Initial, with packet number 0, that opens `connection_id`."""
    secret = hmac.new(INITIAL_SALT, connection_id, hashlib.sha256).digest()
    client = _expand_label(secret, b"client in", 32)
    key = _expand_label(client, b"quic key", 16)
    iv = _expand_label(client, b"quic iv", 12)
    header_key = _expand_label(client, b"quic hp", 16)

    hello = _client_hello(name)
    frames = b"\x06\x00" + struct.pack(">H", 0x4000 | len(hello)) + hello  # CRYPTO at offset 0
    number = b"\x00\x00"
    header = (bytes([0xC1]) + struct.pack(">I", 1) + bytes([len(connection_id)]) + connection_id +
              bytes([len(source_id)]) + source_id + b"\x00")  # no token
    tag_bytes = 16
    length_bytes = 2
    padding = DATAGRAM_BYTES - (len(header) + length_bytes + len(number) + len(frames) + tag_bytes)
    payload = frames + bytes(max(padding, 0))  # PADDING frames
    header += struct.pack(">H", 0x4000 | (len(number) + len(payload) + tag_bytes)) + number
    nonce = iv  # packet number 0
    protected = AESGCM(key).encrypt(nonce, payload, header)

    number_offset = len(header) - len(number)
    sample = protected[4 - len(number):4 - len(number) + 16]
    encryptor = Cipher(algorithms.AES(header_key), modes.ECB()).encryptor()
    mask = encryptor.update(sample) + encryptor.finalize()
    packet = bytearray(header + protected)
    packet[0] ^= mask[0] & 0x0F
    for i in range(len(number)):
        packet[number_offset + i] ^= mask[1 + i]
    return bytes(packet)
