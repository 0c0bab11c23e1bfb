"""A recordings disk that fills up: the recordings root is a small tmpfs
mounted by the test in a mount namespace of its own (the tests run as root
of their own user namespace). The write that fails ends the set with an
error in the log; once room is made the recording goes on in a new set,
and every set left on the disk plays."""

import ctypes
import os
import time

import pytest

from kzt_media import FRAME_RATE, MediaSender, have_ffmpeg
from kzt_peer import wait_until
import media_oracles as oracles
from test_recording import (DEVICE_ID, Feed, closed, connect, formats, media, media_file,  # noqa: F401
                            recorded_sets, recorder_settings, start_recording, stop_recording, viewer)

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

CLONE_NEWNS = 0x00020000
DISK_BYTES = 4 << 20
ROOM_BYTES = 1200 << 10
WRITE_ERROR = "Recording file closed after a write error"


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of DISK_BYTES at tmp_path/disk, in a mount namespace of this
    process (and the servers it starts)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip("no mount namespace: %s" % os.strerror(ctypes.get_errno()))
    folder = tmp_path / "disk"
    folder.mkdir()
    if libc.mount(b"tmpfs", str(folder).encode(), b"tmpfs", 0, b"size=%d" % DISK_BYTES) != 0:
        pytest.skip("cannot mount a tmpfs: %s" % os.strerror(ctypes.get_errno()))
    yield str(folder)
    libc.umount2(str(folder).encode(), 2)


def fill(folder, leave):
    """A filler file that leaves about leave bytes free."""
    stat = os.statvfs(folder)
    path = os.path.join(folder, "filler.bin")
    with open(path, "wb") as handle:
        handle.write(b"\0" * max(0, stat.f_bavail * stat.f_frsize - leave))
    return path


def test_a_full_disk_ends_the_set_with_an_error_and_leaves_playable_files(servers, random_password, media, tmp_path,
                                                                          small_disk):
    # About 2 Mbit/s: the room left lasts some five seconds.
    video = media("h264noise", "2M")
    feed = Feed(media, "H264", None, "AAC", 44100)
    filler = fill(small_disk, ROOM_BYTES)
    settings = recorder_settings(random_password, formats(AudioVideoFileFormat="MP4", DeleteOldFiles="False"),
                                 root=small_disk)
    server = servers.start(settings=settings)
    server.wait_ready()
    device, at_device = connect(server, random_password, feed)
    with viewer(server) as link:
        recording = start_recording(link, at_device, 0, 0)
        sender = MediaSender(device.sock, DEVICE_ID, video, feed.audio, frame_limit=30 * FRAME_RATE)
        sender.start()
        assert wait_until(lambda: WRITE_ERROR in server.log_text(), 20.0), server.log_text()[-3000:]
        # Room again: the recorder opens a new set and goes on.
        os.remove(filler)
        assert wait_until(lambda: len(recorded_sets(small_disk)) >= 2, 15.0), recorded_sets(small_disk)
        time.sleep(1.0)
        sender.stop()
        assert sender.error is None
        stop_recording(link, recording)
        assert wait_until(lambda: all(closed(base) for base in recorded_sets(small_disk)), 15.0)
    device.close()
    assert server.stop() == 0
    bases = recorded_sets(small_disk)
    assert len(bases) >= 2
    for base in bases:
        path = media_file(base)
        with open(path, "rb") as handle:
            data = handle.read()
        assert oracles.player_complaints(path) == "", path
        assert oracles.mp4_problems(data) == []
        assert oracles.index_problems(base + ".mif", len(data)) == []
        found, _ = oracles.streams(path)
        assert oracles.stream_of(found, "video")["nb_read_frames"] > 0
