"""A stored file fetched by a viewer in acknowledged blocks (mode 1) through
the real server: the probe block and its blocks send message, the range
asked for with a block request, the window of unacknowledged blocks, lost
acknowledgements answered by resends, and the whole file SHA-256 equal to
the stored one; refusals answered with the upload failed packet."""

import hashlib
import os
import struct
import time
import zlib

import pytest

from kzt_frames import frame
from test_server_files import DAY, DEVICE, logged_in, storage_settings, write_set

DEVICE_FILE_BLOCK = 15
UPLOAD_FAILED = 22
BLOCKS_SEND = 23
BLOCK_REQUEST = 33
BLOCK_ACK = 37
MULTIPLE_ACK = 55
TOKEN = 4711
# The viewer's own id in its chain; the server's blocks carry it as route.
VIEWER_HOP = 7


def packet(packet_type, payload):
    return b"KZT" + bytes([packet_type, 2]) + payload


def routed(packet_type, fields):
    return packet(packet_type, struct.pack("<II", 1, VIEWER_HOP) + fields)


def block_request(first, count):
    # Device 0: the file is on the server itself.
    return routed(BLOCK_REQUEST, struct.pack("<iIQQ", 0, TOKEN, first, count))


def block_ack(offset):
    return routed(BLOCK_ACK, struct.pack("<iIQ", 0, TOKEN, offset))


def multiple_ack(offsets):
    return routed(MULTIPLE_ACK, struct.pack("<iIH", 0, TOKEN, len(offsets)) + b"".join(struct.pack("<Q", o)
                                                                                      for o in offsets))


def parse(body):
    """(type, fields) of a file transfer packet from the server."""
    packet_type = body[3]
    (count,) = struct.unpack_from("<I", body, 5)
    route = struct.unpack_from("<%dI" % count, body, 9)
    offset = 9 + 4 * count
    if packet_type == DEVICE_FILE_BLOCK:
        size, device, token, position, crc, length = struct.unpack_from("<QiIQII", body, offset)
        data = body[offset + 32:offset + 32 + length]
        assert len(data) == length
        return packet_type, dict(route=route, size=size, device=device, token=token, offset=position, crc=crc,
                                 data=data)
    token, device = struct.unpack_from("<Ii", body, offset)
    return packet_type, dict(route=route, token=token, device=device)


class BlockPeer:
    """The receiving side: keeps blocks, acknowledges some, asks again."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.seen = 0
        self.blocks = {}
        self.size = None
        self.sends = 0
        self.failed = 0
        self.block_count = 0

    def take(self, timeout=0.3):
        self.viewer.poll(timeout)
        new = []
        for packet_type, body in self.viewer.packets[self.seen:]:
            if packet_type in (DEVICE_FILE_BLOCK, BLOCKS_SEND, UPLOAD_FAILED):
                kind, fields = parse(body)
                assert fields["route"] == (VIEWER_HOP,) and fields["token"] == TOKEN
                if kind == DEVICE_FILE_BLOCK:
                    assert zlib.crc32(fields["data"]) == fields["crc"]
                    self.size = fields["size"]
                    self.block_count += 1
                    if fields["data"]:
                        self.blocks[fields["offset"]] = fields["data"]
                elif kind == BLOCKS_SEND:
                    self.sends += 1
                else:
                    self.failed += 1
                new.append((kind, fields))
        self.seen = len(self.viewer.packets)
        return new

    def send(self, body):
        self.viewer.sock.sendall(frame(body))

    def missing(self):
        """The first byte not held yet, or None when the file is whole."""
        position = 0
        while position in self.blocks:
            position += len(self.blocks[position])
        return None if self.size is not None and position >= self.size else position

    def joined(self):
        data = bytearray()
        while len(data) in self.blocks:
            data += self.blocks[len(data)]
        return bytes(data)


def request_file(viewer, name, **fields):
    fields.setdefault("MachineRole", "Server")
    viewer.command(DEVICE, "Request File Content", chain=str(VIEWER_HOP), StorageSource="Recording", Directory=DAY,
                   Name=name, ReceiveToken=TOKEN, **fields)


@pytest.fixture
def stored(servers):
    server = servers.start(settings=storage_settings())
    day = os.path.join(server.data, DAY)
    base = write_set(day, "09_00_00_1001_1", DEVICE, ".H264", [(3, os.urandom(7919))] * 40)
    server.wait_ready()
    with open(base + ".H264", "rb") as handle:
        content = handle.read()
    return server, content


def test_a_file_arrives_whole_through_probe_window_lost_acknowledgements_and_resends(stored):
    server, content = stored
    with logged_in(server, "admin") as viewer:
        peer = BlockPeer(viewer)
        request_file(viewer, "09_00_00_1001_1.H264")
        deadline = time.monotonic() + 10
        while peer.sends == 0 and time.monotonic() < deadline:
            peer.take()
        # The probe: one block, then the blocks send message.
        assert len(peer.blocks) == 1 and 0 in peer.blocks and peer.sends == 1, server.log_text()[-3000:]
        assert peer.size == len(content)
        dropped = 0
        rounds = 0
        while peer.missing() is not None and rounds < 200:
            rounds += 1
            peer.send(block_request(peer.missing(), 0))
            for _ in range(20):
                new = peer.take(0.2)
                blocks = [f for kind, f in new if kind == DEVICE_FILE_BLOCK and f["data"]]
                # Every third acknowledgement is lost; the rest go one by one
                # or in batches.
                offsets = []
                for fields in blocks:
                    if (fields["offset"] // 1000) % 3 == 1 and rounds == 1:
                        dropped += 1
                        continue
                    offsets.append(fields["offset"])
                for i in range(0, len(offsets), 40):
                    batch = offsets[i:i + 40]
                    peer.send(multiple_ack(batch) if len(batch) > 1 else block_ack(batch[0]))
                if any(kind == BLOCKS_SEND for kind, _ in new) or not new:
                    break
        assert peer.missing() is None, (len(peer.blocks), peer.size, server.log_text()[-2000:])
        assert dropped > 0
        assert hashlib.sha256(peer.joined()).hexdigest() == hashlib.sha256(content).hexdigest()
        # Blocks whose acknowledgement was lost went more than once.
        assert peer.block_count > len(peer.blocks)
        # A range from the file's end: one end-of-data block.
        before = peer.block_count
        request_file(viewer, "09_00_00_1001_1.H264", Position=len(content))
        deadline = time.monotonic() + 5
        ends = []
        while not ends and time.monotonic() < deadline:
            ends = [f for kind, f in peer.take() if kind == DEVICE_FILE_BLOCK and f["offset"] == len(content)]
        assert ends and ends[0]["data"] == b"" and ends[0]["crc"] == 0 and peer.block_count == before + 1
    # The agents still listed go with the server, cleanly.
    assert server.stop() == 0


def test_refused_requests_get_the_upload_failed_packet(stored):
    server, content = stored
    with logged_in(server, "admin") as viewer:
        peer = BlockPeer(viewer)
        # Past the end: the agent refuses, the peer is told.
        request_file(viewer, "09_00_00_1001_1.H264", Position=len(content) + 1)
        deadline = time.monotonic() + 5
        while peer.failed < 1 and time.monotonic() < deadline:
            peer.take()
        assert peer.failed == 1 and not peer.blocks
        # A file that is not there sends nothing at all.
        request_file(viewer, "nothing.H264")
        peer.take(1.0)
        assert not peer.blocks
    assert "File upload offset exceeds file size" in server.log_text()
    # An acknowledgement for no transfer is logged and dropped.
    with logged_in(server, "admin") as viewer:
        BlockPeer(viewer).send(block_ack(0))
        deadline = time.monotonic() + 5
        while "Failed to find matching upload agent" not in server.log_text() and time.monotonic() < deadline:
            time.sleep(0.1)
    assert "Failed to find matching upload agent" in server.log_text()
