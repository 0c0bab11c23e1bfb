"""The caps on unconfirmed datagram sessions come from the settings file:
with kzt:MaxUnconfirmedDatagramSessionsPerAddress and
kzt:MaxUnconfirmedDatagramSessions set below their defaults, Client Starts
from one address and from many leave no more sessions than the settings
allow, and a real packet-stream client still connects."""

import socket
import struct

from kzt_links import settings_with_limits, status
from kzt_peer import packet, wait_until
from kzt_udp import CLIENT_START, assert_client_connects, sessions_begun

PER_ADDRESS = 3
TOTAL = 40


def client_starts(target, sources, sockets):
    for i, source in enumerate(sources):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((source, 0))
        sock.sendto(packet(CLIENT_START, struct.pack("<BHH", i % 256, 64, 1000)), target)
        sockets.append(sock)


def test_the_settings_caps_reach_the_datagram_intake(servers):
    server = servers.start(settings=settings_with_limits(pool_size=4096, MaxUnconfirmedDatagramSessions=TOTAL,
                                                         MaxUnconfirmedDatagramSessionsPerAddress=PER_ADDRESS))
    server.wait_ready()
    target = ("127.0.0.1", server.udp_port)
    sockets = []
    try:
        # Ten from one address (the default would keep all ten).
        client_starts(target, ["127.0.9.9"] * 10, sockets)
        assert wait_until(lambda: sessions_begun(server) >= 10, 10.0)
        links, _ = status(server)
        assert links == PER_ADDRESS, "%d links from one address" % links
        # One each from a hundred more (the default would keep them all).
        client_starts(target, ["127.0.10.%d" % (1 + i) for i in range(100)], sockets)
        assert wait_until(lambda: sessions_begun(server) >= 110, 10.0)
        links, _ = status(server)
        assert TOTAL - 5 <= links <= TOTAL, "%d links after the flood" % links
        assert_client_connects(server, seed=5)
    finally:
        for sock in sockets:
            sock.close()
    assert server.stop() == 0
