"""Recordings of streams that change on the way: a new sequence parameter
set starts a new file, recordings split by time and by size, a device
that drops its link in the middle of a manual recording goes on recording
when it is back, and a microphone that falls silent does not cost the
video. Every file of every set plays on its own and the sets together
hold what was fed."""

import os
import time

import pytest

from kzt_media import FRAME_RATE, VIDEO_PACKET, MediaSender, have_ffmpeg, video_frames
from kzt_peer import Device, wait_until
from kzt_viewer import Viewer
import media_oracles as oracles
from test_recording import (DEVICE_ID, Feed, check_layout, closed, connect, formats, is_command,  # noqa: F401
                            is_maintenance, media, media_file, recorded_sets, recorder_settings, recordings,
                            start_recording, stop_recording, viewer, wait_closed)

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")


def finish(sender, link, recording, server, count=1):
    """Lets the whole feed in, stops the recording and returns the bases of
    the count sets it closed."""
    assert sender.wait_done(20.0) and sender.error is None
    time.sleep(1.0)
    stop_recording(link, recording)
    return wait_closed(server.data, count)


def fed_video_by_time(sender, folder, name, times):
    """The fed pictures whose time is in times, as an Annex B file."""
    path = os.path.join(folder, name)
    with open(path, "wb") as handle:
        for kind, _, timestamp, payload in sender.log:
            if kind == VIDEO_PACKET and timestamp in times:
                handle.write(payload)
    return path


def fed_picture_times(sender):
    return sorted({timestamp for kind, _, timestamp, _ in sender.log if kind == VIDEO_PACKET})


def check_sets(bases, sender, folder, codec="h264"):
    """Each set plays and holds the fed pictures of its span; together the
    sets hold every picture fed from the first key frame on. Returns the
    pictures per set."""
    times = fed_picture_times(sender)
    counts = []
    covered = 0
    for number, base in enumerate(bases):
        path = media_file(base)
        assert oracles.player_complaints(path) == "", path
        found, _ = oracles.streams(path)
        video = oracles.stream_of(found, "video")
        units = oracles.index_units(base + ".mif", oracles.KIND_VIDEO)
        frames = video["nb_read_frames"]
        assert frames == len({unit[2] for unit in units}), (base, frames)
        if video["nb_frames"] is not None:
            assert video["nb_frames"] == frames
        # The set's pictures are the next ones fed, byte for byte decoded.
        span = set(times[covered:covered + frames])
        fed = fed_video_by_time(sender, folder, "fed-%d.h264" % number, span)
        assert oracles.frame_hashes(path, "v:0") == oracles.frame_hashes(fed, "v:0", oracles.SOURCE_INPUTS[codec])
        counts.append(frames)
        covered += frames
    assert covered == len(times), counts
    return counts


@pytest.mark.parametrize("container", ["MP4", "FLV"])
def test_a_new_sequence_parameter_set_starts_a_new_file(servers, random_password, media, tmp_path, container):
    """Two streams of different picture sizes one after the other: the
    first picture of the second begins the second file."""
    first = media("h264", None)
    second = media("h264big", 2)
    feed = Feed(media, "H264", None, "AAC", 44100)
    server = servers.start(settings=recorder_settings(random_password, formats(AudioVideoFileFormat=container)))
    server.wait_ready()
    device, at_device = connect(server, random_password, feed)
    with viewer(server) as link:
        recording = start_recording(link, at_device, 0, 0)
        sender = MediaSender(device.sock, DEVICE_ID, first, feed.audio, frame_limit=4 * FRAME_RATE)
        sender.frames = video_frames(first)[:2 * FRAME_RATE] + video_frames(second)[:2 * FRAME_RATE]
        sender.start()
        bases = finish(sender, link, recording, server, 2)
    assert len(bases) == 2, bases
    assert check_sets(bases, sender, str(tmp_path)) == [2 * FRAME_RATE, 2 * FRAME_RATE]
    sizes = [(oracles.stream_of(oracles.streams(media_file(base))[0], "video")["width"]) for base in bases]
    assert sizes == [320, 640]
    assert "SPS changed" in server.log_text()
    device.close()
    assert server.stop() == 0


@pytest.mark.parametrize("split,container", [(formats(FileTimeSplitThreshold=1), "MP4"),
                                             (formats(FileSizeSplitThreshold=30000), "FLV")],
                         ids=["time-mp4", "size-flv"])
def test_recordings_split_at_key_frames_by_time_and_size(servers, random_password, media, tmp_path, split,
                                                         container):
    feed = Feed(media, "H264", None, "AAC", 44100)
    settings = recorder_settings(random_password, formats(AudioVideoFileFormat=container, DeleteOldFiles="False") +
                                 split)
    server = servers.start(settings=settings)
    server.wait_ready()
    device, at_device = connect(server, random_password, feed)
    with viewer(server) as link:
        recording = start_recording(link, at_device, 0, 0)
        sender = feed.sender(device.sock, frames=5 * FRAME_RATE)
        sender.start()
        bases = finish(sender, link, recording, server, 2)
    assert len(bases) >= 2, bases
    counts = check_sets(bases, sender, str(tmp_path))
    # Every set but the last begins at a key frame with its parameter sets
    # and, split by size, stays near the threshold.
    for base in bases:
        units = oracles.index_units(base + ".mif", oracles.KIND_VIDEO)
        assert units[0][4] & 1, base
        if container == "FLV":
            assert os.path.getsize(media_file(base)) < 30000 + 40000
    assert sum(counts) == 5 * FRAME_RATE
    device.close()
    assert server.stop() == 0


def test_a_manual_recording_goes_on_after_the_device_reconnects(servers, random_password, media, tmp_path):
    feed = Feed(media, "H264", None, "AAC", 44100)
    server = servers.start(settings=recorder_settings(random_password, formats(AudioVideoFileFormat="MP4")))
    server.wait_ready()
    device, at_device = connect(server, random_password, feed)
    with viewer(server) as link:
        recording = start_recording(link, at_device, 0, 0)
        sender = feed.sender(device.sock, frames=4 * FRAME_RATE)
        sender.start()
        time.sleep(2.0)
        sender.stop()
        device.close()
        time.sleep(1.0)
        # Back: the server asks the new link for both channels at once.
        device = Device("127.0.0.1", server.tcp_port, DEVICE_ID, random_password)
        device.send_config()
        device.send_message(feed.status())
        at_device = Viewer(sock=device.sock)
        assert at_device.wait_for(is_command("Start Streaming Multiple Channels", "Video")), server.log_text()[-3000:]
        # A device's encoder starts again with a key frame.
        sender.switch_link(device.sock)
        sender.stop_event.clear()
        sender.refresh.set()
        sender.start()
        bases = finish(sender, link, recording, server, 2)
    assert len(bases) == 2, bases
    for base in bases:
        path = media_file(base)
        assert oracles.player_complaints(path) == "", path
        assert oracles.mp4_problems(open(path, "rb").read()) == []
    frames = [oracles.stream_of(oracles.streams(media_file(base))[0], "video")["nb_read_frames"] for base in bases]
    assert sum(frames) == len(fed_picture_times(sender)), frames
    device.close()
    assert server.stop() == 0


def test_a_recording_asked_for_before_the_device_status_starts_with_it(servers, random_password, media, tmp_path):
    """The device would refuse channels its status has not enabled yet: the
    recording waits for the status and then asks for them."""
    feed = Feed(media, "H264", None, None)
    server = servers.start(settings=recorder_settings(random_password, formats(AudioVideoFileFormat="MP4")))
    server.wait_ready()
    device = Device("127.0.0.1", server.tcp_port, DEVICE_ID, random_password)
    device.send_config()
    assert wait_until(lambda: "Found Capture Device" in server.log_text()), server.log_text()[-3000:]
    at_device = Viewer(sock=device.sock)
    with viewer(server) as link:
        link.command(DEVICE_ID, "Start Recording", MachineRole="Server", VideoChannel=0, AudioChannel=-1)
        status = link.wait_for(lambda record: is_maintenance("Media Recording Status")(record) and
                               any(entry[1] == DEVICE_ID for entry in recordings(record)))
        assert status is not None, "no recording status after Start Recording"
        recording = [entry for entry in recordings(status) if entry[1] == DEVICE_ID][0][0]
        device.send_message(feed.status())
        assert at_device.wait_for(is_command("Start Streaming Multiple Channels", "Video")), server.log_text()[-3000:]
        sender = feed.sender(device.sock, frames=2 * FRAME_RATE)
        sender.start()
        bases = finish(sender, link, recording, server)
    path = media_file(bases[0])
    assert oracles.player_complaints(path) == "", path
    assert oracles.stream_of(oracles.streams(path)[0], "video")["nb_read_frames"] == len(fed_picture_times(sender))
    device.close()
    assert server.stop() == 0


class MutedSender(MediaSender):
    """Audio for the first second only: then the microphone is muted."""

    def _send_audio_until(self, seconds):
        super()._send_audio_until(min(seconds, 1.0))


def test_a_muted_microphone_does_not_cost_the_video(servers, random_password, media, tmp_path):
    """Four seconds of 8 Mbit/s video after the audio stops: more than the
    interleaver could hold for audio that never comes."""
    video = media("h264noise", "8M")
    feed = Feed(media, "H264", None, "AAC", 44100)
    server = servers.start(settings=recorder_settings(random_password, formats(AudioVideoFileFormat="MP4")))
    server.wait_ready()
    device, at_device = connect(server, random_password, feed)
    with viewer(server) as link:
        recording = start_recording(link, at_device, 0, 0)
        sender = MutedSender(device.sock, DEVICE_ID, video, feed.audio, frame_limit=3 * FRAME_RATE)
        sender.start()
        bases = finish(sender, link, recording, server)
    assert len(bases) == 1
    check_sets(bases, sender, str(tmp_path))
    found, _ = oracles.streams(media_file(bases[0]))
    assert oracles.stream_of(found, "audio")["nb_read_frames"] == len(
        [entry for entry in sender.log if entry[0] != VIDEO_PACKET])
    assert "Recorder failed to allocate" not in server.log_text()
    device.close()
    assert server.stop() == 0


def test_motion_starts_a_recording_that_ends_a_set_time_after_the_motion(servers, random_password, media, tmp_path):
    """A device's status with motion on its video channel starts a
    recording of that channel and its attached audio; the status without
    motion stops it RecordingEventTime seconds later, and the device is
    told to stop streaming."""
    feed = Feed(media, "H264", None, "AAC", 44100)
    settings = recorder_settings(random_password, formats(AudioVideoFileFormat="MP4", RecordingEventTime=2))
    server = servers.start(settings=settings)
    server.wait_ready()
    device, at_device = connect(server, random_password, feed)
    with viewer(server) as link:
        device.send_message(feed.status(motion=True))
        assert at_device.wait_for(is_command("Start Streaming", "Video")), server.log_text()[-3000:]
        assert at_device.wait_for(is_command("Start Streaming", "Audio"))
        sender = feed.sender(device.sock, frames=6 * FRAME_RATE)
        sender.start()
        time.sleep(2.0)
        device.send_message(feed.status(motion=False))
        stopped_at = time.monotonic()
        assert at_device.wait_for(is_command("Stop Streaming", "Video"), 10.0), server.log_text()[-3000:]
        waited = time.monotonic() - stopped_at
        assert 1.5 <= waited <= 4.0, waited
        sender.stop()
        bases = wait_closed(server.data)
    assert len(bases) == 1
    path = media_file(bases[0])
    assert oracles.player_complaints(path) == ""
    found, _ = oracles.streams(path)
    frames = oracles.stream_of(found, "video")["nb_read_frames"]
    # About the 2 s of motion and the 2 s after it.
    assert 3 * FRAME_RATE <= frames <= 5 * FRAME_RATE, frames
    assert oracles.stream_of(found, "audio")["nb_read_frames"] > 0
    device.close()
    assert server.stop() == 0
