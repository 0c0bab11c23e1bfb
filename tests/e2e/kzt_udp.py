"""Datagram peers of the messaging port for the end-to-end tests.

StreamClient speaks the client side of the reliable packet stream: the
start handshake (types 47, 48, 54), numbered Data packets (44) that it
resends until they are acknowledged (45 or 53), and acknowledgements of what
the server sends. LegacySession speaks the older numbered message parts
(type 18, with the unnumbered type 13): compressed XML messages cut into
parts, each acknowledged and resent. Both can drop a share of the datagrams
in each direction on a seeded schedule, and both see the server's messages
as the XML texts they carry. As capture devices they also send media: in
frames on the packet stream, as datagrams of their own beside the numbered
parts, where the server asks for the missing ones (type 41). A session can
pump in a thread of its own while another thread sends.
"""

import random
import socket
import struct
import threading
import time
import zlib

from kzt_media import RESEND_REQUEST_PACKET, parse_media_packet, parse_resend_request
from kzt_peer import PACKET_MAGIC, frame, frame_texts, packet
from kzt_viewer import parse_body

DATA, ACK, RESET, CLIENT_START, SERVER_START, END, MULTI_ACK, FEATURES, ALIVE = 44, 45, 46, 47, 48, 49, 53, 54, 62
MESSAGE_PACKET, DATAGRAM_MESSAGE = 13, 18
FLAG_START, FLAG_END, FLAG_NUMBERED, FLAG_ACK, FLAG_RESET, FLAG_MORE = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
FRAME_SIZE = 1100


def packet_type(data):
    """The type of a binary packet, or None."""
    if len(data) >= 5 and data[:3] == PACKET_MAGIC:
        return data[3]
    return None


class _LossyDatagrams:
    """A UDP socket to the server that drops a share of what it sends and of
    what it receives; received datagrams that spare accepts are never
    dropped."""

    def __init__(self, server, source="127.0.0.1", loss_out=0.0, loss_in=0.0, seed=1, spare=None):
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.rng = random.Random(seed)
        self.loss_out = loss_out
        self.loss_in = loss_in
        self.spare = spare
        # The schedule and the counts, for a sending and a receiving thread.
        self.lock = threading.Lock()
        self.sent = 0
        self.dropped_out = 0
        self.dropped_in = 0

    def send(self, data, lossy=True):
        """Sends a datagram, or drops it as the schedule says (never when
        not lossy)."""
        with self.lock:
            self.sent += 1
            dropped = lossy and self.rng.random() < self.loss_out
            self.dropped_out += dropped
        if not dropped:
            self.sock.sendto(data, self.server)

    def receive(self, timeout):
        """One datagram from the server, or None within the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                data, address = self.sock.recvfrom(65536)
            except socket.timeout:
                return None
            if address != self.server:
                continue
            with self.lock:
                dropped = not (self.spare and self.spare(data)) and self.rng.random() < self.loss_in
                self.dropped_in += dropped
            if not dropped:
                return data

    def close(self):
        self.sock.close()


class _PumpedSession:
    """What both session kinds do while waiting: each has a lossy socket
    (self.net), a lock (self.lock) over its state, _handle for one datagram,
    _transmit for what is due and texts for the server's messages."""

    _pumper = None

    def pump(self, duration):
        """Receives, acknowledges and resends for a while."""
        deadline = time.monotonic() + duration
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            data = self.net.receive(min(remaining, 0.02))
            with self.lock:
                if data is not None:
                    self._handle(data)
                self._transmit()

    def start_pumping(self):
        """Pumps in a thread of its own until stop_pumping; meanwhile other
        threads send and read, and nobody else pumps."""
        stop = threading.Event()

        def run():
            while not stop.is_set():
                self.pump(0.05)

        thread = threading.Thread(target=run, daemon=True)
        self._pumper = (thread, stop)
        thread.start()

    def stop_pumping(self):
        if self._pumper is not None:
            thread, stop = self._pumper
            self._pumper = None
            stop.set()
            thread.join(5.0)

    def records(self):
        """The records of the server's messages so far (kzt_viewer.Record)."""
        with self.lock:
            texts = list(self.texts())
        return [record for text in texts for record in parse_body(text.encode("utf-8"))]

    def find(self, predicate):
        return [record for record in self.records() if predicate(record)]


class StreamClient(_PumpedSession):
    """The client side of one packet stream."""

    def __init__(self, host, udp_port, source="127.0.0.1", loss_out=0.0, loss_in=0.0, seed=1, window=64):
        self.net = _LossyDatagrams((host, udp_port), source, loss_out, loss_in, seed)
        self.lock = threading.RLock()
        self.session = random.Random(seed).randrange(256)
        self.window = window
        self.connected = False
        self.server_features = 0
        self.next_serial = 0
        self.unacked = {}          # serial -> [datagram, last sent]
        self.pending = []          # payloads not yet numbered
        self.next_in = 0
        self.incoming = {}
        self.received = b""
        self.resets = []
        self.ended = False
        self.resend_after = 0.25

    def connect(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        start = packet(CLIENT_START, struct.pack("<BHH", self.session, self.window, FRAME_SIZE))
        last = 0.0
        while time.monotonic() < deadline and not self.connected:
            if time.monotonic() - last > 0.5:
                self.net.send(start)
                last = time.monotonic()
            self.pump(0.05)
        if self.connected:
            self.net.send(packet(FEATURES, struct.pack("<BI", self.session, 0x1)))
        return self.connected

    def send(self, data):
        with self.lock:
            for offset in range(0, len(data), FRAME_SIZE):
                self.pending.append(data[offset:offset + FRAME_SIZE])
            self._transmit()

    def send_frame(self, body):
        self.send(frame(body))

    def send_message(self, text):
        self.send_frame(text.encode("utf-8"))

    def send_media(self, data):
        """A media packet goes in a frame, as on a TCP link."""
        self.send_frame(data)

    def _transmit(self):
        now = time.monotonic()
        while self.pending and len(self.unacked) < self.window:
            payload = self.pending.pop(0)
            serial = self.next_serial
            self.next_serial += 1
            datagram = packet(DATA, struct.pack("<BIH", self.session, serial, len(payload)) + payload)
            self.unacked[serial] = [datagram, now]
            self.net.send(datagram)
        for entry in self.unacked.values():
            if now - entry[1] > self.resend_after:
                entry[1] = now
                self.net.send(entry[0])

    def _acknowledge(self, serial):
        self.net.send(packet(ACK, struct.pack("<BI", self.session, serial)))

    def _handle(self, data):
        kind = packet_type(data)
        if kind is None or len(data) < 6:
            return
        session = data[5]
        if kind == SERVER_START and session == self.session:
            self.connected = True
        elif kind == FEATURES and len(data) == 10:
            self.server_features = struct.unpack("<I", data[6:10])[0]
        elif kind == DATA and len(data) >= 12 and session == self.session:
            serial, length = struct.unpack("<IH", data[6:12])
            if serial >= self.next_in and serial not in self.incoming:
                self.incoming[serial] = data[12:12 + length]
            self._acknowledge(serial)
            while self.next_in in self.incoming:
                self.received += self.incoming.pop(self.next_in)
                self.next_in += 1
        elif kind == ACK and len(data) == 10 and session == self.session:
            self.unacked.pop(struct.unpack("<I", data[6:10])[0], None)
        elif kind == MULTI_ACK and len(data) >= 8 and session == self.session:
            (count,) = struct.unpack("<H", data[6:8])
            for i in range(count):
                if 8 + 4 * i + 4 <= len(data):
                    self.unacked.pop(struct.unpack("<I", data[8 + 4 * i:12 + 4 * i])[0], None)
        elif kind == RESET:
            self.resets.append(session)
        elif kind == END and session == self.session:
            self.ended = True

    def flush(self, timeout=20.0):
        """Pumps until every byte sent was acknowledged; True when it was."""
        deadline = time.monotonic() + timeout
        while (self.pending or self.unacked) and time.monotonic() < deadline:
            self.pump(0.05)
        return not self.pending and not self.unacked

    def texts(self):
        return frame_texts(self.received)[0]

    def close(self):
        self.stop_pumping()
        self.net.send(packet(END, bytes([self.session])))
        self.net.close()


class LegacySession(_PumpedSession):
    """A numbered message-part session (type 18): the first message starts
    the session; parts are resent until the server acknowledges them.

    Media packets go as datagrams of their own, unnumbered; the server asks
    for the ones missing from a channel's sequence with a resend request
    (type 41), which the session answers from the packets it sent. A share
    media_loss of the media packets is lost on its first sending. The
    server asks once per gap, when the packet after it arrives, so what the
    design recovers is a media packet lost once: the requests and the
    answers to them are never dropped, nor is the first media packet (a
    stream starts at the first packet it gets, and nothing before that is
    asked for)."""

    def __init__(self, host, udp_port, source="127.0.0.1", loss_out=0.0, loss_in=0.0, seed=1, part_size=1000,
                 media_loss=0.0):
        self.net = _LossyDatagrams((host, udp_port), source, loss_out, loss_in, seed,
                                   spare=lambda data: packet_type(data) == RESEND_REQUEST_PACKET)
        self.lock = threading.RLock()
        self.part_size = part_size
        self.serial = 0
        self.last_received = 0
        self.ack_pending = False
        self.started = False
        self.collected = b""
        self.messages = []
        self.queue = []            # [flags, payload] of the parts not yet acknowledged, in order
        self.current = None        # [datagram, serial, last sent]
        self.resend_after = 0.3
        self.media_rng = random.Random("media %d" % seed)
        self.media_loss = media_loss
        self.media = {}            # (type, channel, sequence) -> the media packet sent
        self.media_dropped = []    # (type, channel, sequence) lost on the first sending, in order
        self.resend_requests = []  # (device, channel type, channel, first, count) as received

    def send_message(self, text):
        data = zlib.compress(text.encode("utf-8"))
        parts = [data[i:i + self.part_size] for i in range(0, len(data), self.part_size)] or [b""]
        with self.lock:
            for index, part in enumerate(parts):
                flags = FLAG_NUMBERED | (FLAG_MORE if index < len(parts) - 1 else 0)
                self.queue.append([flags, part])
            self._transmit()

    def send_media(self, data):
        """A media packet as a datagram of its own, lost or not as the
        class text says."""
        kind, _, channel, sequence = parse_media_packet(data)[:4]
        with self.lock:
            first = not self.media
            self.media[(kind, channel, sequence)] = data
            if not first and self.media_rng.random() < self.media_loss:
                self.media_dropped.append((kind, channel, sequence))
                return
        self.net.send(data, lossy=False)

    def _answer_resend_request(self, data):
        """Sends again what the request names and was sent before."""
        try:
            request = parse_resend_request(data)
        except ValueError:
            return
        self.resend_requests.append(request)
        # Video and audio channels (types 1 and 2) travel in packets of the
        # same types.
        _, channel_type, channel, first, count = request
        for sequence in range(first, first + count):
            media = self.media.get((channel_type, channel, sequence))
            if media is not None:
                self.net.send(media, lossy=False)

    def texts(self):
        return self.messages

    def _datagram(self, flags, payload, serial):
        if self.ack_pending:
            flags |= FLAG_ACK
        # Only the very first datagram starts the session: a resent start
        # would start it again.
        if not self.started:
            flags |= FLAG_START
            self.started = True
        return packet(DATAGRAM_MESSAGE, struct.pack("<IIIH", flags, serial, self.last_received, len(payload)) + payload)

    def _transmit(self):
        now = time.monotonic()
        if self.current is None and self.queue:
            flags, payload = self.queue[0]
            self.serial += 1
            self.current = [self._datagram(flags, payload, self.serial), self.serial, now]
            self.ack_pending = False
            self.net.send(self.current[0])
        elif self.current is not None and now - self.current[2] > self.resend_after:
            flags, payload = self.queue[0]
            self.current[0] = self._datagram(flags, payload, self.current[1])
            self.current[2] = now
            self.net.send(self.current[0])

    def _handle(self, data):
        kind = packet_type(data)
        if kind == RESEND_REQUEST_PACKET:
            self._answer_resend_request(data)
            return
        if kind == MESSAGE_PACKET and len(data) >= 7:
            (length,) = struct.unpack("<H", data[5:7])
            self._message(data[7:7 + length])
            return
        if kind != DATAGRAM_MESSAGE or len(data) < 19:
            return
        flags, serial, ack, length = struct.unpack("<IIIH", data[5:19])
        payload = data[19:19 + length]
        if flags & FLAG_ACK and self.current is not None and ack == self.current[1]:
            self.queue.pop(0)
            self.current = None
        if flags & FLAG_NUMBERED:
            repeated = serial == self.last_received
            self.last_received = serial
            self.ack_pending = True
            if not repeated and payload:
                self.collected += payload
                if not flags & FLAG_MORE:
                    self._message(self.collected)
                    self.collected = b""
            if not self.queue:
                self.serial += 1
                self.net.send(packet(DATAGRAM_MESSAGE, struct.pack("<IIIH", FLAG_ACK, self.serial, serial, 0)))
                self.ack_pending = False

    def _message(self, body):
        try:
            self.messages.append(zlib.decompress(body).decode("utf-8", "replace"))
        except zlib.error:
            pass

    def flush(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while (self.queue or self.current) and time.monotonic() < deadline:
            self.pump(0.05)
        return not self.queue and self.current is None

    def close(self):
        self.stop_pumping()
        self.net.close()


def sessions_begun(server):
    """How many packet-stream sessions the server has logged as begun."""
    return server.log_text().count("Binary Packet Stream Session Beginning")


def assert_client_connects(server, seed):
    """A real packet-stream client from 127.0.0.1 still gets its session
    answered (what a flood must not take away)."""
    client = StreamClient("127.0.0.1", server.udp_port, source="127.0.0.1", seed=seed)
    try:
        assert client.connect(5.0), server.log_text()[-2000:]
    finally:
        client.close()


def send_raw(server, data, source="127.0.0.1", timeout=1.0, count=1):
    """Sends one datagram from a fresh socket; the datagrams that come back
    within the timeout (up to count)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((source, 0))
        sock.sendto(data, server)
        answers = []
        deadline = time.monotonic() + timeout
        while len(answers) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            sock.settimeout(remaining)
            try:
                answers.append(sock.recvfrom(65536)[0])
            except socket.timeout:
                break
        return answers
    finally:
        sock.close()
