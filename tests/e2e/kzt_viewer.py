"""A viewer (monitor) of the messaging port for the end-to-end tests.

It logs in with "kzt:MonitorIdentification", sends maintenance messages,
device commands and monitor messages in binary frames, and collects what
the server sends as parsed records: (local tag, attributes, child texts,
attached bytes).
"""

import hashlib
import socket
import time
import xml.etree.ElementTree as ElementTree
import zlib

from kzt_frames import FrameReader, decode_packet, encode_packet, frame
from kzt_peer import SocketLink, _attribute, _attributes, receive_before, xml_message

# The password of a logout request (user name "logout").
LOGOUT_WORD = "signsoff"

LEVEL_NAMES = {0: "Undefined", 1: "Forbidden", 2: "Searchable", 3: "Aware", 4: "Location Aware", 5: "Passive",
               6: "Active", 7: "Advanced", 8: "Administrative"}


def password_digest(password):
    """The stored digest of a password: each UTF-16 unit encoded on its own
    as UTF-8 (a surrogate pair as two 3-byte sequences), MD5, upper-case
    hexadecimal."""
    data = bytearray()
    units = password.encode("utf-16-le")
    for i in range(0, len(units), 2):
        unit = units[i] | units[i + 1] << 8
        if unit < 0x80:
            data.append(unit)
        elif unit < 0x800:
            data += bytes([0xC0 | unit >> 6, 0x80 | unit & 0x3F])
        else:
            data += bytes([0xE0 | unit >> 12, 0x80 | unit >> 6 & 0x3F, 0x80 | unit & 0x3F])
    return hashlib.md5(bytes(data)).hexdigest().upper()


def _children(fields):
    return "".join("<kzt:%s>%s</kzt:%s>" % (name, _attribute(value), name) for name, value in fields.items())


def identification_record(user, password):
    return "<kzt:MonitorIdentification>%s</kzt:MonitorIdentification>" % _children(
        {"UserName": user, "Password": password})


def maintenance_record(type_name, **fields):
    return '<kzt:MaintenanceMessage kzt:Type="%s">%s</kzt:MaintenanceMessage>' % (_attribute(type_name),
                                                                                   _children(fields))


def command_record(device_id, type_name, chain=None, **fields):
    attributes = {"DeviceID": device_id, "Type": type_name}
    if chain is not None:
        attributes["MonitorsChain"] = chain
    return "<kzt:CaptureDeviceCommand%s>%s</kzt:CaptureDeviceCommand>" % (_attributes(attributes), _children(fields))


def monitor_record(type_name, chain=None, text=None, **fields):
    """A "kzt:MonitorCommand": the chain and the fields as child elements,
    the text as the "kzt:Text" attribute."""
    attributes = {"Type": type_name}
    if text is not None:
        attributes["Text"] = text
    children = {}
    if chain is not None:
        children["MonitorsChain"] = chain
    children.update(fields)
    return "<kzt:MonitorCommand%s>%s</kzt:MonitorCommand>" % (_attributes(attributes), _children(children))


class Record:
    """One record element of a received message."""

    def __init__(self, element, data):
        self.tag = element.tag.split("}")[-1]
        self.attributes = {name.split("}")[-1]: value for name, value in element.attrib.items()}
        self.children = {child.tag.split("}")[-1]: (child.text or "") for child in element}
        self.element = element
        self.data = data

    @property
    def type(self):
        return self.attributes.get("Type", self.children.get("Type"))

    def device_id(self):
        value = self.attributes.get("DeviceID", self.children.get("DeviceID"))
        return int(value) if value not in (None, "") else None

    def __repr__(self):
        return "<%s %r %r>" % (self.tag, self.attributes, self.children)


def parse_body(body):
    """The records of one frame body (a message, plain or compressed, with
    attached bytes after a NUL); [] for a binary packet."""
    if body[:3] == b"KZT":
        return []
    if body[:1] != b"<":
        body = zlib.decompress(body)
    text, _, data = body.partition(b"\0")
    root = ElementTree.fromstring(text.decode("utf-8"))
    return [Record(child, data) for child in root]


class Viewer(SocketLink):
    """A viewer on one binary-framed link."""

    def __init__(self, port=None, host="127.0.0.1", sock=None):
        """A new link to the port, or the given socket (e.g. a Device's, to
        read what the server sends the device)."""
        if sock is None:
            sock = socket.create_connection((host, port), timeout=5.0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = sock
        self.reader = FrameReader()
        self.records = []
        # Binary packets received, as (type, whole packet).
        self.packets = []
        self.closed = False

    def send(self, *records):
        self.sock.sendall(frame(xml_message(*records).encode("utf-8")))

    def send_with_data(self, record, data):
        self.sock.sendall(frame(xml_message(record).encode("utf-8") + b"\0" + data))

    def login(self, user, password):
        self.send(identification_record(user, password))

    def logout(self):
        self.send(identification_record("logout", LOGOUT_WORD))

    def ready(self):
        self.send(maintenance_record("Ready"))

    def command(self, device_id, type_name, chain=None, **fields):
        self.send(command_record(device_id, type_name, chain, **fields))

    def poll(self, timeout=0.3):
        """Reads what arrives within the timeout; returns the new records."""
        new = []
        deadline = time.monotonic() + timeout
        while not self.closed:
            data = receive_before(self.sock, deadline)
            if data is None:
                break
            if not data:
                self.closed = True
                break
            for body in self.reader.feed(data):
                if body[:3] == b"KZT" and len(body) >= 5:
                    self.packets.append((body[3], body))
                new.extend(parse_body(body))
        self.records.extend(new)
        return new

    def wait_for(self, predicate, timeout=10.0):
        """The first record (old or new) the predicate accepts, or None."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for record in self.records[seen:]:
                if predicate(record):
                    return record
            seen = len(self.records)
            if time.monotonic() >= deadline or self.closed:
                return None
            self.poll(min(0.2, max(0.01, deadline - time.monotonic())))

    def find(self, predicate):
        return [record for record in self.records if predicate(record)]


def wait_handled(link, timeout=10.0):
    """Pings the server on the link and waits for the pong. The server takes
    a link's frames one after another, so when the pong comes everything
    sent on the link before the ping has been handled: a device's status is
    applied before a viewer's command looks at its channels. A ping that
    finds device information waiting gets that instead of a pong: the next
    ping, half a second later, gets the pong. True when one came."""
    deadline = time.monotonic() + timeout
    sent = set()
    while time.monotonic() < deadline:
        # The server answers only tokens above the link's last one.
        link.ping_token = getattr(link, "ping_token", 0) + 1
        sent.add(link.ping_token)
        link.sock.sendall(frame(encode_packet(25, link.ping_token)))
        answer_by = min(deadline, time.monotonic() + 0.5)
        while time.monotonic() < answer_by:
            if any(kind == 26 and decode_packet(body)[1][0] in sent for kind, body in link.packets):
                return True
            link.poll(0.05)
    return False


def is_monitor(type_name):
    return lambda record: record.tag == "MonitorCommand" and record.type == type_name


def is_maintenance(type_name):
    return lambda record: record.tag == "MaintenanceMessage" and record.type == type_name


def is_command(type_name, media_type=None):
    """A device command of the type, of the media type when one is given."""
    def accept(record):
        return (record.tag == "CaptureDeviceCommand" and record.type == type_name and
                (media_type is None or record.children.get("MediaType") == media_type))
    return accept


def ready_viewer(server, user, password):
    """A viewer logged in to the server and ready, past the recording status
    the server sends it first."""
    link = Viewer(server.tcp_port)
    link.login(user, password)
    assert link.wait_for(is_monitor("Set Monitor ID")), link.records
    link.ready()
    assert link.wait_for(is_maintenance("Media Recording Status"))
    return link


def is_device_record(tag, device_id):
    return lambda record: record.tag == tag and record.device_id() == device_id
