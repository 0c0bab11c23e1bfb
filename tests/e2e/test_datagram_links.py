"""Devices over datagrams: a packet-stream client and a numbered
message-part session are found with the settings' password and get the
server's messages, also when 5% of the datagrams are lost each way;
strangers get the fixed resets. A TCP link whose peer quotes the link's
token in a datagram gets its answers as datagrams from the address the
peer sent to, on loopback and on a second loopback address. With plain
links refused, a legacy session start is refused with a capped record in
"ServiceLog.xml"."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import DEVICE_ID, settings_document
from kzt_frames import FrameReader, body_text, connect, frame, maintenance, message, read_frames_until_closed
from kzt_links import settings_with_limits, start, status, wait_log
from kzt_peer import config_record, packet, status_record, wait_until, xml_message
from kzt_udp import ACK, DATAGRAM_MESSAGE, FLAG_START, LegacySession, RESET, StreamClient, packet_type, send_raw

CONNECTION_TOKEN, KEEP_ALIVE_REQUEST, PING, PONG = 10, 11, 25, 26
PEER_TOKEN = 0x12345678
SECOND_ADDRESS = "127.0.0.2"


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


# ---- The datagram side of a TCP link ----------------------------------------

@pytest.fixture
def second_address():
    """127.0.0.2 on the namespace's loopback for the test, so that the
    server opens a datagram listener on it; skipped outside the tests'
    namespace, where the machine's loopback is not the tests' to change."""
    if os.environ.get("VELVANE_TEST_NAMESPACE") != "1":
        pytest.skip("not in the tests' network namespace")
    def change(action):
        return subprocess.run(["ip", "addr", action, SECOND_ADDRESS + "/8", "dev", "lo"], capture_output=True,
                              text=True)

    added = change("add")
    if added.returncode != 0:
        pytest.skip("cannot add %s: %s" % (SECOND_ADDRESS, added.stderr.strip()))
    yield SECOND_ADDRESS
    change("del")


def open_token_link(server, host):
    """A binary TCP link to host that announces transport "Any" and gives the
    server the peer's token; returns (socket, frame reader, the link's token
    from "Set Connection Token")."""
    sock = connect(server.tcp_port, source=host, host=host)
    sock.sendall(frame(message(maintenance("Node Attributes", ApplicationName="velvane test",
                                           TransportProtocol="Any")).encode()))
    reader = FrameReader()
    token = None
    deadline = time.monotonic() + 10.0
    while token is None and time.monotonic() < deadline:
        sock.settimeout(0.2)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        assert data, "the server closed the link"
        for body in reader.feed(data):
            found = re.search(r"<kzt:ConnectionToken>(-?\d+)</kzt:ConnectionToken>", body_text(body) or "")
            if found:
                token = int(found.group(1)) & 0xFFFFFFFF
    assert token is not None, server.log_text()[-3000:]
    # The link's messages are handled in order: once the test message is
    # answered, the server knows the peer's token.
    sock.sendall(frame(message(maintenance("Set Connection Token", ConnectionToken=PEER_TOKEN)).encode()) +
                 frame(message(maintenance("Test Message")).encode()))
    answered = False
    deadline = time.monotonic() + 10.0
    while not answered and time.monotonic() < deadline:
        for _, body in read_frames_until_closed(sock, 0.2, reader):
            answered = answered or (body is not None and "Test Message Received" in (body_text(body) or ""))
    assert answered, server.log_text()[-3000:]
    return sock, reader, token


def tcp_packets(sock, reader, duration):
    """The binary packets that come in frames on the link for a while."""
    return [body for _, body in read_frames_until_closed(sock, duration, reader) if body and body[:3] == b"KZT"]


def receive_from(udp, timeout, wanted=lambda data: True):
    """(datagram, sender) of the first datagram that wanted accepts, or
    (None, None) after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None, None
        udp.settimeout(remaining)
        try:
            data, sender = udp.recvfrom(65536)
        except socket.timeout:
            return None, None
        if wanted(data):
            return data, sender


def assert_datagram_side_answers(server, tcp_host, udp_host):
    """The token datagram, a keep-alive request and a ping from a fresh UDP
    socket are answered as datagrams from (udp_host, the UDP port), and none
    of those answers goes in a frame on the TCP link."""
    sock, reader, token = open_token_link(server, tcp_host)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.bind((udp_host, 0))
        where = (udp_host, server.udp_port)
        udp.sendto(packet(CONNECTION_TOKEN, struct.pack("<I", token)), where)
        answer, sender = receive_from(udp, 5.0)
        assert answer == bytes.fromhex("4B 5A 54 0A 02 78 56 34 12"), (answer, server.log_text()[-3000:])
        assert sender == where
        # The link's other answers take the same way: a keep-alive request
        # gets the link's own keep-alive, a ping its pong (the token packet
        # is the link's keep-alive until the peer is ready, so it may come
        # in between).
        # Until the link has counted the datagram it sent, its keep-alive is
        # the token packet again: the request is repeated until the answer
        # is a keep-alive of its own.
        answer, sender = None, None
        deadline = time.monotonic() + 5.0
        while answer is None and time.monotonic() < deadline:
            udp.sendto(packet(KEEP_ALIVE_REQUEST), where)
            answer, sender = receive_from(udp, 0.5, lambda data: packet_type(data) != CONNECTION_TOKEN)
        assert answer is not None and packet_type(answer) in (PING, 9), (answer, server.log_text()[-3000:])
        assert sender == where
        udp.sendto(packet(PING, struct.pack("<II", 0x7FFFFFF0, 0)), where)
        answer, sender = receive_from(udp, 5.0, lambda data: packet_type(data) not in (CONNECTION_TOKEN, PING, 9))
        assert answer is not None and packet_type(answer) == PONG, (answer, server.log_text()[-3000:])
        assert sender == where
        assert [p for p in tcp_packets(sock, reader, 0.5) if p[3] in (CONNECTION_TOKEN, PING, PONG, 9)] == []
    finally:
        udp.close()
        sock.close()


def test_the_token_datagram_of_a_tcp_link_is_answered_on_loopback(servers):
    server = start(servers, settings=settings_with_limits())
    assert_datagram_side_answers(server, "127.0.0.1", "127.0.0.1")
    assert server.stop() == 0


@pytest.mark.parametrize("tcp_host", ["127.0.0.1", SECOND_ADDRESS])
def test_the_token_datagram_is_answered_from_the_address_it_came_to(servers, second_address, tcp_host):
    # The server listens for datagrams on both loopback addresses; the
    # datagrams go to the second, the link is on either.
    server = start(servers, settings=settings_with_limits())
    assert_datagram_side_answers(server, tcp_host, second_address)
    assert server.stop() == 0


# ---- Refused legacy sessions --------------------------------------------------

def service_log_records(server, text):
    """The records of "ServiceLog.xml" (written when the server stops) that
    hold text."""
    with open(os.path.join(server.data_root, "ServiceLog.xml"), encoding="utf-8") as f:
        log = f.read()
    return [record for record in re.split(r"(?=<kzt:Message\b)", log) if text in record]


def test_a_legacy_session_start_is_refused_with_a_capped_record_when_plain_links_are_off(servers):
    # The default logging level; three records from unconfirmed sessions of
    # each kind per second.
    settings = settings_document(input_threads=2, limits='<kzt:Connections><kzt:Insecure kzt:Enable="False"/>'
                                 '</kzt:Connections><kzt:Limits><kzt:UnconfirmedSessionLogsPerSecond>3'
                                 '</kzt:UnconfirmedSessionLogsPerSecond></kzt:Limits>')
    server = start(servers, settings=settings)
    start_packet = packet(DATAGRAM_MESSAGE, struct.pack("<IIIH", FLAG_START, 1, 0, 0))
    sockets = []
    for _ in range(40):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.sendto(start_packet, ("127.0.0.1", server.udp_port))
        sockets.append(udp)
    assert wait_log(server, "Insecure packet connection ignored", 10.0), server.log_text()[-3000:]
    # One more after the second has passed: its record counts the ones left out.
    time.sleep(1.2)
    sockets[0].sendto(start_packet, ("127.0.0.1", server.udp_port))
    assert wait_until(lambda: "Left out" in server.log_text(), 10.0), server.log_text()[-3000:]
    assert status(server)[0] == 0
    for udp in sockets:
        udp.close()
    assert server.stop() == 0
    assert "Traditional Packet Session Beginning" not in server.log_text()
    records = service_log_records(server, "Insecure packet connection ignored")
    # Three a second: three or six of the burst (it may straddle two
    # seconds) and the one after it.
    assert 4 <= len(records) <= 7, records
    assert any("Left out" in record for record in records), records


def test_tokens_matching_no_link_leave_capped_records(servers):
    settings = settings_document(input_threads=2, limits='<kzt:Limits><kzt:UnconfirmedSessionLogsPerSecond>3'
                                 '</kzt:UnconfirmedSessionLogsPerSecond></kzt:Limits>')
    server = start(servers, settings=settings)
    sockets = []
    for token in range(40):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.sendto(packet(CONNECTION_TOKEN, struct.pack("<I", 0x5EED0000 + token)), ("127.0.0.1", server.udp_port))
        sockets.append(udp)
    assert wait_log(server, "Connection token rejected", 10.0), server.log_text()[-3000:]
    time.sleep(1.2)
    sockets[0].sendto(packet(CONNECTION_TOKEN, struct.pack("<I", 0x5EED1000)), ("127.0.0.1", server.udp_port))
    assert wait_until(lambda: "Left out" in server.log_text(), 10.0), server.log_text()[-3000:]
    for udp in sockets:
        udp.close()
    assert server.stop() == 0
    rejected = service_log_records(server, "Connection token rejected")
    # Three a second: three or six of the burst and the one after it, each
    # with its companion record.
    assert 4 <= len(rejected) <= 7, rejected
    assert any("Left out" in record for record in rejected), rejected
    assert len(service_log_records(server, "No context match for token")) == len(rejected)
