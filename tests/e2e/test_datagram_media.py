"""Live media from devices on datagram links: a packet-stream device and a
numbered-part session device are found with their password, send a status
and an event that a viewer gets, and stream H.264 that a TCP viewer
decodes, also when 5% of the datagrams are lost each way. The packet stream
resends by itself. The session's media go as datagrams of their own and the
server asks the device once for each gap it sees: there 5% of the media
packets are lost on their first sending, but never a request or the answer
to it (kzt_udp.LegacySession)."""

import pytest

from conftest import DEVICE_ID
from kzt_links import wait_log
from kzt_media import VIDEO_PACKET, MediaSender, have_ffmpeg, make_h264, media_status_record, video_packets
from kzt_peer import config_record, event_record, wait_until, xml_message
from kzt_udp import LegacySession, StreamClient
from kzt_viewer import is_command, is_device_record, ready_viewer
from test_live_media import DEMO_PASSWORD, assert_decodes, assert_unbroken, drain, start_server, start_video

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

LOSS = 0.05


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    """Two seconds at 1 Mbit/s: some 120 media packets a second, so that
    a share of them is lost."""
    with open(make_h264(str(tmp_path_factory.mktemp("media")), seconds=2, bitrate="1M"), "rb") as handle:
        return handle.read()


def open_device(server, kind, loss):
    """A device's datagram session, pumping in the background."""
    if kind == "stream":
        device = StreamClient("127.0.0.1", server.udp_port, loss_out=loss, loss_in=loss, seed=21)
        assert device.connect(), server.log_text()[-3000:]
    else:
        device = LegacySession("127.0.0.1", server.udp_port, loss_out=loss, loss_in=loss, seed=23, media_loss=loss)
    device.start_pumping()
    return device


def viewer_video(viewer):
    """The viewer's video packets by sequence (a resent one only once)."""
    viewer.poll(0.1)
    return {packet[3]: packet for packet in video_packets(viewer.packets, DEVICE_ID)}


@pytest.mark.parametrize("loss", [0.0, LOSS])
@pytest.mark.parametrize("kind", ["stream", "session"])
def test_a_datagram_device_streams_video_that_a_viewer_decodes(servers, random_password, video, tmp_path, kind,
                                                               loss):
    server = start_server(servers, random_password)
    device = open_device(server, kind, loss)
    try:
        device.send_message(xml_message(config_record(DEVICE_ID, random_password)))
        device.send_message(xml_message(media_status_record(DEVICE_ID)))
        assert wait_log(server, "Found Capture Device", 15.0), server.log_text()[-3000:]
        with ready_viewer(server, "demo", DEMO_PASSWORD) as demo:
            status = demo.wait_for(is_device_record("CaptureDeviceStatus", DEVICE_ID))
            assert status is not None and status.children.get("Name") == "Truck", demo.records
            device.send_message(xml_message(event_record(DEVICE_ID, "Input Port Value Set", Index=1, Value=1)))
            assert demo.wait_for(is_device_record("CaptureDeviceEvent", DEVICE_ID), 15.0), demo.records

            start_video(demo)
            assert wait_until(lambda: device.find(is_command("Start Streaming", "Video")), 15.0), \
                server.log_text()[-3000:]
            sender = MediaSender(None, DEVICE_ID, video, send=device.send_media)
            sender.start()
            drain(demo, 2.0)
            sender.stop()
            assert sender.error is None
            sent = sender.sent[VIDEO_PACKET]
            # Packets lost for good: only those after the last one that got
            # through, which no later packet showed missing.
            lost = {sequence for _, _, sequence in device.media_dropped} if kind == "session" else set()
            last = max(sequence for sequence in range(sent) if sequence not in lost)
            expected = list(range(last + 1))
            assert wait_until(lambda: sorted(viewer_video(demo)) == expected, 15.0), \
                ("missing", sorted(set(expected) - set(viewer_video(demo))), "lost", sorted(lost),
                 "asked", getattr(device, "resend_requests", None), server.log_text()[-3000:])
            received = viewer_video(demo)
            assert_decodes([received[sequence] for sequence in expected], str(tmp_path), kind + ".h264")

        if kind == "stream":
            # The stream hands everything on in order.
            assert_unbroken(video_packets(demo.packets, DEVICE_ID), "viewer")
            assert len(video_packets(demo.packets, DEVICE_ID)) == sent
            if loss:
                assert device.net.dropped_out + device.net.dropped_in > 0
        else:
            # Each lost packet that a later one showed missing was asked
            # for, in the video channel's requests.
            asked = {sequence for _, _, _, first, count in device.resend_requests
                     for sequence in range(first, first + count)}
            assert all(request[:3] == (DEVICE_ID, 1, 0) for request in device.resend_requests), \
                device.resend_requests
            assert {sequence for sequence in lost if sequence < last} <= asked, (sorted(lost), sorted(asked))
            if loss:
                assert lost
        assert random_password not in server.log_text()
    finally:
        device.close()
    assert server.stop() == 0
