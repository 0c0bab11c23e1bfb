"""Datagrams from senders the server does not know: the replies they get,
the caps on replies and on records of junk, and a server with a tiny packet
pool that goes on."""

import socket
import struct
import time
import zlib

from conftest import DEVICE_ID, RECORDINGS_FOLDER, access_tables, settings_document
from kzt_peer import Peer, config_record, event_record, find_files, packet, read_lines, wait_until, xml_message

RESET = packet(18, struct.pack("<IIIH", 0x10, 0, 0, 0))


def start(servers, pool_size=10000, limits=""):
    settings = settings_document(input_threads=2, pool_size=pool_size, log_level=0, access=access_tables(),
                                 recorder=RECORDINGS_FOLDER,
                                 limits="<kzt:Limits>%s</kzt:Limits>" % limits if limits else None)
    server = servers.start(settings=settings)
    server.wait_ready()
    return server


def replies(peer, timeout=0.5):
    got = []
    while True:
        data = peer.receive_datagram(timeout)
        if data is None:
            return got
        got.append(data)


def test_unknown_senders_get_the_reset_and_probe_replies(servers):
    server = start(servers)
    with Peer("127.0.0.1", server.tcp_port, server.udp_port) as peer:
        peer.send_datagram(packet(9))
        reset = peer.receive_datagram()
        assert reset is not None and len(reset) == 19
        assert reset[:5] == b"KZT\x12\x02" and reset[5] == 0x10
        peer.send_datagram(packet(16))
        assert peer.receive_datagram() == packet(17)
        peer.send_datagram(packet(45, b"\x07\x00\x00\x00\x00"))
        assert peer.receive_datagram() == packet(46, b"\x07")
        # A stream reset and a session reset are not answered.
        peer.send_datagram(packet(46, b"\x07"))
        peer.send_datagram(RESET)
        assert replies(peer) == []


def test_junk_is_logged_and_a_flood_is_answered_within_the_caps(servers):
    server = start(servers, limits="<kzt:UnknownSenderRepliesPerSecond>5</kzt:UnknownSenderRepliesPerSecond>"
                                   "<kzt:InvalidPacketLogsPerSecond>3</kzt:InvalidPacketLogsPerSecond>")
    with Peer("127.0.0.1", server.tcp_port, server.udp_port) as peer:
        peer.send_datagram(b"ABC")
        assert wait_until(lambda: "Invalid packet received" in server.log_text())
        assert "414243" in server.log_text()
        started = time.monotonic()
        for _ in range(300):
            peer.send_datagram(packet(9))
            peer.send_datagram(b"junk!")
        got = replies(peer, 1.0)
        elapsed = time.monotonic() - started
        # At once a quarter of the 5 a second (one), never more than 5 a second.
        assert 1 <= len(got) <= 5 * max(1.0, elapsed), (len(got), elapsed)
        assert all(len(reply) == 19 for reply in got)
        time.sleep(1.1)
        peer.send_datagram(b"more junk")
        assert wait_until(lambda: "Left out" in server.log_text())
    records = server.log_text().count("Invalid packet received")
    assert records <= 3 * (int(time.monotonic() - started) + 2), records
    # The server goes on.
    with Peer("127.0.0.1", server.tcp_port, server.udp_port) as peer:
        peer.send_datagram(packet(16))
        assert peer.receive_datagram() == packet(17)


def test_a_tiny_pool_survives_a_datagram_flood(servers):
    server = start(servers, pool_size=16)
    peers = [Peer("127.0.0.1", server.tcp_port, server.udp_port) for _ in range(8)]
    try:
        for _ in range(200):
            for peer in peers:
                peer.send_datagram(packet(9))
                peer.send_datagram(packet(16))
        time.sleep(0.5)
        log = server.log_text()
        # When the pool ran dry, it was written to the log once only.
        if "Process Packet: binary pool allocation failure" in log:
            assert log.count("Packet allocation error recovery report") >= 1
        assert log.count("Pool Packet") <= 16
        fresh = Peer("127.0.0.1", server.tcp_port, server.udp_port)
        peers.append(fresh)
        time.sleep(1.1)
        fresh.send_datagram(packet(16))
        assert fresh.receive_datagram() == packet(17)
    finally:
        for peer in peers:
            peer.close()
    assert server.stop() == 0


def test_links_made_for_datagram_senders_count_per_address(servers):
    server = start(servers, limits="<kzt:UnfinishedLinksPerAddress>3</kzt:UnfinishedLinksPerAddress>")
    peers = [Peer("127.0.0.1", server.tcp_port, server.udp_port) for _ in range(6)]
    try:
        for peer in peers:
            # A stream client start: session 1, window 64, frames of 1,000 bytes.
            peer.send_datagram(packet(47, struct.pack("<BHH", 1, 64, 1000)))
        assert wait_until(lambda: "Too many unfinished links from one address" in server.log_text())
        time.sleep(0.3)
        # Three at once; a session the server ends meanwhile frees its place.
        begun = server.log_text().count("Binary Packet Stream Session Beginning")
        assert 3 <= begun < len(peers), begun
        # A TCP link from the same address is refused as well while they last.
        sock = socket.create_connection(("127.0.0.1", server.tcp_port), timeout=5.0)
        sock.settimeout(5.0)
        try:
            assert sock.recv(1) == b""
        except ConnectionResetError:
            pass
        sock.close()
    finally:
        for peer in peers:
            peer.close()


def test_a_device_speaks_over_a_datagram_session(servers, random_password):
    settings = settings_document(input_threads=2, log_level=0, recorder=RECORDINGS_FOLDER,
                                 access=access_tables(devices={DEVICE_ID: random_password}))
    server = servers.start(settings=settings)
    server.wait_ready()
    with Peer("127.0.0.1", server.tcp_port, server.udp_port) as peer:
        # A session start whose message is the configuration and an event.
        body = zlib.compress(xml_message(config_record(DEVICE_ID, random_password),
                                         event_record(DEVICE_ID, "User Event", Name="over udp")).encode())
        peer.send_datagram(packet(18, struct.pack("<IIIH", 0x01, 1, 0, len(body)) + body))
        assert wait_until(lambda: "Traditional Packet Session Beginning" in server.log_text())
        assert wait_until(lambda: "Found Capture Device" in server.log_text())
        assert wait_until(lambda: [line for line in read_lines(find_files(server.data, "EventsLog_"))
                                   if "over udp" in line])
