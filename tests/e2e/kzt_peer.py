"""A peer of the messaging ports for the end-to-end tests.

It speaks the transport framing of the server's ports: binary packets with
the five-byte header (magic "KZT", type, version 2), sent on TCP inside
frames (01 2A 53 E8, 32-bit length, body) and on UDP as plain datagrams.
Later tests extend it with the packet and message types they need.
"""

import socket
import struct

FRAME_MAGIC = bytes([0x01, 0x2A, 0x53, 0xE8])
PACKET_MAGIC = b"KZT"
PACKET_VERSION = 2


def packet(packet_type, body=b""):
    """A binary packet: header, then the type's little-endian fields."""
    if not 0 <= packet_type <= 255:
        raise ValueError("packet type out of range")
    return PACKET_MAGIC + bytes([packet_type, PACKET_VERSION]) + body


def frame(body):
    """A TCP frame around one packet or message body."""
    return FRAME_MAGIC + struct.pack("<I", len(body)) + body


def read_frame(sock, timeout=5.0):
    """Reads one TCP frame; returns its body, or None when the link closed."""
    sock.settimeout(timeout)
    header = _read_exactly(sock, 8)
    if header is None:
        return None
    if header[:4] != FRAME_MAGIC:
        raise ValueError("not a frame: %r" % header)
    (length,) = struct.unpack("<I", header[4:])
    return _read_exactly(sock, length)


def _read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Peer:
    """One peer with a TCP link and a UDP socket to a server on host."""

    def __init__(self, host, tcp_port, udp_port):
        self.host = host
        self.tcp_port = tcp_port
        self.udp_port = udp_port
        self.tcp = None
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((host, 0))

    def connect(self, timeout=5.0):
        self.tcp = socket.create_connection((self.host, self.tcp_port), timeout=timeout)
        return self.tcp

    def send_frame(self, body):
        self.tcp.sendall(frame(body))

    def send_datagram(self, data):
        self.udp.sendto(data, (self.host, self.udp_port))

    def receive_datagram(self, timeout=5.0):
        self.udp.settimeout(timeout)
        try:
            data, _ = self.udp.recvfrom(65536)
            return data
        except socket.timeout:
            return None

    def close(self):
        if self.tcp is not None:
            self.tcp.close()
            self.tcp = None
        self.udp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
