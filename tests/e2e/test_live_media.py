"""Live media from a device to viewers: device 1001 streams ffmpeg-made
H.264 and AAC cut into media packets as devices do; viewers start and stop
the channel, a later viewer gets the stream header and the device a request
for a fresh key frame, viewers that vanish or stop reading do not disturb
the others, a device's second link takes over its streams, and viewers get
missing packets resent from the last seconds."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import DEVICE_ID, access_tables, settings_document
from kzt_frames import frame
from kzt_links import status, wait_status
from kzt_media import (AUDIO_PACKET, FLAG_CONFIG, FLAG_FIRST, FLAG_LAST, VIDEO_PACKET, MediaSender, adts_frames,
                       avcc_parameter_sets, decodable_stream, decode_errors, decoded_frame_count, have_ffmpeg,
                       make_aac, make_h264, media_status_record, parameter_sets, parse_media_packet,
                       resend_request, video_packets)
from kzt_peer import Device, wait_until
from kzt_viewer import Viewer, is_command, is_monitor, maintenance_record, password_digest, ready_viewer, wait_handled

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

DEMO_PASSWORD = "demo-media-pw"
SECOND_PASSWORD = "second-media-pw"


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("media"))
    video_path = make_h264(folder)
    audio_path = make_aac(folder)
    with open(video_path, "rb") as handle:
        video = handle.read()
    with open(audio_path, "rb") as handle:
        audio = handle.read()
    # About 19 Mbit/s: more than a link that is not read can hold in a few
    # seconds.
    with open(make_h264(folder, seconds=2, size="640x480", bitrate="16M", name="big.h264"), "rb") as handle:
        big = handle.read()
    return {"folder": folder, "video_path": video_path, "video": video, "audio": audio, "big": big}


def media_settings(device_password):
    tables = access_tables(devices={DEVICE_ID: device_password},
                           users={"demo": ("hash", password_digest(DEMO_PASSWORD)), "second": SECOND_PASSWORD},
                           user_devices=[("demo", DEVICE_ID, "Active"), ("second", DEVICE_ID, "Passive")])
    return settings_document(input_threads=2, access=tables, log_level=0)


def start_server(servers, password):
    server = servers.start(settings=media_settings(password))
    server.wait_ready()
    return server


def connect_device(server, password, send_status=True):
    device = Device("127.0.0.1", server.tcp_port, DEVICE_ID, password)
    device.send_config()
    if send_status:
        device.send_message(media_status_record(DEVICE_ID))
        assert wait_until(lambda: "Found Capture Device" in server.log_text()), server.log_text()[-3000:]
    return device


def server_and_device(servers, password, pool_idle=False):
    """A started server with the device connected, and a reader of what the
    device is sent; pool_idle first waits for a server holding no links and
    no pool packets."""
    server = start_server(servers, password)
    if pool_idle:
        wait_status(server, 0)
    device = connect_device(server, password)
    at_device = Viewer(sock=device.sock)
    # The viewers' commands need the device's status applied, not only its
    # configuration, which the log line tells.
    assert wait_handled(at_device), server.log_text()[-3000:]
    return server, device, at_device


def start_video(link):
    link.command(DEVICE_ID, "Start Streaming", MediaType="Video", Index=0)


def stop_video(link):
    link.command(DEVICE_ID, "Stop Streaming", MediaType="Video", Index=0)


def drain(link, seconds):
    """Reads whatever arrives for the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        link.poll(min(0.2, deadline - time.monotonic()))


def ffmpeg_avcc(media):
    """The avcC ffmpeg writes into an MP4 made from the same stream."""
    mp4 = os.path.join(media["folder"], "x.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", media["video_path"], "-c", "copy", mp4], check=True)
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", "-show_data", mp4],
                          capture_output=True, text=True, check=True).stdout
    data = b""
    lines = text.split("extradata=", 1)[1].splitlines()[1:]
    for line in lines:
        match = re.match(r"^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+)", line)
        if not match:
            break
        data += bytes.fromhex(match.group(1).replace(" ", ""))
    return data


def sequences(parsed):
    return [packet[3] for packet in parsed]


def assert_unbroken(parsed, what):
    numbers = sequences(parsed)
    assert numbers, what + ": no packets"
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    assert not gaps, "%s: gaps %r" % (what, gaps[:5])


def assert_decodes(parsed, folder, name, header=None):
    data = decodable_stream(parsed, header)
    path = os.path.join(folder, name)
    with open(path, "wb") as handle:
        handle.write(data)
    assert decode_errors(path) == ""
    assert decoded_frame_count(path) >= 10


def test_two_viewers_decode_and_the_second_gets_the_header_and_the_device_a_refresh(servers, random_password, media,
                                                                                 tmp_path):
    server, device, at_device = server_and_device(servers, random_password)
    sender = MediaSender(device.sock, DEVICE_ID, media["video"], media["audio"])
    with ready_viewer(server, "demo", DEMO_PASSWORD) as demo, ready_viewer(server, "second", SECOND_PASSWORD) as second:
        start_video(demo)
        assert at_device.wait_for(is_command("Start Streaming", "Video")), server.log_text()[-3000:]
        sender.start()
        demo.command(DEVICE_ID, "Start Streaming", MediaType="Audio", Index=0)
        assert at_device.wait_for(is_command("Start Streaming", "Audio"))
        drain(demo, 1.5)

        start_video(second)
        header = second.wait_for(is_monitor("Set MP4 Stream Header"))
        assert header is not None, second.records
        assert header.device_id() == DEVICE_ID
        # The stream's avcC: the one ffmpeg writes for the same stream.
        assert header.data == ffmpeg_avcc(media)
        sps, pps = parameter_sets(media["video"])
        assert avcc_parameter_sets(header.data) == ([sps], [pps])
        refresh = at_device.wait_for(is_command("Refresh Encoder", "Video"))
        assert refresh is not None
        sender.refresh.set()
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            demo.poll(0.1)
            second.poll(0.1)
            at_device.poll(0.01)
        # The device was asked to start each channel once.
        assert len(at_device.find(is_command("Start Streaming", "Video"))) == 1
        sender.stop()
        assert sender.error is None

        demo_video = video_packets(demo.packets, DEVICE_ID)
        second_video = video_packets(second.packets, DEVICE_ID)
        assert_unbroken(demo_video, "demo")
        assert_unbroken(second_video, "second")
        assert_decodes(demo_video, str(tmp_path), "demo.h264")
        assert_decodes(second_video, str(tmp_path), "second.h264", header.data)
        # Audio went to the viewer who asked for it, one ADTS frame a packet.
        audio = [parse_media_packet(data) for kind, data in demo.packets if kind == AUDIO_PACKET]
        assert len(audio) > 20
        for packet in audio:
            assert packet[4] & (FLAG_FIRST | FLAG_LAST) == FLAG_FIRST | FLAG_LAST
            assert len(adts_frames(packet[6])) == 1
        assert not [kind for kind, _ in second.packets if kind == AUDIO_PACKET]

        # Only the last viewer's stop reaches the device.
        stop_video(second)
        time.sleep(0.5)
        at_device.poll(0.3)
        assert not at_device.find(is_command("Stop Streaming", "Video"))
        stop_video(demo)
        assert at_device.wait_for(is_command("Stop Streaming", "Video"))
    device.close()
    assert server.stop() == 0


def test_a_vanished_viewer_leaves_the_others_unbroken_and_the_pool_whole(servers, random_password, media):
    server, device, at_device = server_and_device(servers, random_password, pool_idle=True)
    sender = MediaSender(device.sock, DEVICE_ID, media["video"])
    with ready_viewer(server, "demo", DEMO_PASSWORD) as demo:
        leaving = ready_viewer(server, "second", SECOND_PASSWORD)
        start_video(demo)
        assert at_device.wait_for(is_command("Start Streaming", "Video"))
        sender.start()
        start_video(leaving)
        drain(demo, 1.0)
        leaving.poll(0.2)
        # Gone without a word, in the middle of the stream.
        leaving.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        leaving.sock.close()
        drain(demo, 1.5)
        sender.stop()
        drain(demo, 0.5)
        received = video_packets(demo.packets, DEVICE_ID)
        assert_unbroken(received, "demo")
        assert len(received) == sender.sent[VIDEO_PACKET] - sequences(received)[0]
        stop_video(demo)
        assert at_device.wait_for(is_command("Stop Streaming", "Video"))
    device.close()
    # Every kept and sent packet is back in the pool.
    wait_status(server, 0)
    assert server.stop() == 0


def test_a_second_link_takes_over_and_the_device_leaving_ends_the_streams(servers, random_password, media):
    server, device, at_device = server_and_device(servers, random_password, pool_idle=True)
    second_link = Device("127.0.0.1", server.tcp_port, DEVICE_ID, random_password)
    second_link.send_config()
    at_second = Viewer(sock=second_link.sock)
    # The first link becomes the default again with a status.
    time.sleep(0.3)
    device.send_message(media_status_record(DEVICE_ID))
    sender = MediaSender(device.sock, DEVICE_ID, media["video"])
    with ready_viewer(server, "demo", DEMO_PASSWORD) as demo:
        start_video(demo)
        assert at_device.wait_for(is_command("Start Streaming", "Video"))
        sender.start()
        drain(demo, 2.5)
        # A viewer's resend request: at most the last 50 of the range, of
        # what the stream still keeps.
        sender.stop()
        drain(demo, 0.3)
        first_part = len(video_packets(demo.packets, DEVICE_ID))
        assert first_part > 50
        newest = sequences(video_packets(demo.packets, DEVICE_ID))[-1]
        count = len(demo.packets)
        first = max(0, newest - 69)
        demo.sock.sendall(frame(resend_request(DEVICE_ID, 1, 0, first, newest - first + 1)))
        drain(demo, 1.0)
        resent = sequences(video_packets(demo.packets[count:], DEVICE_ID))
        assert resent == list(range(newest - 49, newest + 1))
        assert "Resending missing packets" in server.log_text()
        # Count 0 and ranges that wrap serve nothing and harm nothing.
        count = len(demo.packets)
        for first, number in ((newest, 0), (0xFFFFFFF0, 0xFFFFFFFF), (0, 0xFFFFFFFF)):
            demo.sock.sendall(frame(resend_request(DEVICE_ID, 1, 0, first, number)))
        drain(demo, 1.0)
        assert len(video_packets(demo.packets[count:], DEVICE_ID)) <= 50

        # The default link closes; the other is asked for the watched channel
        # and the media go on there.
        device.close()
        command = at_second.wait_for(is_command("Start Streaming Multiple Channels", "Video"))
        assert command is not None, server.log_text()[-3000:]
        assert command.element.find(".//{*}Index").text == "0"
        count = len(demo.packets)
        sender.switch_link(second_link.sock)
        sender.stop_event.clear()
        sender.start()
        drain(demo, 1.0)
        sender.stop()
        assert len(video_packets(demo.packets[count:], DEVICE_ID)) > 10

        # The device leaves: the viewer hears it, the kept packets go back.
        second_link.close()
        gone = demo.wait_for(is_monitor("Device Disconnection"))
        assert gone is not None and gone.device_id() == DEVICE_ID
    wait_status(server, 0)
    assert server.stop() == 0


def test_media_from_a_link_that_is_not_the_devices_is_refused(servers, random_password, media):
    server, device, at_device = server_and_device(servers, random_password)
    with ready_viewer(server, "demo", DEMO_PASSWORD) as demo:
        start_video(demo)
        assert at_device.wait_for(is_command("Start Streaming", "Video"))
        # A viewer's link sends media in the device's name.
        intruder = MediaSender(demo.sock, DEVICE_ID, media["video"])
        for flags, unit in intruder.frames[0][1]:
            intruder.send_unit(flags | FLAG_CONFIG, unit, 1)
        assert wait_until(lambda: "Invalid channel for media packet" in server.log_text())
        demo.poll(0.5)
        assert not video_packets(demo.packets, DEVICE_ID)
    device.close()
    assert server.stop() == 0


def test_a_logged_out_viewer_gets_no_more_media_and_its_stream_stops(servers, random_password, media):
    server, device, at_device = server_and_device(servers, random_password)
    sender = MediaSender(device.sock, DEVICE_ID, media["video"])
    with ready_viewer(server, "demo", DEMO_PASSWORD) as demo:
        start_video(demo)
        assert at_device.wait_for(is_command("Start Streaming", "Video"))
        sender.start()
        drain(demo, 1.0)
        assert video_packets(demo.packets, DEVICE_ID)
        demo.logout()
        # The stream had no other viewer: the device is told to stop.
        assert at_device.wait_for(is_command("Stop Streaming", "Video")), server.log_text()[-3000:]
        drain(demo, 0.5)
        count = len(demo.packets)
        drain(demo, 1.0)
        assert len(demo.packets) == count
        sender.stop()
    device.close()
    assert server.stop() == 0
