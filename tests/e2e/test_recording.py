"""Recording through the real server: device 1001 sends ffmpeg-made H.264,
HEVC, AAC, PCM, A-law and mu-law as devices do, a viewer starts the
recording with "Start Recording" (or by watching the channel while every
watched stream is recorded), and the files the server writes must play:
ffprobe and ffmpeg read them without a word, count the frames fed, give
the duration within a frame and decode to the very pictures and samples
that were fed. The container layouts, the index and the description
beside every recording are walked too."""

import os
import re
import time

import pytest

from conftest import DEVICE_ID, access_tables, settings_document
from kzt_media import (AUDIO_PACKET, FLAG_CONFIG, FLAG_KEY, FRAME_RATE, RAW_AUDIO_FORMATS, START_CODE, VIDEO_PACKET,
                       MediaSender, adts_frames, have_ffmpeg, make_aac, make_h264, make_hevc, make_raw_audio,
                       media_status_record, raw_audio_pieces)
from kzt_peer import Device, find_files, wait_until
from kzt_viewer import Viewer, is_command, is_device_record, is_maintenance, password_digest, ready_viewer, wait_handled
import media_oracles as oracles

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

VIEWER = "recorder"
VIEWER_PASSWORD = "recorder-viewer-pw"
SECONDS = 3
FRAMES = SECONDS * FRAME_RATE
FRAME_SECONDS = 1.0 / FRAME_RATE


# ---- Media ------------------------------------------------------------------

@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """Made on first use and kept: media(kind, *options) -> bytes."""
    folder = str(tmp_path_factory.mktemp("media"))
    made = {}

    def get(kind, option=None):
        key = (kind, option)
        if key not in made:
            if kind == "h264":
                name = "v_%s.h264" % (option or "plain").replace("=", "_")
                path = make_h264(folder, seconds=SECONDS, x264_params=option or "", name=name)
            elif kind == "h264big":
                path = make_h264(folder, seconds=option, size="640x480", name="big.h264")
            elif kind == "h264noise":
                path = make_h264(folder, seconds=SECONDS, bitrate=option, name="noise.h264")
            elif kind == "hevc":
                path = make_hevc(folder, seconds=SECONDS)
            elif kind == "aac":
                path = make_aac(folder, seconds=SECONDS + 1, sample_rate=option, name="a_%d.aac" % option)
            else:
                codec, rate, silent = option
                path = make_raw_audio(folder, codec, seconds=SECONDS + 1, sample_rate=rate, silent=silent,
                                      name="a_%s_%d_%d" % (codec, rate, silent))
            with open(path, "rb") as handle:
                made[key] = handle.read()
        return made[key]

    get.folder = folder
    return get


class Feed:
    """What a case sends: video (codec, Annex B bytes or None) and audio
    (codec, sample rate, ADTS bytes or raw pieces)."""

    def __init__(self, media, video=None, video_option=None, audio=None, sample_rate=None, silent=False):
        self.video_codec = video
        self.audio_codec = audio
        self.sample_rate = sample_rate
        self.video = None
        self.audio = None
        self.pieces = None
        if video:
            self.video = media(video.lower(), video_option)
        if audio == "AAC":
            self.audio = media("aac", sample_rate)
        elif audio:
            self.pieces = raw_audio_pieces(media("raw", (audio, sample_rate, silent)), audio, sample_rate)

    def sender(self, sock, frames=FRAMES):
        """A sender of frames pictures, or without video of the same span of
        audio."""
        seconds = frames / FRAME_RATE
        if self.video:
            limit = frames
        elif self.pieces is None:
            limit = int(seconds * self.sample_rate / 1024)
        else:
            limit = int(round(seconds / self.pieces[1]))
        return MediaSender(sock, DEVICE_ID, self.video, self.audio, video_codec=(self.video_codec or "h264").lower(),
                           sample_rate=self.sample_rate or 44100, audio_pieces=self.pieces, frame_limit=limit)

    def status(self, attach=True, motion=None):
        return media_status_record(DEVICE_ID, motion=motion, video_codec=self.video_codec or "H264",
                                   audio_codec=self.audio_codec or "AAC", sample_rate=self.sample_rate or 44100,
                                   image_size=(320, 240), attached_audio=0 if attach and self.audio_codec else None,
                                   sample_size=RAW_AUDIO_FORMATS[self.audio_codec][1]
                                   if self.audio_codec in RAW_AUDIO_FORMATS else None)


def fed_streams(sender, folder, name):
    """Files of what the sender fed: the video as Annex B and the audio as
    its payloads one after another; (video path, audio path, video frames,
    audio packets)."""
    video = [(flags, timestamp, payload) for kind, flags, timestamp, payload in sender.log if kind == VIDEO_PACKET]
    audio = [payload for kind, _, _, payload in sender.log if kind == AUDIO_PACKET]
    video_path = audio_path = None
    if video:
        video_path = os.path.join(folder, name + ".fed-video")
        with open(video_path, "wb") as handle:
            handle.write(b"".join(payload for _, _, payload in video))
    if audio:
        audio_path = os.path.join(folder, name + ".fed-audio")
        with open(audio_path, "wb") as handle:
            handle.write(b"".join(audio))
    frames = len({timestamp for _, timestamp, _ in video})
    return video_path, audio_path, frames, len(audio)


# ---- Server, device and viewer ------------------------------------------------

def recorder_settings(password, recorder="", root="{data}"):
    tables = access_tables(devices={DEVICE_ID: password},
                           users={VIEWER: ("hash", password_digest(VIEWER_PASSWORD))},
                           user_devices=[(VIEWER, DEVICE_ID, "Active")])
    return settings_document(input_threads=2, access=tables, log_level=0,
                             recorder="<kzt:RootDirectory>%s</kzt:RootDirectory>%s" % (root, recorder))


def formats(**elements):
    return "".join("<kzt:%s>%s</kzt:%s>" % (name, value, name) for name, value in elements.items())


def connect(server, password, feed):
    device = Device("127.0.0.1", server.tcp_port, DEVICE_ID, password)
    device.send_config()
    device.send_message(feed.status())
    assert wait_until(lambda: "Found Capture Device" in server.log_text()), server.log_text()[-3000:]
    at_device = Viewer(sock=device.sock)
    # Recordings and viewers' commands need the status applied, not only
    # the configuration, which the log line tells.
    assert wait_handled(at_device), server.log_text()[-3000:]
    return device, at_device


def viewer(server):
    """The recordings' viewer, logged in and ready."""
    return ready_viewer(server, VIEWER, VIEWER_PASSWORD)


def recordings(record):
    """[(id, device, video index, audio index)] of a recording status."""
    found = []
    for entry in record.element.iter():
        if entry.tag.split("}")[-1] != "Recording":
            continue
        values = {"Identifier": None, "DeviceID": None, "VideoChannel": -1, "AudioChannel": -1}
        values["Identifier"] = int(next(value for name, value in entry.attrib.items() if name.endswith("Identifier")))
        for child in entry:
            name = child.tag.split("}")[-1]
            if name == "DeviceID":
                values["DeviceID"] = int(child.text)
            elif name in ("VideoChannel", "AudioChannel"):
                values[name] = int(next(iter(child.attrib.values()), -1))
        found.append((values["Identifier"], values["DeviceID"], values["VideoChannel"], values["AudioChannel"]))
    return found


def start_recording(link, at_device, video, audio):
    """A manual recording of the channels (-1 for none) through the
    server's own "Start Recording"; returns its id once the device was
    asked for the channels."""
    # The server streams only channels the device's status enables: a slow
    # server may not have read that status yet when the viewer asks.
    assert link.wait_for(is_device_record("CaptureDeviceStatus", DEVICE_ID)), "the device's status never came"
    seen = len(link.records)
    link.command(DEVICE_ID, "Start Recording", MachineRole="Server", VideoChannel=video, AudioChannel=audio)

    def started(record):
        return (is_maintenance("Media Recording Status")(record) and
                any(entry[1] == DEVICE_ID for entry in recordings(record)))
    status = None
    deadline = time.monotonic() + 10.0
    while status is None and time.monotonic() < deadline:
        link.poll(0.2)
        status = next((record for record in link.records[seen:] if started(record)), None)
    assert status is not None, "no recording status after Start Recording"
    if video >= 0:
        assert at_device.wait_for(is_command("Start Streaming", "Video"))
    if audio >= 0:
        assert at_device.wait_for(is_command("Start Streaming", "Audio"))
    return [entry for entry in recordings(status) if entry[1] == DEVICE_ID][0][0]


def stop_recording(link, recording_id):
    """Stops the recording and waits for the status that no longer lists
    it."""
    seen = len(link.records)
    link.command(DEVICE_ID, "Stop Recording", MachineRole="Server", Index=recording_id)

    def stopped(record):
        return (is_maintenance("Media Recording Status")(record) and
                all(entry[0] != recording_id for entry in recordings(record)))
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline:
        if any(stopped(record) for record in link.records[seen:]):
            return
        link.poll(0.2)
    raise AssertionError("the recording status still lists recording %d" % recording_id)


def recorded_sets(root, extension=None):
    """Base paths (without extension) of the index files under root, in
    name order."""
    bases = [path[:-4] for path in find_files(root, "") if path.endswith(".mif")]
    return sorted(bases)


def media_file(base):
    """The media file of a set: the base path with the one extension
    beside ".mif", ".mfd" and ".sig"."""
    folder, name = os.path.split(base)
    found = [entry for entry in os.listdir(folder)
             if entry.startswith(name + ".") and entry[len(name):] not in (".mif", ".mfd", ".sig")]
    assert len(found) == 1, found
    return os.path.join(folder, found[0])


def closed(base):
    """The set's index ends with its end record."""
    _, records = oracles.read_index(base + ".mif")
    return bool(records) and records[-1][0] == oracles.KIND_END


def wait_closed(root, count=1, timeout=15.0):
    """Waits for count sets with their end records and then for their
    files to stop changing: an MP4 writes its movie box after the end
    record."""
    assert wait_until(lambda: len(recorded_sets(root)) >= count and all(closed(base) for base in recorded_sets(root)),
                      timeout), [(base, oracles.read_index(base + ".mif")[1][-1:]) for base in recorded_sets(root)]

    def sizes():
        return [os.path.getsize(path) for base in recorded_sets(root) for path in (media_file(base), base + ".mif")]
    deadline = time.monotonic() + timeout
    before = sizes()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = sizes()
        if now == before:
            break
        before = now
    return recorded_sets(root)


# ---- Checks of one file ---------------------------------------------------------

def check_players(path, video_frames, audio_frames, video_path=None, audio_path=None, video_codec=None,
                  audio_codec=None, sample_rate=None, first_frames=True):
    """The player oracles on one recorded file; with first_frames the file
    must begin with the first frame fed (else anywhere in the feed)."""
    assert oracles.player_complaints(path) == "", path
    found, duration = oracles.streams(path)
    video = oracles.stream_of(found, "video")
    audio = oracles.stream_of(found, "audio")
    if video_frames:
        assert video is not None, found
        assert video["nb_read_frames"] == video_frames, video
        if video["nb_frames"] is not None:
            assert video["nb_frames"] == video_frames, video
        span = video["duration"] if video["duration"] is not None else duration
        assert abs(span - video_frames * FRAME_SECONDS) <= FRAME_SECONDS + 1e-3, (span, video_frames)
        recorded = oracles.frame_hashes(path, "v:0")
        source = oracles.frame_hashes(video_path, "v:0", oracles.SOURCE_INPUTS[video_codec.lower()])
        if first_frames:
            assert recorded == source[:len(recorded)] and len(recorded) == video_frames
        else:
            assert any(source[i:i + len(recorded)] == recorded for i in range(len(source) - len(recorded) + 1))
    else:
        assert video is None, found
    if audio_frames:
        assert audio is not None, found
        assert audio["sample_rate"] == sample_rate, audio
        if audio_codec == "AAC":
            fed_seconds, frame = audio_frames * 1024.0 / sample_rate, 1024.0 / sample_rate
        else:
            width = RAW_AUDIO_FORMATS[audio_codec][1]
            fed_seconds, frame = os.path.getsize(audio_path) / float(sample_rate * width), 0.02
        span = audio["duration"] if audio["duration"] is not None else (None if video_frames else duration)
        if span is not None:
            assert abs(span - fed_seconds) <= frame + 1e-3, (span, fed_seconds)
        if audio_codec == "AAC":
            assert audio["nb_read_frames"] == audio_frames, audio
            if audio["nb_frames"] is not None:
                assert audio["nb_frames"] == audio_frames, audio
            recorded = oracles.frame_hashes(path, "a:0")
            source = oracles.frame_hashes(audio_path, "a:0", oracles.SOURCE_INPUTS["aac"])
            assert recorded == source[:len(recorded)] and len(recorded) == audio_frames
        else:
            assert oracles.decoded_md5(path, "a:0") == oracles.decoded_md5(
                audio_path, "a:0", oracles.raw_audio_inputs(audio_codec, sample_rate))
    else:
        assert audio is None, found


def check_layout(path, extension, feed, video_frames, audio_frames):
    """Walks the container and its index: every unit the index names
    starts where the container has it."""
    with open(path, "rb") as handle:
        data = handle.read()
    base = path[:-len(extension)]
    assert oracles.index_problems(base + ".mif", len(data)) == []
    units = oracles.index_units(base + ".mif")
    video_units = [unit for unit in units if unit[0] == oracles.KIND_VIDEO]
    audio_units = [unit for unit in units if unit[0] == oracles.KIND_AUDIO]
    if extension == ".mp4":
        assert oracles.mp4_problems(data) == []
        _, top, tracks = oracles.mp4_tracks(data)
        ftyp = top[0].payload
        assert ftyp[:4] == (b"m4v " if feed.video_codec else b"m4a ")
        if video_frames:
            track = tracks["vide"]
            assert track["entry"] == {"H264": "avc1", "HEVC": "hvc1"}[feed.video_codec]
            assert track["config"] == [{"H264": "avcC", "HEVC": "hvcC"}[feed.video_codec]]
            assert track["config_payload"][:1] == b"\x01"
            assert track["count"] == video_frames == len(video_units)
            assert track["offsets"] == [unit[1] for unit in video_units]
            assert track["sizes"] == [unit[3] for unit in video_units]
            assert track["sync"] and track["sync"][0] == 1
            # Samples are 4-byte lengths over whole NAL units, no parameter sets.
            for offset, size in zip(track["offsets"][:5], track["sizes"][:5]):
                nals = oracles.length_prefixed_units(data[offset:offset + size])
                assert nals, offset
                kinds = [(nal[0] >> 1) & 0x3F if feed.video_codec == "HEVC" else nal[0] & 0x1F for nal in nals]
                assert not set(kinds) & ({32, 33, 34} if feed.video_codec == "HEVC" else {7, 8}), kinds
        if audio_frames:
            track = tracks["soun"]
            assert track["entry"] == "mp4a" and track["count"] == audio_frames == len(audio_units)
            assert track["timescale"] == feed.sample_rate
            assert all(delta == 1024 for _, delta in track["stts"]), track["stts"]
    elif extension == ".flv":
        problems, flags, tags = oracles.flv_tags(data)
        assert problems == []
        assert flags == (1 if video_frames else 0) | (4 if audio_frames else 0)
        by_offset = {tag[3]: tag for tag in tags}
        for kind, position, _, size, _ in units:
            tag = by_offset.get(position)
            assert tag is not None and tag[0] == {1: 9, 2: 8}[kind] and size == len(tag[2]) + 15, (kind, position)
        video_tags = [tag for tag in tags if tag[0] == 9]
        if video_frames:
            assert video_tags[0][2][:2] == b"\x17\x00"
            assert len(video_tags) - 1 == video_frames == len(video_units)
        if audio_frames and feed.audio_codec == "AAC":
            audio_tags = [tag for tag in tags if tag[0] == 8]
            assert audio_tags[0][2][:2] == b"\xaf\x00"
            assert len(audio_tags) - 1 == audio_frames == len(audio_units)
        times = [tag[1] for tag in tags]
        assert times == sorted(times), "tags out of time order"
    elif extension == ".avi":
        problems, summary = oracles.avi_layout(data)
        assert problems == []
        streams = summary["streams"]
        assert [stream["type"] for stream in streams] == ([b"auds"] if audio_frames else []) + \
            ([b"vids"] if video_frames else [])
        if audio_frames:
            tag = {"AAC": 0xFF, "PCM": 1, "PCMA": 6, "PCMU": 7}[feed.audio_codec]
            audio = streams[0]
            assert audio["format_tag"] == tag and audio["sample_rate"] == feed.sample_rate
            assert summary["counts"][b"00wb"] == len(audio_units)
            if tag == 0xFF:
                assert audio["length"] == len(audio_units)
            else:
                # Sample formats count in blocks of one sample, at bytes a second.
                width = RAW_AUDIO_FORMATS[feed.audio_codec][1]
                assert audio["block_align"] == width and audio["avg_bytes"] == feed.sample_rate * width
                assert (audio["scale"], audio["rate"]) == (width, feed.sample_rate * width)
                assert audio["length"] * width == sum(unit[3] - 8 for unit in audio_units)
        if video_frames:
            video = streams[-1]
            number = len(streams) - 1
            assert video["length"] == summary["counts"][b"0%ddc" % number] == video_frames == len(video_units)
            assert video["rate"] > 0
        if video_frames:
            # Frame count and time per frame are the video's.
            assert summary["total_frames"] == video_frames
            assert abs(summary["micro_per_frame"] - 1000000 // FRAME_RATE) <= 1000
    elif extension == ".WAV":
        width = RAW_AUDIO_FORMATS[feed.audio_codec][1]
        problems, _ = oracles.wav_problems(path, 1, feed.sample_rate, width)
        assert problems == []


def check_description(base, extension, feed):
    """The ".mfd" beside a set names its extension, device, channels and
    kind of file."""
    description = oracles.read_description(base + ".mfd")
    assert description["root"] == "MediaFileDescription"
    assert description["@"].get("LocalDevice") == "False"
    assert description["MediaFileExtension"] == extension
    assert description["DeviceID"] == str(DEVICE_ID)
    has_video, has_audio = bool(feed.video_codec), bool(feed.audio_codec)
    assert description["MediaFileType"] == {(1, 0): "Video File", (0, 1): "Audio File", (1, 1): "Mixed File"}[
        (int(has_video), int(has_audio))]
    assert ("VideoChannel" in description) == has_video
    assert ("AudioChannel" in description) == has_audio
    assert "Encryption" not in description
    if has_video:
        assert description["VideoChannel"]["CompressionAlgorithm"] == feed.video_codec
        assert description["VideoChannel"]["Name"] == "Camera"
    if has_audio:
        assert description["AudioChannel"]["CompressionAlgorithm"] == feed.audio_codec
        assert description["AudioChannel"]["SampleRate"] == str(feed.sample_rate)
        assert description["AudioChannel"]["Name"] == "Microphone"
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", description["StartingTime"]), description


# ---- The table ----------------------------------------------------------------

# (id, recorder settings, video codec, x264 options, audio codec, sample rate,
#  extension, how it starts: "command" or "traffic")
CASES = [
    ("mp4-h264-aac44", formats(AudioVideoFileFormat="MP4"), "H264", None, "AAC", 44100, ".mp4", "command"),
    ("mp4-h264slices-aac48", formats(AudioVideoFileFormat="MP4"), "H264", "slices=4", "AAC", 48000, ".mp4",
     "command"),
    ("mp4-hevc-aac16", formats(AudioVideoFileFormat="MP4"), "HEVC", None, "AAC", 16000, ".mp4", "command"),
    ("mp4-h264aud", formats(VideoFileFormat="MP4"), "H264", "aud=1", None, None, ".mp4", "command"),
    ("mp4-hevc", formats(VideoFileFormat="MP4"), "HEVC", None, None, None, ".mp4", "traffic"),
    ("mp4-aac16", formats(AudioFileFormat="MP4"), None, None, "AAC", 16000, ".mp4", "command"),
    ("flv-h264-aac44", formats(AudioVideoFileFormat="FLV"), "H264", "repeat-headers=1", "AAC", 44100, ".flv",
     "traffic"),
    ("flv-h264-pcm22", formats(AudioVideoFileFormat="FLV"), "H264", None, "PCM", 22050, ".flv", "command"),
    ("flv-h264", formats(VideoFileFormat="FLV"), "H264", "slices=4", None, None, ".flv", "command"),
    ("flv-aac48", formats(AudioFileFormat="FLV"), None, None, "AAC", 48000, ".flv", "command"),
    ("avi-h264-aac16", formats(AudioVideoFileFormat="AVI"), "H264", None, "AAC", 16000, ".avi", "command"),
    ("avi-h264-pcma", formats(AudioVideoFileFormat="AVI"), "H264", "aud=1", "PCMA", 8000, ".avi", "command"),
    ("avi-hevc-pcmu", formats(AudioVideoFileFormat="AVI"), "HEVC", None, "PCMU", 8000, ".avi", "command"),
    # Containers that cannot carry the codecs fall back to AVI.
    ("mp4-fallback-h264-pcm", formats(AudioVideoFileFormat="MP4"), "H264", None, "PCM", 8000, ".avi", "command"),
    ("flv-fallback-hevc-aac", formats(AudioVideoFileFormat="FLV"), "HEVC", None, "AAC", 44100, ".avi", "command"),
    ("wav-pcm16", formats(AudioFileFormat="WAV"), None, None, "PCM", 16000, ".WAV", "command"),
    ("raw-h264", formats(VideoFileFormat="Raw"), "H264", None, None, None, ".H264", "command"),
    ("raw-pcma", formats(AudioFileFormat="Raw"), None, None, "PCMA", 8000, ".PCMA", "command"),
    ("raw-pcmu", formats(AudioFileFormat="Raw"), None, None, "PCMU", 8000, ".PCMU", "command"),
    ("raw-aac", formats(AudioFileFormat="Raw"), None, None, "AAC", 44100, ".AAC", "command"),
    # A microphone that hears nothing: all-zero samples are recorded as any.
    ("wav-pcm8-silent", formats(AudioFileFormat="WAV"), None, None, "PCM", 8000, ".WAV", "command"),
    ("avi-h264-pcmu-silent", formats(AudioVideoFileFormat="AVI"), "H264", None, "PCMU", 8000, ".avi", "command"),
    # Through the buffer and the storage thread instead of the receiving one.
    ("mp4-h264-aac44-buffered", formats(AudioVideoFileFormat="MP4", BufferSize=1048576), "H264", None, "AAC",
     44100, ".mp4", "command"),
    ("flv-h264-aac16-buffered-names", formats(AudioVideoFileFormat="FLV", BufferSize=1048576,
                                              UseNamesInFiles="True"), "H264", None, "AAC", 16000, ".flv", "traffic"),
]


def record_feed(servers, password, feed, recorder, how, tmp_path, frames=FRAMES):
    """Starts a server, records what the feed sends and stops; returns
    (server, sender, recorded set bases)."""
    server = servers.start(settings=recorder_settings(password, recorder + (
        formats(RecordMediaTraffic="True") if how == "traffic" else "")))
    server.wait_ready()
    device, at_device = connect(server, password, feed)
    video_index = 0 if feed.video_codec else -1
    audio_index = 0 if feed.audio_codec else -1
    with viewer(server) as link:
        if how == "traffic":
            media = "Video" if feed.video_codec else "Audio"
            link.command(DEVICE_ID, "Start Streaming", MediaType=media, Index=0)
            assert at_device.wait_for(is_command("Start Streaming", media)), server.log_text()[-3000:]
            if feed.video_codec and feed.audio_codec:
                assert at_device.wait_for(is_command("Start Streaming", "Audio")), server.log_text()[-3000:]
        else:
            recording = start_recording(link, at_device, video_index, audio_index)
        sender = feed.sender(device.sock, frames)
        sender.start()
        assert sender.wait_done(frames / FRAME_RATE + 20)
        assert sender.error is None
        # What was sent is in before the recording stops.
        time.sleep(1.0)
        if how == "traffic":
            link.command(DEVICE_ID, "Stop Streaming", MediaType=media, Index=0)
        else:
            stop_recording(link, recording)
        bases = wait_closed(server.data)
    device.close()
    return server, sender, bases


def cases(extensions, inside=True):
    """The rows of the table whose extension is (or, with inside false, is
    not) one of extensions: the table runs in two files, each within the
    time one file may take."""
    rows = [case for case in CASES if (case[6] in extensions) == inside]
    return pytest.mark.parametrize("case", rows, ids=[case[0] for case in rows])


STREAMING_CONTAINERS = (".mp4", ".flv")


@cases(STREAMING_CONTAINERS)
def test_every_container_plays_what_was_fed(servers, random_password, media, tmp_path, case):
    record_and_check(servers, random_password, media, tmp_path, case)


def record_and_check(servers, random_password, media, tmp_path, case):
    """Records one row of the table and puts the files through the checks."""
    name, recorder, video, option, audio, rate, extension, how = case
    feed = Feed(media, video, option, audio, rate, silent=name.endswith("-silent"))
    server, sender, bases = record_feed(servers, random_password, feed, recorder, how, tmp_path)
    assert len(bases) == 1, bases
    path = media_file(bases[0])
    assert path.endswith(extension), path
    # Time of opening, then the device and channel: by number, or by the
    # status's names when names are on.
    parts = ("Truck", "Camera" if video else "Microphone") if "UseNamesInFiles" in recorder else ("%04d" % DEVICE_ID,
                                                                                               "1")
    assert re.fullmatch(r"\d\d_\d\d_\d\d_%s_%s" % parts, os.path.basename(bases[0])), bases[0]
    video_path, audio_path, video_frames, audio_frames = fed_streams(sender, str(tmp_path), name)
    if extension in (".mp4", ".flv", ".avi"):
        check_players(path, video_frames, audio_frames, video_path, audio_path, video, audio, rate)
    elif extension == ".WAV":
        check_players(path, 0, audio_frames, None, audio_path, None, audio, rate)
        problems, samples = oracles.wav_problems(path, 1, rate, RAW_AUDIO_FORMATS[audio][1])
        with open(audio_path, "rb") as handle:
            assert samples == handle.read()
    else:
        # Raw files hold the payloads as fed, one index record a frame or packet.
        with open(path, "rb") as handle:
            data = handle.read()
        with open(video_path or audio_path, "rb") as handle:
            assert data == handle.read()
        units = oracles.index_units(bases[0] + ".mif")
        assert oracles.index_problems(bases[0] + ".mif", len(data)) == []
        # The records tile the file, and their times are the fed times from
        # the first one on.
        assert [unit[1] for unit in units] == [sum(unit[3] for unit in units[:i]) for i in range(len(units))]
        assert sum(unit[3] for unit in units) == len(data)
        kind = VIDEO_PACKET if video else AUDIO_PACKET
        fed_times = sorted({timestamp for packet_kind, _, timestamp, _ in sender.log if packet_kind == kind})
        assert sorted({unit[2] for unit in units}) == [timestamp - fed_times[0] for timestamp in fed_times]
        if not video:
            assert len(units) == audio_frames
    if extension in (".mp4", ".flv", ".avi", ".WAV"):
        check_layout(path, extension, feed, video_frames, audio_frames)
    check_description(bases[0], extension, feed)
    assert not os.path.exists(bases[0] + ".sig")
    # No lock was taken again by the thread that held it (the recording
    # path runs under the stream's, the collection's and the recorder's).
    assert "Thread Relocking Error" not in server.log_text()
    assert server.stop() == 0


@pytest.mark.parametrize("recorder,extension", [(formats(AudioVideoFileFormat="MP4"), ".mp4"),
                                                (formats(AudioFileFormat="WAV"), ".WAV")], ids=["mp4", "wav"])
def test_a_scrambled_recording_plays_once_unscrambled(servers, random_password, media, tmp_path, recorder, extension):
    """With scrambling on, byte n of the media file is the plain byte XOR
    key[n mod key length], header patches written after seeking back
    included; the key never reaches the description."""
    key = random_password[:11]
    feed = Feed(media, "H264" if extension == ".mp4" else None, None, "AAC" if extension == ".mp4" else "PCM",
                44100 if extension == ".mp4" else 16000)
    scrambling = '<kzt:Encryption kzt:Enable="True" kzt:Key="%s"/>' % key
    server, sender, bases = record_feed(servers, random_password, feed, recorder + scrambling, "command", tmp_path)
    assert len(bases) == 1
    path = media_file(bases[0])
    with open(path, "rb") as handle:
        scrambled = handle.read()
    assert oracles.player_complaints(path) != ""
    pad = (key.encode() * (len(scrambled) // len(key) + 1))[:len(scrambled)]
    plain = bytes(a ^ b for a, b in zip(scrambled, pad))
    unscrambled = os.path.join(str(tmp_path), "plain" + extension)
    with open(unscrambled, "wb") as handle:
        handle.write(plain)
    video_path, audio_path, video_frames, audio_frames = fed_streams(sender, str(tmp_path), "scrambled")
    check_players(unscrambled, video_frames, audio_frames, video_path, audio_path, feed.video_codec, feed.audio_codec,
                  feed.sample_rate)
    description = oracles.read_description(bases[0] + ".mfd")
    assert description["Encryption"] == {"@": {"Enable": "True"}}
    with open(bases[0] + ".mfd", "rb") as handle:
        assert key.encode() not in handle.read()
    assert key not in server.log_text()
    assert server.stop() == 0
