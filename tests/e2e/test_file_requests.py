"""A peer asks for a stored file with the maintenance message "Request File
Content": the server answers on that link, without a route, in acknowledged
blocks; a link that has not logged in, a path out of the storage and a
negative range get nothing."""

import hashlib
import os
import struct
import time
import zlib

from test_file_blocks import BLOCK_ACK, BLOCK_REQUEST, BLOCKS_SEND, UPLOAD_FAILED, parse, stored  # noqa: F401
from kzt_frames import frame
from kzt_viewer import Viewer, maintenance_record
from test_server_files import DAY, logged_in

TOKEN = 9093
# The server's own files come as node file blocks: no route, no device; the
# blocks send message is then the bare token packet.
NODE_FILE_BLOCK = 14
TOKEN_PACKET = 24
NAME = "09_00_00_1001_1.H264"


def request(viewer, name=NAME, **fields):
    values = dict(FileTransferCategory="Recording", Directory=DAY, FileName=name, Offset=0, Size=0,
                  ReceiveToken=TOKEN)
    values.update(fields)
    viewer.send(maintenance_record("Request File Content", **values))


def ack(viewer, offset):
    # No route: the blocks came on this link for this link.
    viewer.sock.sendall(frame(b"KZT" + bytes([BLOCK_ACK, 2]) + struct.pack("<IiIQ", 0, 0, TOKEN, offset)))


def block_request(viewer, first):
    # The rest of the file from `first`, again without a route.
    viewer.sock.sendall(frame(b"KZT" + bytes([BLOCK_REQUEST, 2]) + struct.pack("<IiIQQ", 0, 0, TOKEN, first, 0)))


def transfer_packets(viewer, seen):
    """The file transfer packets after the first `seen` ones, parsed."""
    found = []
    for packet_type, body in viewer.packets[seen:]:
        if packet_type == NODE_FILE_BLOCK:
            token, offset, crc, length = struct.unpack_from("<IQII", body, 5)
            data = body[25:25 + length]
            assert len(data) == length and zlib.crc32(data) == crc
            found.append((packet_type, dict(route=(), token=token, offset=offset, data=data)))
        elif packet_type == TOKEN_PACKET:
            (token,) = struct.unpack_from("<I", body, 5)
            found.append((BLOCKS_SEND, dict(route=(), token=token)))
        elif packet_type == UPLOAD_FAILED:
            found.append(parse(body))
    return found


def test_a_requested_file_comes_whole_on_the_requesting_link(stored):
    server, content = stored
    with logged_in(server, "admin") as viewer:
        blocks = {}
        seen = 0
        ended = False
        deadline = time.monotonic() + 30
        # Each block is acknowledged; after the first block and the blocks
        # send message the peer asks for the rest.
        request(viewer)
        while time.monotonic() < deadline:
            viewer.poll(0.2)
            new = transfer_packets(viewer, seen)
            seen = len(viewer.packets)
            for kind, fields in new:
                assert fields["route"] == () and fields["token"] == TOKEN, fields
                assert kind != UPLOAD_FAILED
                if kind == NODE_FILE_BLOCK:
                    if fields["data"]:
                        blocks[fields["offset"]] = fields["data"]
                        ack(viewer, fields["offset"])
                    else:
                        # The end of the file: an empty block at its size.
                        ended = fields["offset"] == len(content)
            position = 0
            while position in blocks:
                position += len(blocks[position])
            if ended or position >= len(content):
                break
            if any(kind == BLOCKS_SEND for kind, _ in new):
                block_request(viewer, position)
        data = bytearray()
        while len(data) in blocks:
            data += blocks[len(data)]
        assert len(data) == len(content), ([p[0] for p in viewer.packets], server.log_text()[-3000:])
        assert hashlib.sha256(bytes(data)).hexdigest() == hashlib.sha256(content).hexdigest()
    assert server.stop() == 0


def test_refused_file_requests_start_no_upload(stored):
    server, content = stored
    # Not logged in: the storage is closed to the link.
    stranger = Viewer(server.tcp_port)
    request(stranger)
    stranger.poll(1.0)
    assert not transfer_packets(stranger, 0)
    assert "File request rejection (not identified)" in server.log_text()
    with logged_in(server, "admin") as viewer:
        cases = [
            (dict(Directory="../.."), "Send file invalid relative directory"),
            (dict(FileName="../" + NAME), "Send file invalid file name"),
            (dict(Offset=-1), "File request rejection (invalid range)"),
        ]
        for fields, text in cases:
            request(viewer, **fields)
            deadline = time.monotonic() + 5
            while text not in server.log_text() and time.monotonic() < deadline:
                time.sleep(0.1)
            assert text in server.log_text(), fields
        # Past the end of the file: the agent cannot start and says so.
        request(viewer, Offset=len(content) + 1)
        deadline = time.monotonic() + 5
        failed = []
        while not failed and time.monotonic() < deadline:
            viewer.poll(0.2)
            failed = [f for kind, f in transfer_packets(viewer, 0) if kind == UPLOAD_FAILED]
        assert failed and failed[0]["route"] == () and failed[0]["token"] == TOKEN
        assert not [f for kind, f in transfer_packets(viewer, 0) if kind == NODE_FILE_BLOCK and f["data"]]
    stranger.sock.close()
    assert server.stop() == 0
