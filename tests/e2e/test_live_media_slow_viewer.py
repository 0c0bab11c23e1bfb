"""A viewer that stops reading: the server drops whole packets for it
while its link is full, the other viewers go on at the device's rate, and
the sleeper finds whole packets when it reads again."""

import socket
import time

import pytest

from conftest import DEVICE_ID
from kzt_media import VIDEO_PACKET, MediaSender, have_ffmpeg, video_packets
from kzt_viewer import Viewer, is_maintenance, is_monitor, ready_viewer
from test_live_media import (SECOND_PASSWORD, DEMO_PASSWORD, assert_unbroken, drain, is_command, media, sequences,
                             server_and_device, start_video)

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")


def test_a_viewer_that_stops_reading_does_not_slow_the_others_and_gets_whole_packets(servers, random_password,
                                                                                      media):
    server, device, at_device = server_and_device(servers, random_password)
    # Large pictures, so a viewer that reads nothing fills its link fast.
    sender = MediaSender(device.sock, DEVICE_ID, media["big"])
    sleeper = Viewer(server.tcp_port)
    # Small, so it fills fast, yet above one loopback segment: a window below
    # that leaves the sending kernel on backed-off zero-window probes.
    sleeper.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sleeper.login("second", SECOND_PASSWORD)
    assert sleeper.wait_for(is_monitor("Set Monitor ID"))
    sleeper.ready()
    assert sleeper.wait_for(is_maintenance("Media Recording Status"))
    with ready_viewer(server, "demo", DEMO_PASSWORD) as demo, sleeper:
        start_video(demo)
        assert at_device.wait_for(is_command("Start Streaming", "Video"))
        start_video(sleeper)
        sender.start()
        drain(demo, 0.5)
        sleeper.poll(0.3)
        before = len(video_packets(demo.packets, DEVICE_ID))
        started = time.monotonic()
        # The sleeper reads nothing for four seconds.
        drain(demo, 4.0)
        during = len(video_packets(demo.packets, DEVICE_ID)) - before
        elapsed = time.monotonic() - started
        # The reader keeps getting the device's rate.
        sent_rate = sender.sent[VIDEO_PACKET] / max(0.1, sender.frames_sent / 25.0)
        assert during / elapsed > 0.8 * sent_rate
        # The sleeper wakes: what it gets are whole packets, with gaps.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            sleeper.poll(0.1)
            demo.poll(0.05)
        sender.stop()
        drain(demo, 0.5)
        sleeper.poll(0.5)
        assert_unbroken(video_packets(demo.packets, DEVICE_ID), "demo")
        slept = video_packets(sleeper.packets, DEVICE_ID)
        assert slept
        numbers = sequences(slept)
        assert numbers == sorted(numbers)
        assert len(numbers) < numbers[-1] - numbers[0] + 1, "the sleeper lost nothing"
        assert "Skipping" not in server.log_text()
    device.close()
    assert server.stop() == 0
