"""The server's own files through a viewer's server commands: which
recordings, logs and lists each user is shown and may rename or delete,
paths that would leave the storage, the new listings that answer rename,
delete and folder deletion, a section cut out of a recording that a player
reads, and recordings started and stopped by command. The stored sets are
written here as the recorder writes them (description, index, media)."""

import os
import struct
import time

import pytest

from conftest import access_tables, settings_document
from kzt_media import FLAG_CONFIG, FLAG_KEY, have_ffmpeg, h264_frames, make_h264, START_CODE
from kzt_peer import wait_until
from kzt_viewer import Viewer, is_maintenance, is_monitor, password_digest
import media_oracles as oracles
# The recording tests' media maker, shared by the sections of recordings.
from test_recording import media  # noqa: F401

DEVICE = 1001
OTHER = 1002
DAY = "2024/03 March/05"
INDEX_RECORD = struct.Struct("<QQIIB")
KIND_VIDEO = 1
KIND_END = 8
# Users: (password, {device: level}, default level).
USERS = {
    "admin": ("admin-pw-7f3", {DEVICE: "Administrative", OTHER: "Administrative"}, "Administrative"),
    "active": ("active-pw-91c", {DEVICE: "Active", OTHER: "Forbidden"}, "Active"),
    "passive": ("passive-pw-2d0", {DEVICE: "Passive"}, "Forbidden"),
    "locator": ("locator-pw-5aa", {DEVICE: "Location Aware"}, "Forbidden"),
}


def description(device, extension, media_type="Video File", start="2024/03/05 09:00:00"):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<kzt:MediaFileDescription xmlns:kzt="urn:velvane:kzt" kzt:LocalDevice="False">'
            "<kzt:MediaFileExtension>%s</kzt:MediaFileExtension><kzt:DeviceID>%d</kzt:DeviceID>"
            "<kzt:StartingTime>%s</kzt:StartingTime>"
            '<kzt:VideoChannel kzt:Index="0"><kzt:Name>Camera</kzt:Name>'
            "<kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm></kzt:VideoChannel>"
            "<kzt:MediaFileType>%s</kzt:MediaFileType></kzt:MediaFileDescription>" % (extension, device, start,
                                                                                      media_type))


def write_set(folder, name, device, extension, units, seconds=6):
    """A recording set: units are (flags, payload) at 25 per second, written
    back to back into the media file and indexed as version 2."""
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, name)
    with open(base + ".mfd", "w") as handle:
        handle.write(description(device, extension))
    index = bytearray(struct.pack("<I", 2))
    position = 0
    media = bytearray()
    for number, (flags, payload) in enumerate(units):
        index += INDEX_RECORD.pack(number * 40000, position, len(payload), flags, KIND_VIDEO)
        media += payload
        position += len(payload)
    index += INDEX_RECORD.pack(len(units) * 40000, position, 0, 0, KIND_END)
    with open(base + extension, "wb") as handle:
        handle.write(media)
    with open(base + ".mif", "wb") as handle:
        handle.write(index)
    later = time.time() + seconds
    os.utime(base + ".mif", (later, later))
    return base


def h264_units(data):
    """(index flags, Annex B bytes) per picture: key pictures carry their
    parameter sets, so they are key and configuration units at once."""
    units = []
    for is_key, nals in h264_frames(data):
        payload = b"".join(START_CODE + unit for _, unit in nals)
        units.append(((1 | 2) if is_key else 0, payload))
    return units


def storage_settings(extra_users=()):
    users = {name: ("hash", password_digest(password)) for name, (password, _, _) in USERS.items()}
    grants = [(name, device, level) for name, (_, levels, _) in USERS.items() for device, level in levels.items()]
    tables = access_tables(devices={DEVICE: "device-pw-x1", OTHER: "device-pw-x2"}, users=users,
                           user_devices=grants)
    defaults = "".join('<kzt:AccessPermissionEntry kzt:UserName="%s" kzt:DeviceAccessLevel="%s"/>' % (name, level)
                       for name, (_, _, level) in USERS.items())
    tables = tables.replace("</kzt:AccessPermissionTables>",
                            "<kzt:DefaultUserAccessPermissionsTable>%s</kzt:DefaultUserAccessPermissionsTable>"
                            "</kzt:AccessPermissionTables>" % defaults)
    return settings_document(input_threads=2, access=tables, log_level=0,
                             recorder="<kzt:RootDirectory>{data}</kzt:RootDirectory>")


@pytest.fixture
def storage(servers):
    """A server whose recordings root holds a day of two devices' files."""
    server = servers.start(settings=storage_settings())
    day = os.path.join(server.data, DAY)
    write_set(day, "09_00_00_1001_1", DEVICE, ".H264", [(3, b"\0\0\0\1\x67unit")] * 10)
    write_set(day, "10_00_00_1002_1", OTHER, ".H264", [(3, b"\0\0\0\1\x67unit")] * 10)
    for name in ("DeviceLocations_1001.txt", "DeviceEvents_1001.txt", "DeviceLog_1001.txt",
                 "transfers_list_1001.txt", "DeviceLocations_1002.txt", "ServerLocations.txt",
                 "DebugLog_2024_03_05.txt", "DIAG_modem1.log", "notes.txt"):
        with open(os.path.join(day, name), "w") as handle:
            handle.write("line\r\n")
    os.makedirs(os.path.join(day, "Pictures"))
    server.wait_ready()
    return server


def logged_in(server, user):
    viewer = Viewer(server.tcp_port)
    viewer.login(user, USERS[user][0])
    assert viewer.wait_for(is_monitor("Set Monitor ID")), viewer.records
    viewer.ready()
    assert viewer.wait_for(is_maintenance("Media Recording Status"))
    return viewer


def entries(record):
    """[(name, type, attributes)] of a "Media Files List"."""
    found = []
    for element in record.element.iter():
        if element.tag.split("}")[-1] == "MediaFile":
            attributes = {name.split("}")[-1]: value for name, value in element.attrib.items()}
            found.append((attributes.get("Name"), attributes.get("MediaType"), attributes))
    return found


def server_command(viewer, type_name, device=DEVICE, **fields):
    """A command for the server's storage; the viewer's own chain ("7")
    comes back in the reply after the server's hop."""
    fields.setdefault("MachineRole", "Server")
    viewer.command(device, type_name, chain="7", **fields)


def listing(viewer, directory=DAY, timeout=5.0, device=DEVICE, **fields):
    """The names the next "Media Files List" holds, or None without one."""
    seen = len(viewer.records)
    server_command(viewer, "Get Recordings List", device=device, StorageSource="Recording", Directory=directory,
                   **fields)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        viewer.poll(0.1)
        for record in viewer.records[seen:]:
            if is_monitor("Media Files List")(record):
                return [name for name, _, _ in entries(record)]
    return None


def test_each_user_is_listed_what_its_levels_allow(storage):
    expected = {
        "admin": ["Pictures", "DebugLog_2024_03_05.txt", "DeviceEvents_1001.txt", "DeviceLocations_1001.txt",
                  "DeviceLocations_1002.txt", "DeviceLog_1001.txt", "ServerLocations.txt", "transfers_list_1001.txt",
                  "DIAG_modem1.log", "09_00_00_1001_1", "10_00_00_1002_1"],
        "active": ["Pictures", "DeviceEvents_1001.txt", "DeviceLocations_1001.txt", "ServerLocations.txt",
                   "transfers_list_1001.txt", "09_00_00_1001_1"],
        "passive": ["Pictures", "DeviceEvents_1001.txt", "DeviceLocations_1001.txt", "transfers_list_1001.txt",
                    "09_00_00_1001_1"],
    }
    for user, names in expected.items():
        with logged_in(storage, user) as viewer:
            assert listing(viewer) == names, (user, storage.log_text()[-2000:])
    # Below Passive on the device the command itself is refused.
    with logged_in(storage, "locator") as viewer:
        assert listing(viewer, timeout=1.5) is None
        assert viewer.find(is_monitor("Device Command Rejected"))
    with logged_in(storage, "admin") as viewer:
        seen = len(viewer.records)
        server_command(viewer, "Get Recordings List", StorageSource="Recording", Directory=DAY, ReceiveToken=41)
        reply = viewer.wait_for(lambda r: is_monitor("Media Files List")(r) and r in viewer.records[seen:])
        assert reply.children.get("ReceiveToken") == "41"
        assert reply.children.get("Directory") == DAY
        assert int(reply.children.get("FreeSpaceMBytes")) > 0
        files = {name: attributes for name, _, attributes in entries(reply)}
        recording = files["09_00_00_1001_1"]
        assert recording["MediaType"] == "Video File"
        assert recording["DeviceID"] == "1001" and recording["VideoChannel"] == "0"
        assert recording["MediaFileExtension"] == ".H264"
        assert recording["StartingTime"] == "2024/03/05 09:00:00"
        assert files["DeviceEvents_1001.txt"]["MediaType"] == "Events Log"
        assert files["DeviceEvents_1001.txt"]["Size"] == "6"
        # The root lists its folders (the year's among the server's own).
        assert "2024" in listing(viewer, "")
    assert "Media file with no permission rejected from list" in storage.log_text()
    assert storage.stop() == 0


def test_paths_that_leave_the_storage_are_refused(storage):
    outside = os.path.join(os.path.dirname(storage.data), "outside")
    write_set(outside, "11_00_00_1001_1", DEVICE, ".H264", [(3, b"\0\0\0\1\x67unit")] * 3)
    os.symlink(outside, os.path.join(storage.data, "escape"))
    bad = ["..", "2024/../..", "/etc", "2024//03 March", "..\\..", "2024\\..\\..", "escape", "escape/"]
    with logged_in(storage, "admin") as viewer:
        for directory in bad:
            assert listing(viewer, directory, timeout=0.8) is None, directory
            server_command(viewer, "Delete Recording", StorageSource="Recording", Directory=directory,
                           Name="11_00_00_1001_1")
            server_command(viewer, "Rename Recording", StorageSource="Recording", Directory=directory,
                           Name="11_00_00_1001_1", NewName="moved")
            server_command(viewer, "Delete Directory", StorageSource="Recording", Directory=directory)
        for name in ("../09_00_00_1001_1", "a/b", "..", "x\\y"):
            server_command(viewer, "Delete Recording", StorageSource="Recording", Directory=DAY, Name=name)
            server_command(viewer, "Rename Recording", StorageSource="Recording", Directory=DAY,
                           Name="09_00_00_1001_1", NewName=name)
        viewer.poll(1.0)
        assert not viewer.find(is_monitor("Media Files List"))
    assert os.path.exists(os.path.join(outside, "11_00_00_1001_1.mfd"))
    assert os.path.exists(os.path.join(storage.data, DAY, "09_00_00_1001_1.mfd"))
    log = storage.log_text()
    for text in ("Send recordings list - invalid relative directory", "Delete recording invalid relative directory",
                 "Rename recording invalid relative directory", "Delete directory invalid relative directory",
                 "Delete recording invalid file name", "Rename recording invalid new file name"):
        assert text in log, text
    assert storage.stop() == 0


def test_rename_delete_and_folder_deletion_answer_with_the_new_listing(storage):
    day = os.path.join(storage.data, DAY)
    with logged_in(storage, "passive") as viewer:
        # Passive may see device 1001's recordings, not rename them.
        server_command(viewer, "Rename Recording", StorageSource="Recording", Directory=DAY,
                       Name="09_00_00_1001_1", NewName="kept")
        assert viewer.wait_for(is_monitor("Device Command Rejected"))
        assert not viewer.find(is_monitor("Media Files List"))
    with logged_in(storage, "active") as viewer:
        seen = len(viewer.records)
        server_command(viewer, "Rename Recording", StorageSource="Recording", Directory=DAY,
                       Name="09_00_00_1001_1", NewName="Truck_morning")
        reply = viewer.wait_for(lambda r: is_monitor("Media Files List")(r) and r in viewer.records[seen:])
        assert reply is not None, storage.log_text()[-2000:]
        assert "Truck_morning" in [name for name, _, _ in entries(reply)]
        for suffix in (".mfd", ".mif", ".H264"):
            assert os.path.exists(os.path.join(day, "Truck_morning" + suffix))
            assert not os.path.exists(os.path.join(day, "09_00_00_1001_1" + suffix))
        # Another device's recording: no level there.
        server_command(viewer, "Delete Recording", StorageSource="Recording", Directory=DAY, Name="10_00_00_1002_1")
        viewer.poll(1.0)
        assert os.path.exists(os.path.join(day, "10_00_00_1002_1.mfd"))
        assert "Server file access denied by device feature" in storage.log_text()
        seen = len(viewer.records)
        server_command(viewer, "Delete Recording", StorageSource="Recording", Directory=DAY, Name="Truck_morning")
        reply = viewer.wait_for(lambda r: is_monitor("Media Files List")(r) and r in viewer.records[seen:])
        assert reply is not None
        assert "Truck_morning" not in [name for name, _, _ in entries(reply)]
        assert not [entry for entry in os.listdir(day) if entry.startswith("Truck_morning")]
        # A whole folder takes the administrator for the root, Active below.
        server_command(viewer, "Delete Directory", StorageSource="Recording", Directory="")
        viewer.poll(1.0)
        assert os.path.isdir(day)
        seen = len(viewer.records)
        server_command(viewer, "Delete Directory", StorageSource="Recording", Directory=DAY + "/Pictures")
        reply = viewer.wait_for(lambda r: is_monitor("Media Files List")(r) and r in viewer.records[seen:])
        assert reply is not None, storage.log_text()[-2000:]
        assert reply.children.get("Directory") == DAY
        assert not os.path.exists(os.path.join(day, "Pictures"))
    log = storage.log_text()
    assert "Delete Recording Manually" in log and "Delete directory permission denied" in log
    assert storage.stop() == 0


@pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg makes the media and ffprobe reads the section")
def test_a_section_cut_from_a_recording_plays(servers, tmp_path):
    server = servers.start(settings=storage_settings())
    day = os.path.join(server.data, DAY)
    with open(make_h264(str(tmp_path), seconds=6), "rb") as handle:
        units = h264_units(handle.read())
    write_set(day, "09_00_00_1001_1", DEVICE, ".H264", units)
    server.wait_ready()
    with logged_in(server, "active") as viewer:
        seen = len(viewer.records)
        server_command(viewer, "Clone media section", SourceDeviceID=DEVICE, Time="2024/03/05 09:00:02",
                       StorageSource="Recording", Directory=DAY, Name="09_00_00_1001_1", NumberOfSeconds=2, Index=3)
        reply = viewer.wait_for(lambda r: r.tag == "MonitorCommand" and r in viewer.records[seen:] and
                                r.type in ("New Media Section", "Media Section Not Found"))
        assert reply is not None, server.log_text()[-3000:]
        assert reply.type == "New Media Section", reply
        name = reply.children.get("Name")
        assert name == "Section_09_00_02_1001_1"
        assert reply.children.get("MediaFileExtension") == ".H264"
        assert reply.children.get("Directory") == DAY
        section = os.path.join(day, name)
        assert oracles.player_complaints(section + ".H264", ["-f", "h264"]) == ""
        found, _ = oracles.streams(section + ".H264", ["-f", "h264"])
        frames = oracles.stream_of(found, "video")["nb_read_frames"]
        # From the key picture of second 3 (the one of second 2 has no
        # unit without parameter sets before it) for 2 s.
        assert 25 <= frames <= 51, frames
        version, records = oracles.read_index(section + ".mif")
        assert version == 2 and records[-1][0] == KIND_END
        assert records[0][2] == 0 and records[0][4] & 1
        with open(section + ".mfd") as handle:
            assert "<kzt:StartingTime>2024/03/05 09:00:02</kzt:StartingTime>" in handle.read()
        # Past the recording's end, and before its start: not found.
        for moment in ("2024/03/05 10:00:00", "2024/03/05 09:00:00"):
            seen = len(viewer.records)
            server_command(viewer, "Clone media section", SourceDeviceID=DEVICE, Time=moment,
                           StorageSource="Recording", Directory=DAY, Name="09_00_00_1001_1", NumberOfSeconds=2)
            reply = viewer.wait_for(lambda r: r.tag == "MonitorCommand" and r in viewer.records[seen:] and
                                    r.type in ("New Media Section", "Media Section Not Found"))
            assert reply is not None and reply.type == "Media Section Not Found", moment
    with logged_in(server, "passive") as viewer:
        # Cutting needs the right to change the device's recordings.
        seen = len(viewer.records)
        server_command(viewer, "Clone media section", SourceDeviceID=DEVICE, Time="2024/03/05 09:00:03",
                       StorageSource="Recording", Directory=DAY, Name="09_00_00_1001_1", NumberOfSeconds=1)
        viewer.poll(1.5)
        assert not [r for r in viewer.records[seen:] if r.type == "New Media Section"]
    assert not os.path.exists(os.path.join(day, "Section_09_00_03_1001_1.H264"))
    assert server.stop() == 0


def test_ten_thousand_recordings_are_listed_complete_and_sorted(servers):
    server = servers.start(settings=storage_settings())
    day = os.path.join(server.data, DAY)
    os.makedirs(day)
    names = []
    text = description(DEVICE, ".H264")
    for number in range(10000):
        # Written in an order other than the names'.
        name = "%02d_%02d_%02d_1001_%d" % (number % 24, number // 24 % 60, number // 1440, number % 7 + 1)
        names.append(name)
        with open(os.path.join(day, name + ".mfd"), "w") as handle:
            handle.write(text)
    server.wait_ready()
    with logged_in(server, "admin") as viewer:
        started = time.monotonic()
        listed = listing(viewer, timeout=60.0)
        assert listed is not None, server.log_text()[-2000:]
        print("10,000 recordings listed in %.2f s" % (time.monotonic() - started))
    assert listed == sorted(names)
    assert server.stop() == 0


def test_recordings_start_and_stop_by_command(servers):
    from kzt_peer import Device
    from kzt_media import media_status_record
    server = servers.start(settings=storage_settings())
    server.wait_ready()
    device = Device("127.0.0.1", server.tcp_port, DEVICE, "device-pw-x1")
    device.send_config()
    device.send_message(media_status_record(DEVICE))
    assert wait_until(lambda: "Found Capture Device" in server.log_text()), server.log_text()[-3000:]

    def recording_ids(record):
        return [int(value) for element in record.element.iter() if element.tag.split("}")[-1] == "Recording"
                for name, value in element.attrib.items() if name.endswith("Identifier")]

    with logged_in(server, "active") as viewer:
        seen = len(viewer.records)
        server_command(viewer, "Start Recording", VideoChannel=0, AudioChannel=-1)
        status = None
        deadline = time.monotonic() + 10.0
        while status is None and time.monotonic() < deadline:
            viewer.poll(0.2)
            status = next((r for r in viewer.records[seen:]
                           if is_maintenance("Media Recording Status")(r) and recording_ids(r)), None)
        assert status is not None, server.log_text()[-3000:]
        seen = len(viewer.records)
        server_command(viewer, "Stop Recording", Index=recording_ids(status)[0])
        assert viewer.wait_for(lambda r: r in viewer.records[seen:] and is_maintenance("Media Recording Status")(r)
                               and not recording_ids(r)), server.log_text()[-3000:]
    device.close()
    assert server.stop() == 0


def test_a_file_of_a_device_out_of_reach_is_not_sent(storage):
    with logged_in(storage, "active") as viewer:
        for name in ("10_00_00_1002_1.H264", "DeviceLocations_1002.txt", "notes.txt"):
            server_command(viewer, "Request File Content", StorageSource="Recording", Directory=DAY, Name=name,
                           Position=0, Size=100, ReceiveToken=5)
        viewer.poll(1.5)
        assert not viewer.packets
    log = storage.log_text()
    assert log.count("File access for upload was not allowed at server side") == 3, log[-3000:]
    assert "Server file access denied of unidentified file" in log
    assert storage.stop() == 0


# Sections of recordings the server itself made, one per container.
SECTION_CASES = [
    ("mp4-h264-aac", "<kzt:AudioVideoFileFormat>MP4</kzt:AudioVideoFileFormat>", "H264", "AAC", 44100, ".mp4"),
    ("mp4-hevc", "<kzt:VideoFileFormat>MP4</kzt:VideoFileFormat>", "HEVC", None, None, ".mp4"),
    ("flv-h264-aac", "<kzt:AudioVideoFileFormat>FLV</kzt:AudioVideoFileFormat>", "H264", "AAC", 44100, ".flv"),
    ("avi-h264-pcmu", "<kzt:AudioVideoFileFormat>AVI</kzt:AudioVideoFileFormat>", "H264", "PCMU", 8000, ".avi"),
    ("raw-h264", "<kzt:VideoFileFormat>Raw</kzt:VideoFileFormat>", "H264", None, None, ".H264"),
]


@pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg makes the media and ffprobe reads the section")
@pytest.mark.parametrize("case", SECTION_CASES, ids=[case[0] for case in SECTION_CASES])
def test_a_section_of_a_recording_made_by_the_server_plays(servers, random_password, media, tmp_path, case):
    import datetime
    import test_recording as recording
    name, recorder, video, audio, rate, extension = case
    feed = recording.Feed(media, video, None, audio, rate)
    server, _, bases = recording.record_feed(servers, random_password, feed, recorder, "command", tmp_path,
                                             frames=4 * recording.FRAME_RATE)
    assert len(bases) == 1, bases
    base = bases[0]
    assert recording.media_file(base).endswith(extension)
    start = datetime.datetime.strptime(oracles.read_description(base + ".mfd")["StartingTime"], "%Y/%m/%d %H:%M:%S")
    moment = (start + datetime.timedelta(seconds=1)).strftime("%Y/%m/%d %H:%M:%S")
    folder, set_name = os.path.split(base)
    with recording.viewer(server) as link:
        seen = len(link.records)
        link.command(recording.DEVICE_ID, "Clone media section", chain="7", MachineRole="Server",
                     SourceDeviceID=recording.DEVICE_ID, Time=moment, StorageSource="Recording",
                     Directory=os.path.relpath(folder, server.data), Name=set_name, NumberOfSeconds=2)
        reply = link.wait_for(lambda r: r.tag == "MonitorCommand" and r in link.records[seen:] and
                              r.type in ("New Media Section", "Media Section Not Found"))
    assert reply is not None and reply.type == "New Media Section", (reply, server.log_text()[-3000:])
    section = os.path.join(folder, reply.children["Name"] + extension)
    options = ["-f", "h264"] if extension == ".H264" else []
    assert oracles.player_complaints(section, options) == "", section
    found, duration = oracles.streams(section, options)
    assert oracles.stream_of(found, "video")["nb_read_frames"] >= recording.FRAME_RATE
    if audio:
        assert oracles.stream_of(found, "audio") is not None, found
    assert server.stop() == 0

