"""Playback of stored recordings to a viewer through the real server: the
frames that arrive in playback packets, reassembled, equal the media file's
bytes at the index positions; seeking by second, pausing, speed, the next
recording, following a recording that grows, and the viewer's access to the
recording's device. The sets are written as the recorder writes them."""

import os
import struct
import time

import pytest

from kzt_viewer import is_monitor
from test_server_files import DAY, DEVICE, OTHER, INDEX_RECORD, KIND_END, KIND_VIDEO, logged_in, storage_settings

PLAYBACK_VIDEO = 6
PLAYBACK_END = 38
# After the route: frame number, frames, file size, command index, device,
# playback id, packet counter, flags, data length, time.
PLAYBACK_FIELDS = struct.Struct("<IIIIiiIIIQ")


def description(device, start, extension=".bin", bitrate=400000, frame_rate=25):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<kzt:MediaFileDescription xmlns:kzt="urn:velvane:kzt" kzt:LocalDevice="False">'
            "<kzt:MediaFileType>Video File</kzt:MediaFileType>"
            "<kzt:MediaFileExtension>%s</kzt:MediaFileExtension><kzt:DeviceID>%d</kzt:DeviceID>"
            "<kzt:StartingTime>%s</kzt:StartingTime>"
            '<kzt:VideoChannel kzt:Index="0"><kzt:Bitrate>%d</kzt:Bitrate><kzt:FrameRate>%d</kzt:FrameRate>'
            "</kzt:VideoChannel></kzt:MediaFileDescription>" % (extension, device, start, bitrate, frame_rate))


def frame_payloads(count, seed=1):
    """Frames of varying sizes, some cut into several pieces on the wire."""
    frames = []
    for number in range(count):
        size = 300 + (number * 733 + seed * 97) % 3200
        frames.append(bytes((number * 31 + i * 7 + seed) & 0xFF for i in range(size)))
    return frames


def write_recording(folder, name, device, frames, start="2024/03/05 09:00:00", interval=40000, header=b"",
                    end_record=True):
    """Description, version-2 index and media file; returns the base path."""
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, name)
    with open(base + ".mfd", "w") as handle:
        handle.write(description(device, start))
    index = bytearray(struct.pack("<I", 2))
    media = bytearray(header)
    for number, payload in enumerate(frames):
        index += INDEX_RECORD.pack(number * interval, len(media), len(payload), 1 if number % 25 == 0 else 0,
                                   KIND_VIDEO)
        media += payload
    if end_record:
        index += INDEX_RECORD.pack(len(frames) * interval, len(media), 0, 0, KIND_END)
    with open(base + ".bin", "wb") as handle:
        handle.write(media)
    with open(base + ".mif", "wb") as handle:
        handle.write(index)
    return base


def playback_packets(viewer, since=0):
    """The playback packets (type, fields, data) received after the index."""
    found = []
    for packet_type, body in viewer.packets[since:]:
        if packet_type not in (PLAYBACK_VIDEO, PLAYBACK_END):
            continue
        (count,) = struct.unpack_from("<I", body, 5)
        offset = 9 + 4 * count
        fields = PLAYBACK_FIELDS.unpack_from(body, offset)
        data = body[offset + PLAYBACK_FIELDS.size:]
        assert len(data) == fields[8]
        route = struct.unpack_from("<%dI" % count, body, 9)
        found.append((packet_type, fields, data, route))
    return found


def reassemble(packets):
    """{frame number: (bytes, time)} from the pieces (flags 1 first, 2 last)."""
    frames = {}
    current = None
    for packet_type, fields, data, _ in packets:
        if packet_type != PLAYBACK_VIDEO:
            continue
        number, _, _, _, _, _, _, flags, _, frame_time = fields
        if flags & 1:
            current = bytearray()
        assert current is not None
        current += data
        if flags & 2:
            frames[number] = (bytes(current), frame_time)
            current = None
    return frames


def server_command(viewer, type_name, device=DEVICE, **fields):
    fields.setdefault("MachineRole", "Server")
    viewer.command(device, type_name, chain="7", **fields)


def initialize(viewer, name, device=DEVICE, timeout=10.0, **fields):
    """The "Playback Initialization" of a new playback, or None."""
    seen = len(viewer.records)
    server_command(viewer, "Initialize Playback", device=device, StorageSource="Recording", Directory=DAY, Name=name,
                   **fields)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        viewer.poll(0.1)
        for record in viewer.records[seen:]:
            if is_monitor("Playback Initialization")(record):
                return record
    return None


def wait_packets(viewer, predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        viewer.poll(0.1)
        if predicate(playback_packets(viewer)):
            return True
    return False


@pytest.fixture
def recordings(servers):
    server = servers.start(settings=storage_settings())
    day = os.path.join(server.data, DAY)
    frames = frame_payloads(100)
    write_recording(day, "09_00_00_1001_1", DEVICE, frames, header=b"HEADER-BYTES")
    write_recording(day, "09_10_00_1001_1", DEVICE, frame_payloads(10, seed=2), start="2024/03/05 09:10:00")
    write_recording(day, "10_00_00_1002_1", OTHER, frame_payloads(10, seed=3), start="2024/03/05 10:00:00")
    server.wait_ready()
    return server, frames


def test_a_recording_plays_to_its_end_byte_exact_at_the_index_positions(recordings):
    server, frames = recordings
    with logged_in(server, "admin") as viewer:
        init = initialize(viewer, "09_00_00_1001_1")
        assert init is not None, server.log_text()[-3000:]
        assert init.children["Size"] == "101"
        assert init.children["StartingTime"] == "2024/03/05 09:00:00"
        assert init.children["NumberOfSeconds"] == "4"
        assert init.children["MonitorsChain"] == "7"
        # No header file: the bytes before the first frame are the header.
        assert init.data == b"HEADER-BYTES"
        playback = init.children["PlaybackIndex"]
        started = time.monotonic()
        server_command(viewer, "Start Playback", Index=playback, CommandIndex=3)
        assert wait_packets(viewer, lambda found: any(p[0] == PLAYBACK_END for p in found)), server.log_text()[-3000:]
        elapsed = time.monotonic() - started
        packets = playback_packets(viewer)
        got = reassemble(packets)
        assert sorted(got) == list(range(100))
        for number, payload in enumerate(frames):
            assert got[number][0] == payload, number
            assert got[number][1] == number * 40000
        for packet_type, fields, data, route in packets:
            assert route == (7,)
            assert len(data) <= 1000
            assert fields[3] == 3 and fields[4] == DEVICE and str(fields[5]) == playback and fields[1] == 101
        counters = [fields[6] for _, fields, _, _ in packets]
        assert counters == list(range(len(packets)))
        assert packets[-1][0] == PLAYBACK_END and packets[-1][1][7] == 3 and packets[-1][2] == b""
        # Paced by the index: 4 s of media, about 1 s of it sent ahead.
        assert 2.0 < elapsed < 8.0, elapsed
    # The agent still listed goes with the server, cleanly.
    assert server.stop() == 0


def test_seek_pause_speed_and_next_recording(recordings):
    server, frames = recordings
    with logged_in(server, "admin") as viewer:
        init = initialize(viewer, "09_00_00_1001_1")
        playback = init.children["PlaybackIndex"]
        # Second 3: the frame played first is one of that second.
        server_command(viewer, "Set Playback Time", Index=playback, Time=3, CommandIndex=5)
        server_command(viewer, "Start Playback", Index=playback, CommandIndex=6)
        assert wait_packets(viewer, lambda found: len(reassemble(found)) >= 3)
        first = min(reassemble(playback_packets(viewer)))
        assert first * 40000 // 1000000 == 3
        assert wait_packets(viewer, lambda found: any(p[0] == PLAYBACK_END for p in found))
        # Pause stops the flow; the next recording starts by itself.
        seen = len(viewer.packets)
        server_command(viewer, "Playback Next Media File", Index=playback, CommandIndex=7)
        following = viewer.wait_for(lambda r: is_monitor("Playback Initialization")(r) and r is not init)
        assert following is not None and following.children["Name"] == "09_10_00_1001_1"
        assert wait_packets(viewer, lambda found: any(p[0] == PLAYBACK_END for p in found[0:]) and
                            len(reassemble(playback_packets(viewer, seen))) == 10)
        got = reassemble(playback_packets(viewer, seen))
        assert [got[n][0] for n in range(10)] == frame_payloads(10, seed=2)
        # Speed 0 is refused; the agent lives on and answers.
        server_command(viewer, "Set Playback Speed", Index=playback, Speed=0)
        server_command(viewer, "Set Playback Position", Index=playback, Position=2, CommandIndex=9, ResetBuffer="True")
        seen = len(viewer.packets)
        server_command(viewer, "Start Playback", Index=playback, CommandIndex=10)
        assert wait_packets(viewer, lambda found: len(reassemble(playback_packets(viewer, seen))) >= 1)
        server_command(viewer, "Pause Playback", Index=playback, CommandIndex=11)
        time.sleep(0.5)
        viewer.poll(0.2)
        paused = len(viewer.packets)
        viewer.poll(1.0)
        assert len(viewer.packets) == paused
        assert min(reassemble(playback_packets(viewer, seen))) == 2


def test_viewers_play_only_recordings_of_devices_they_may_see(recordings):
    server, _ = recordings
    with logged_in(server, "passive") as viewer:
        assert initialize(viewer, "09_00_00_1001_1") is not None
        # The command names the permitted device; the recording is another's.
        assert initialize(viewer, "10_00_00_1002_1", timeout=2.0) is None
        for directory in ("..", "2024/../..", "/etc", "2024//03 March", "..\\..", "escape"):
            seen = len(viewer.records)
            server_command(viewer, "Initialize Playback", StorageSource="Recording", Directory=directory,
                           Name="09_00_00_1001_1")
            viewer.poll(0.3)
            assert not [r for r in viewer.records[seen:] if is_monitor("Playback Initialization")(r)], directory
    assert "Server file access denied by device feature" in server.log_text()
    with logged_in(server, "admin") as admin, logged_in(server, "active") as other:
        init = initialize(admin, "09_00_00_1001_1")
        # Another viewer's commands find no such playback.
        server_command(other, "Start Playback", Index=init.children["PlaybackIndex"], CommandIndex=1)
        other.poll(1.0)
        admin.poll(0.2)
        assert not playback_packets(admin) and not playback_packets(other)
    with logged_in(server, "locator") as viewer:
        assert initialize(viewer, "09_00_00_1001_1", timeout=2.0) is None
        assert viewer.find(is_monitor("Device Command Rejected"))


def test_a_recording_in_progress_keeps_playing_and_announces_its_size(servers):
    server = servers.start(settings=storage_settings())
    day = os.path.join(server.data, DAY)
    frames = frame_payloads(400)
    base = write_recording(day, "11_00_00_1001_1", DEVICE, frames[:100], end_record=False)
    server.wait_ready()
    with logged_in(server, "admin") as viewer:
        init = initialize(viewer, "11_00_00_1001_1")
        assert init.children["Size"] == "100"
        server_command(viewer, "Start Playback", Index=init.children["PlaybackIndex"], CommandIndex=1)
        assert wait_packets(viewer, lambda found: len(reassemble(found)) >= 50)
        # The recorder goes on writing.
        with open(base + ".bin", "ab") as media, open(base + ".mif", "ab") as index:
            position = sum(len(f) for f in frames[:100])
            for number in range(100, 400):
                index.write(INDEX_RECORD.pack(number * 40000, position, len(frames[number]), 0, KIND_VIDEO))
                media.write(frames[number])
                position += len(frames[number])
        bigger = viewer.wait_for(lambda r: is_monitor("Playback Initialization")(r) and r.children["Size"] == "400",
                                 timeout=25.0)
        assert bigger is not None
        assert wait_packets(viewer, lambda found: len(reassemble(found)) >= 300, timeout=30.0)
        got = reassemble(playback_packets(viewer))
        for number in range(300):
            assert got[number][0] == frames[number], number
