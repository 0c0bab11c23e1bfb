"""A peer of the messaging ports for the end-to-end tests.

It speaks the transport framing of the server's ports: binary packets with
the five-byte header (magic "KZT", type, version 2), sent on TCP inside
frames (01 2A 53 E8, 32-bit length, body) and on UDP as plain datagrams.
It also acts as capture devices (Device): configuration, status, rules,
status extension and event messages in frames or as XML text, and location
packets.
"""

import os
import socket
import struct
import time
import zlib

from kzt_frames import FRAME_MARKER as FRAME_MAGIC
from kzt_frames import frame
from kzt_frames import message as xml_message

PACKET_MAGIC = b"KZT"
PACKET_VERSION = 2


def packet(packet_type, body=b""):
    """A binary packet: header, then the type's little-endian fields."""
    if not 0 <= packet_type <= 255:
        raise ValueError("packet type out of range")
    return PACKET_MAGIC + bytes([packet_type, PACKET_VERSION]) + body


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


def receive_before(sock, deadline):
    """One chunk read from a TCP link before the monotonic deadline: the
    bytes, None when nothing came in time, b"" when the link was closed or
    reset."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return None
    sock.settimeout(remaining)
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None
    except (ConnectionResetError, OSError):
        return b""


def frame_texts(data):
    """The XML texts in a byte stream of frames (plain or zlib bodies);
    binary packet bodies are left out. Returns (texts, bytes left over)."""
    texts = []
    while len(data) >= 8 and data[:4] == FRAME_MAGIC:
        (length,) = struct.unpack("<I", data[4:8])
        if len(data) < 8 + length:
            break
        body, data = data[8:8 + length], data[8 + length:]
        if body[:3] == PACKET_MAGIC:
            continue
        if body[:1] == b"<":
            texts.append(body.decode("utf-8", "replace"))
        else:
            try:
                texts.append(zlib.decompress(body).decode("utf-8", "replace"))
            except zlib.error:
                pass
    return texts, data


class SocketLink:
    """A peer over one TCP socket (self.sock) that a with block closes."""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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


# ---- Capture devices -------------------------------------------------------

def _attribute(value):
    """An XML attribute value; CR, LF and TAB as character references so
    the parser keeps them."""
    text = str(value)
    for plain, reference in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"),
                             ("\r", "&#13;"), ("\n", "&#10;"), ("\t", "&#9;")):
        text = text.replace(plain, reference)
    return text


def _attributes(fields):
    return "".join(' kzt:%s="%s"' % (name, _attribute(value)) for name, value in fields.items())


def config_record(device_id, password=None, **fields):
    """A "kzt:CaptureDeviceConfig" with the device id and, when given, the
    password; more attributes by keyword (e.g. SMSCommandAuthCode)."""
    attributes = {"DeviceID": device_id}
    if password is not None:
        attributes["Password"] = password
    attributes.update(fields)
    return "<kzt:CaptureDeviceConfig%s/>" % _attributes(attributes)


def status_record(device_id, name="velvane test device", element="kzt:CaptureDeviceStatus"):
    return "<%s%s><kzt:Name>%s</kzt:Name></%s>" % (element, _attributes({"DeviceID": device_id}), _attribute(name),
                                                   element)


def rules_record(device_id):
    return "<kzt:CaptureDeviceRules%s/>" % _attributes({"DeviceID": device_id})


def status_extension_record(device_id):
    return "<kzt:CaptureDeviceStatusExtension%s/>" % _attributes({"DeviceID": device_id})


def event_record(device_id, type_name, **fields):
    """A "kzt:CaptureDeviceEvent"; fields as attributes (Name, Comment,
    Index, Value ...)."""
    attributes = {"Type": type_name, "DeviceID": device_id}
    attributes.update(fields)
    return "<kzt:CaptureDeviceEvent%s/>" % _attributes(attributes)


def location_packet(device_id, latitude, longitude, altitude=0.0, flags=0):
    """Type 19: flags, device id, latitude and longitude as 32-bit fixed
    point of their range (90 and 180 degrees), altitude in decimetres."""
    lat = int(round(latitude / 90.0 * 0x7FFFFFFF))
    lon = int(round(longitude / 180.0 * 0x7FFFFFFF))
    return packet(19, struct.pack("<Iiiii", flags, device_id, lat, lon, int(round(altitude * 10))))


class Device(SocketLink):
    """A capture device on one link: "tcp" sends its messages in binary
    frames, "xml" as XML text on a link that starts with "<". Binary packets
    go in frames on a "tcp" link."""

    def __init__(self, host, tcp_port, device_id, password=None, mode="tcp"):
        if mode not in ("tcp", "xml"):
            raise ValueError("mode is tcp or xml")
        self.host = host
        self.tcp_port = tcp_port
        self.device_id = device_id
        self.password = password
        self.mode = mode
        self.sock = socket.create_connection((host, tcp_port), timeout=5.0)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.received = b""

    def send_message(self, *records):
        text = xml_message(*records).encode("utf-8")
        if self.mode == "tcp":
            self.sock.sendall(frame(text))
        else:
            self.sock.sendall(text)

    def send_packet(self, data):
        if self.mode != "tcp":
            raise ValueError("binary packets travel on framed links")
        self.sock.sendall(frame(data))

    def send_config(self, password=None, **fields):
        self.send_message(config_record(self.device_id, self.password if password is None else password, **fields))

    def send_status(self, element="kzt:CaptureDeviceStatus"):
        self.send_message(status_record(self.device_id, element=element))

    def send_event(self, type_name, **fields):
        self.send_message(event_record(self.device_id, type_name, **fields))

    def send_location(self, latitude, longitude, altitude=0.0, flags=0):
        self.send_packet(location_packet(self.device_id, latitude, longitude, altitude, flags))

    def read_available(self, timeout=0.5):
        """Everything the server sent within the timeout, appended to
        self.received; returns the new bytes."""
        deadline = time.monotonic() + timeout
        new = b""
        while True:
            chunk = receive_before(self.sock, deadline)
            if not chunk:
                break
            new += chunk
        self.received += new
        return new

    def is_open(self, timeout=0.3):
        """True when the server has not closed the link (what it sends is
        kept)."""
        chunk = receive_before(self.sock, time.monotonic() + timeout)
        if chunk is None:
            return True
        if not chunk:
            return False
        self.received += chunk
        return True

    def received_text(self, timeout=0.2):
        """The XML the server sent so far as one text: frame bodies
        (plain or zlib) on a "tcp" link, the stream itself on an "xml"
        link. Reads what is available first."""
        self.read_available(timeout)
        if self.mode == "xml":
            return self.received.decode("utf-8", "replace")
        return "".join(frame_texts(self.received)[0])


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = predicate()
    return value


def find_files(root, prefix):
    """Paths of the files under root whose names start with prefix."""
    found = []
    for folder, _, names in os.walk(root):
        found.extend(os.path.join(folder, name) for name in names if name.startswith(prefix))
    return sorted(found)


def read_lines(paths):
    lines = []
    for path in paths:
        with open(path, "rb") as f:
            lines.extend(f.read().decode("utf-8", "replace").split("\r\n"))
    return [line for line in lines if line]
