"""Recordings survive the server's sudden end: the server is killed with
SIGKILL in the middle of a recording in each container, started again on
the same data, and finishes the set it left open before anything else:
the file plays cleanly, holds every frame fed up to at most 2 s before the
kill, and the recovery is logged."""

import os
import signal
import time

import pytest

from kzt_media import FRAME_RATE, RAW_AUDIO_FORMATS, have_ffmpeg
from kzt_peer import wait_until
import media_oracles as oracles
from test_recording import (Feed, closed, connect, fed_streams, formats, media, media_file, recorded_sets,  # noqa: F401
                            recorder_settings, start_recording, viewer)

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

LOST_SECONDS = 2
RUN_SECONDS = 5

# (id, recorder settings, video, x264 options, audio, sample rate, extension)
CASES = [
    ("mp4", formats(AudioVideoFileFormat="MP4"), "H264", None, "AAC", 44100, ".mp4"),
    ("flv", formats(AudioVideoFileFormat="FLV"), "H264", None, "AAC", 44100, ".flv"),
    ("avi", formats(AudioVideoFileFormat="AVI"), "H264", None, "PCMA", 8000, ".avi"),
    ("wav", formats(AudioFileFormat="WAV"), None, None, "PCM", 16000, ".WAV"),
    ("raw", formats(VideoFileFormat="Raw"), "H264", None, None, None, ".H264"),
]


def record_until_killed(servers, password, feed, recorder, seconds=RUN_SECONDS):
    """Records the feed for the seconds, kills the server with SIGKILL in
    the middle and starts it again on the same data until it has finished
    the set it left open; (the set's base path, the sender with the log of
    what it sent before the kill)."""
    settings = recorder_settings(password, recorder)
    server = servers.start(settings=settings)
    server.wait_ready()
    device, at_device = connect(server, password, feed)
    link = viewer(server)
    start_recording(link, at_device, 0 if feed.video_codec else -1, 0 if feed.audio_codec else -1)
    # A feed longer than the run: it is cut by the kill.
    sender = feed.sender(device.sock, frames=(seconds + 30) * FRAME_RATE)
    sender.start()
    time.sleep(seconds)
    sent_before_kill = list(sender.log)
    server.stop(signal.SIGKILL)
    sender.stop()
    link.close()
    device.close()
    bases = recorded_sets(server.data)
    assert len(bases) == 1 and not closed(bases[0]), bases

    again = servers.start(settings=settings, data=server.data)
    again.wait_ready()
    assert wait_until(lambda: "Recovered recording" in again.log_text(), 20.0), again.log_text()[-3000:]
    assert again.stop() == 0
    assert recorded_sets(server.data) == bases and closed(bases[0])
    sender.log = sent_before_kill
    return bases[0], sender


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_a_killed_recording_is_finished_at_the_next_start(servers, random_password, media, tmp_path, case):
    name, recorder, video, option, audio, rate, extension = case
    feed = Feed(media, video, option, audio, rate)
    base, sender = record_until_killed(servers, random_password, feed, recorder)
    assert not os.path.exists(base + ".sig")
    path = media_file(base)
    assert path.endswith(extension)

    video_path, audio_path, video_frames, audio_frames = fed_streams(sender, str(tmp_path), name)
    with open(path, "rb") as handle:
        data = handle.read()
    assert oracles.index_problems(base + ".mif", len(data)) == []
    if extension in (".mp4", ".flv", ".avi"):
        assert oracles.player_complaints(path) == ""
        found, _ = oracles.streams(path)
        recorded = oracles.stream_of(found, "video")
        assert recorded["nb_read_frames"] >= video_frames - LOST_SECONDS * FRAME_RATE, (recorded, video_frames)
        if recorded["nb_frames"] is not None:
            assert recorded["nb_frames"] == recorded["nb_read_frames"]
        # The recovered pictures are the first ones fed, in order.
        hashes = oracles.frame_hashes(path, "v:0")
        fed = oracles.frame_hashes(video_path, "v:0", oracles.SOURCE_INPUTS[video.lower()])
        assert hashes == fed[:len(hashes)]
        sound = oracles.stream_of(found, "audio")
        assert sound is not None and sound["nb_read_frames"] > 0
        if extension == ".mp4":
            assert oracles.mp4_problems(data) == []
        elif extension == ".flv":
            assert oracles.flv_tags(data)[0] == []
        else:
            assert oracles.avi_layout(data)[0] == []
    elif extension == ".WAV":
        problems, samples = oracles.wav_problems(path, 1, rate, RAW_AUDIO_FORMATS[audio][1])
        assert problems == []
        with open(audio_path, "rb") as handle:
            fed = handle.read()
        assert fed.startswith(samples)
        assert len(samples) >= len(fed) - LOST_SECONDS * rate * RAW_AUDIO_FORMATS[audio][1]
    else:
        with open(video_path, "rb") as handle:
            fed = handle.read()
        assert fed.startswith(data) and len(data) > 0
        units = oracles.index_units(base + ".mif")
        assert sum(unit[3] for unit in units) == len(data)
        last_time = max(unit[2] for unit in units) / 1e6
        assert last_time >= (video_frames / FRAME_RATE) - LOST_SECONDS - 1.0 / FRAME_RATE
