"""Devices over datagrams: a packet-stream client and a numbered
message-part session are found with the settings' password and get the
server's messages, also when 5% of the datagrams are lost each way;
strangers get the fixed resets."""

import struct

import pytest

from conftest import DEVICE_ID
from kzt_links import wait_log
from kzt_peer import config_record, packet, status_record, wait_until, xml_message
from kzt_udp import ACK, LegacySession, RESET, StreamClient, packet_type, send_raw


# Hardly compressible: it needs many datagrams.
LONG_NAME = "".join("%08x" % (i * 2654435761 % 2 ** 32) for i in range(4000))


def node_attributes():
    """What a client says first: its attributes; the server answers with its
    start message."""
    return xml_message('<kzt:MaintenanceMessage kzt:Type="Node Attributes"><kzt:ApplicationName>velvane test'
                       '</kzt:ApplicationName><kzt:SplitMessagePackets>true</kzt:SplitMessagePackets>'
                       '</kzt:MaintenanceMessage>')


@pytest.mark.parametrize("loss", [0.0, 0.05])
def test_a_stream_device_is_found_and_gets_the_server_messages(device_server, loss):
    server, password = device_server
    client = StreamClient("127.0.0.1", server.udp_port, loss_out=loss, loss_in=loss, seed=11)
    try:
        assert client.connect(), server.log_text()[-3000:]
        assert client.server_features & 0x3 == 0x3
        client.send_frame(node_attributes().encode())
        client.send_frame(xml_message(config_record(DEVICE_ID, password)).encode())
        # A long status: some thirty Data packets, so that losses happen.
        client.send_frame(xml_message(status_record(DEVICE_ID, name=LONG_NAME)).encode())
        assert client.flush(), "unacknowledged: %r" % sorted(client.unacked)
        assert wait_log(server, "Found Capture Device", 15.0), server.log_text()[-3000:]
        assert wait_until(lambda: (client.pump(0.1), any("kzt:MaintenanceMessage" in t for t in client.texts()))[1],
                          15.0), client.received[:400]
        assert password not in server.log_text()
        if loss:
            assert client.net.dropped_out + client.net.dropped_in > 0
    finally:
        client.close()


@pytest.mark.parametrize("loss", [0.0, 0.05])
def test_a_numbered_part_session_is_found_and_gets_the_server_messages(device_server, loss):
    server, password = device_server
    session = LegacySession("127.0.0.1", server.udp_port, loss_out=loss, loss_in=loss, seed=5)
    try:
        session.send_message(node_attributes())
        session.send_message(xml_message(config_record(DEVICE_ID, password)))
        # A status long enough to go in three parts.
        session.send_message(xml_message(status_record(DEVICE_ID, name=LONG_NAME)))
        assert session.flush(), server.log_text()[-3000:]
        assert wait_log(server, "Traditional Packet Session Beginning", 15.0)
        assert wait_log(server, "Found Capture Device", 15.0), server.log_text()[-3000:]
        # The server's start message comes back as numbered parts.
        assert wait_until(lambda: (session.pump(0.1), any("kzt:MaintenanceMessage" in m for m in session.messages))[1],
                          15.0), server.log_text()[-3000:]
        if loss:
            assert session.net.dropped_out + session.net.dropped_in > 0
    finally:
        session.close()


def test_strangers_get_the_fixed_resets(device_server):
    server, _ = device_server
    address = ("127.0.0.1", server.udp_port)
    # A keep-alive of no known link: the 19-byte reset.
    answers = send_raw(address, packet(9), count=2)
    assert [len(a) for a in answers] == [19], answers
    # A stream acknowledgement of no known stream: a 6-byte Reset of its session.
    answers = send_raw(address, packet(ACK, struct.pack("<BI", 0x5A, 7)), count=2)
    assert len(answers) == 1 and len(answers[0]) == 6, answers
    assert packet_type(answers[0]) == RESET and answers[0][5] == 0x5A
    # A Reset from nobody is not answered.
    assert send_raw(address, packet(RESET, bytes([1])), timeout=0.5) == []
