"""Recordings of streams with B-frames: a device sends its pictures in
decoding order, each stamped with its decoding time, and the recording
must show them in the encoder's order, each one frame duration after the
one before (MP4 sample composition offsets, FLV video tag composition
times). The same streams without B-frames are recorded as before: one
offset of 0 for every sample, every composition time 0. Also after the
server was killed in the middle of the recording and finished the set at
its next start.

With VELVANE_REFERENCE_BINARY naming another build of the server, the
recordings without B-frames are made by both and compared byte for byte
(the MP4 creation times left out)."""

import json
import os

import pytest

import conftest
from kzt_media import FRAME_RATE, have_ffmpeg, make_h264, make_hevc
import media_oracles as oracles
from test_recording import FRAMES, Feed, fed_streams, formats, media, media_file, record_feed  # noqa: F401
from test_recording_recovery import record_until_killed

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

FRAME_MICROSECONDS = 1000000 // FRAME_RATE
REFERENCE_BINARY = os.environ.get("VELVANE_REFERENCE_BINARY", "")


@pytest.fixture(scope="module")
def coded(media, tmp_path_factory):
    """media() with the B-frames of H.264 and HEVC as the option:
    coded(kind, bframes) -> bytes."""
    folder = str(tmp_path_factory.mktemp("bframes"))
    made = {}

    def get(kind, option=None):
        if kind not in ("h264", "hevc"):
            return media(kind, option)
        key = (kind, option or 0)
        if key not in made:
            name = "v_bf%d.%s" % (option or 0, kind)
            maker = make_h264 if kind == "h264" else make_hevc
            path = maker(folder, seconds=FRAMES // FRAME_RATE, name=name, bframes=option or 0)
            with open(path, "rb") as handle:
                made[key] = handle.read()
        return made[key]

    return get


def shown_steps(path):
    """Differences between consecutive presentation times of the video
    frames as ffprobe shows them, in microseconds."""
    result = oracles._run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames", "-show_entries",
                           "frame=pts_time", "-of", "json", path])
    times = [round(float(frame["pts_time"]) * 1e6) for frame in json.loads(result.stdout or "{}").get("frames", [])]
    return [later - earlier for earlier, later in zip(times, times[1:])]


def composition_offsets(data):
    """(count, offset) entries of an MP4 file's video "ctts" box."""
    problems, top, _ = oracles.mp4_tracks(data)
    assert problems == []
    moov = [box for box in top if box.kind == b"moov"][0]
    for trak in moov.find_all("trak"):
        if trak.find("mdia/hdlr").payload[8:12] == b"vide":
            payload = trak.find("mdia/minf/stbl/ctts").payload
            assert payload[:4] == b"\0\0\0\0"
            return [entry for entry in oracles._table(payload, ">II")]
    return None


def composition_times(data):
    """The composition times (milliseconds, signed) of an FLV file's video
    picture tags."""
    problems, _, tags = oracles.flv_tags(data)
    assert problems == []
    found = []
    for kind, _, body, _ in tags:
        if kind == 9 and len(body) > 5 and body[1] == 1:
            found.append(int.from_bytes(body[2:5], "big", signed=True))
    return found


def check_shown_in_order(path, data, extension, codec, bframes, video_path, frames):
    """The file plays silently, holds the pictures fed decoding as the
    source does, and shows them one frame apart; the offsets are there
    exactly when the stream has B-frames."""
    assert oracles.player_complaints(path) == ""
    found, _ = oracles.streams(path)
    assert oracles.stream_of(found, "video")["nb_read_frames"] == frames
    assert oracles.frame_hashes(path, "v:0") == oracles.frame_hashes(video_path, "v:0",
                                                                      oracles.SOURCE_INPUTS[codec.lower()])
    assert shown_steps(path) == [FRAME_MICROSECONDS] * (frames - 1)
    if extension == ".mp4":
        assert oracles.mp4_problems(data) == []
        offsets = composition_offsets(data)
        assert sum(count for count, _ in offsets) == frames
        if bframes:
            assert len(offsets) > 1
        else:
            assert offsets == [(frames, 0)]
    else:
        times = composition_times(data)
        assert len(times) == frames and min(times) >= 0
        assert any(times) == bool(bframes)


def without_creation_times(data):
    """An MP4 file with the creation and modification times of "mvhd",
    "tkhd" and "mdhd" zeroed: the one thing two recordings of the same
    feed may differ in."""
    copy = bytearray(data)
    _, top, _ = oracles.mp4_tracks(data)

    def clear(box):
        if box.kind in (b"mvhd", b"tkhd", b"mdhd"):
            start = box.offset + box.header + 4
            width = 16 if box.payload[0] == 1 else 8
            copy[start:start + width] = bytes(width)
        for child in box.children:
            clear(child)
    for box in top:
        clear(box)
    return bytes(copy)


# (id, recorder settings, video codec, B-frames, audio codec, sample rate, extension)
CASES = [
    ("mp4-h264bf2-aac44", formats(AudioVideoFileFormat="MP4"), "H264", 2, "AAC", 44100, ".mp4"),
    ("mp4-h264bf2", formats(VideoFileFormat="MP4"), "H264", 2, None, None, ".mp4"),
    ("mp4-hevcbf3", formats(VideoFileFormat="MP4"), "HEVC", 3, None, None, ".mp4"),
    ("flv-h264bf2-aac44", formats(AudioVideoFileFormat="FLV"), "H264", 2, "AAC", 44100, ".flv"),
    ("flv-h264bf2", formats(VideoFileFormat="FLV"), "H264", 2, None, None, ".flv"),
    ("mp4-h264bf0-aac44", formats(AudioVideoFileFormat="MP4"), "H264", 0, "AAC", 44100, ".mp4"),
    ("mp4-hevcbf0", formats(VideoFileFormat="MP4"), "HEVC", 0, None, None, ".mp4"),
    ("flv-h264bf0-aac44", formats(AudioVideoFileFormat="FLV"), "H264", 0, "AAC", 44100, ".flv"),
]


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_pictures_are_shown_in_the_encoders_order(servers, random_password, coded, tmp_path, case):
    name, recorder, video, bframes, audio, rate, extension = case
    feed = Feed(coded, video, bframes, audio, rate)
    server, sender, bases = record_feed(servers, random_password, feed, recorder, "command", tmp_path)
    assert len(bases) == 1, bases
    path = media_file(bases[0])
    assert path.endswith(extension), path
    video_path, _, frames, _ = fed_streams(sender, str(tmp_path), name)
    assert frames == FRAMES
    with open(path, "rb") as handle:
        data = handle.read()
    check_shown_in_order(path, data, extension, video, bframes, video_path, frames)
    assert oracles.index_problems(bases[0] + ".mif", len(data)) == []
    assert server.stop() == 0

    if REFERENCE_BINARY and not bframes:
        reference_path = tmp_path / "reference"
        reference_path.mkdir()
        saved = conftest.BINARY
        conftest.BINARY = REFERENCE_BINARY
        try:
            _, _, reference_bases = record_feed(servers, random_password, feed, recorder, "command", reference_path)
        finally:
            conftest.BINARY = saved
        with open(media_file(reference_bases[0]), "rb") as handle:
            reference = handle.read()
        if extension == ".mp4":
            assert without_creation_times(data) == without_creation_times(reference)
        else:
            assert data == reference
        with open(bases[0] + ".mif", "rb") as mine, open(reference_bases[0] + ".mif", "rb") as theirs:
            assert mine.read() == theirs.read()


# (id, recorder settings, extension)
KILLED = [
    ("mp4", formats(AudioVideoFileFormat="MP4"), ".mp4"),
    ("flv", formats(AudioVideoFileFormat="FLV"), ".flv"),
]
RUN_SECONDS = 4


@pytest.mark.parametrize("case", KILLED, ids=[case[0] for case in KILLED])
def test_a_killed_recording_with_b_frames_is_recovered_in_order(servers, random_password, coded, tmp_path, case):
    name, recorder, extension = case
    base, _ = record_until_killed(servers, random_password, Feed(coded, "H264", 2, "AAC", 44100), recorder,
                                  RUN_SECONDS)
    path = media_file(base)
    assert path.endswith(extension)
    with open(path, "rb") as handle:
        data = handle.read()
    assert oracles.index_problems(base + ".mif", len(data)) == []
    assert oracles.player_complaints(path) == ""
    found, _ = oracles.streams(path)
    frames = oracles.stream_of(found, "video")["nb_read_frames"]
    assert frames >= (RUN_SECONDS - 2) * FRAME_RATE
    # Pictures at the cut may miss the B-frames shown before them; all
    # others are one frame apart.
    steps = shown_steps(path)
    assert len(steps) == frames - 1 and min(steps) > 0
    assert steps[:-4] == [FRAME_MICROSECONDS] * (len(steps) - 4)
    if extension == ".mp4":
        assert oracles.mp4_problems(data) == []
        assert len(composition_offsets(data)) > 1
    else:
        assert any(composition_times(data))
