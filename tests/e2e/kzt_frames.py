"""Frames, packets and XML messages of the messaging TCP port, written
here from the wire layout with struct, apart from the server's code.

A binary link carries frames: the marker 01 2A 53 E8, a 32-bit
little-endian body length, then the body, which is one binary packet
("KZT" ...), one XML message as text ("<kzt:" ...) or a zlib stream of XML
messages. An XML link carries the message texts one after another.
"""

import socket
import struct
import time
import zlib
from xml.sax.saxutils import escape

FRAME_MARKER = bytes([0x01, 0x2A, 0x53, 0xE8])
FRAME_HEADER = struct.Struct("<4sI")
PACKET_HEADER = struct.Struct("<3sBB")
PACKET_VERSION = 2
NAMESPACE = "urn:velvane:kzt"

# Bodies after the 5-byte header, by type: (struct format of the fixed
# fields, index of the field that declares the payload length or None).
PACKET_LAYOUTS = {
    1: ("<IIIIIQ", 4),     # video: device, channel index, sequence, flags, payload length, time
    2: ("<IIIIIQ", 4),     # audio: as video
    4: ("<I", None),       # value
    5: ("<I", None),       # value
    9: ("", None),         # keep-alive
    10: ("<I", None),      # connection token
    11: ("", None),        # keep-alive request
    13: ("<H", 0),         # message packet: payload length
    25: ("<II", 1),        # ping: token, payload length
    26: ("<II", 1),        # pong: as ping
}


def encode_packet(packet_type, *fields, payload=b""):
    """A binary packet of a type in PACKET_LAYOUTS; the payload length field
    is filled from the payload."""
    layout, length_index = PACKET_LAYOUTS[packet_type]
    values = list(fields)
    if length_index is not None:
        values.insert(length_index, len(payload))
    elif payload:
        raise ValueError("type %d has no payload" % packet_type)
    body = struct.pack(layout, *values) if layout else b""
    return PACKET_HEADER.pack(b"KZT", packet_type, PACKET_VERSION) + body + payload


def decode_packet(data):
    """(type, fields, payload) of a packet of a type in PACKET_LAYOUTS."""
    magic, packet_type, version = PACKET_HEADER.unpack_from(data)
    if magic != b"KZT" or version != PACKET_VERSION:
        raise ValueError("not a packet: %r" % data[:5])
    layout, length_index = PACKET_LAYOUTS[packet_type]
    size = struct.calcsize(layout) if layout else 0
    values = list(struct.unpack_from(layout, data, PACKET_HEADER.size)) if layout else []
    payload = b""
    if length_index is not None:
        length = values.pop(length_index)
        payload = data[PACKET_HEADER.size + size:PACKET_HEADER.size + size + length]
        if len(payload) != length:
            raise ValueError("payload cut short")
    elif len(data) != PACKET_HEADER.size + size:
        raise ValueError("trailing bytes after type %d" % packet_type)
    return packet_type, values, payload


def frame(body):
    return FRAME_HEADER.pack(FRAME_MARKER, len(body)) + body


def frame_header(length):
    """A header that declares any 32-bit length, also one no body follows."""
    return FRAME_HEADER.pack(FRAME_MARKER, length)


def compressed(text):
    """A message body the way binary links compress XML: zlib, level 1."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return zlib.compress(text, 1)


def message(*records):
    """A whole "kzt:Message" with the given record element texts."""
    return '<kzt:Message xmlns:kzt="%s">%s</kzt:Message>' % (NAMESPACE, "".join(records))


def maintenance(type_name, **fields):
    """A maintenance message record; fields become child elements."""
    children = "".join("<kzt:%s>%s</kzt:%s>" % (name, escape(str(value)), name) for name, value in fields.items())
    return '<kzt:MaintenanceMessage kzt:Type="%s">%s</kzt:MaintenanceMessage>' % (escape(type_name), children)


class FrameReader:
    """Cuts frames out of a byte stream however it arrives."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        bodies = []
        while len(self.buffer) >= FRAME_HEADER.size:
            marker, length = FRAME_HEADER.unpack_from(self.buffer)
            if marker != FRAME_MARKER:
                raise ValueError("not a frame marker: %r" % self.buffer[:8])
            if len(self.buffer) < FRAME_HEADER.size + length:
                break
            bodies.append(self.buffer[FRAME_HEADER.size:FRAME_HEADER.size + length])
            self.buffer = self.buffer[FRAME_HEADER.size + length:]
        return bodies


def body_text(body):
    """The XML text of a frame body (plain or compressed); None for a packet."""
    if body[:3] == b"KZT":
        return None
    if body[:5] == b"<kzt:":
        return body.decode("utf-8")
    return zlib.decompress(body).decode("utf-8")


def read_frames_until_closed(sock, timeout, reader=None):
    """(time, body) of every frame the server sends until it closes the
    link; the time of the close last as (time, None). Gives up after the
    timeout with what arrived. reader: the FrameReader of what was read
    from the link before, when something was."""
    reader = reader or FrameReader()
    received = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            data = b""
        now = time.monotonic()
        if not data:
            received.append((now, None))
            return received
        received.extend((now, body) for body in reader.feed(data))
    return received


def closed_by_server(sock, timeout):
    """True when the server ends the link (end of stream or reset) within
    the timeout; what it sends meanwhile is read and dropped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


def connect(port, source="127.0.0.1", host="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind((source, 0))
    sock.connect((host, port))
    return sock


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
