"""Floods at the datagram port: Client Starts from thousands of loopback
addresses leave at most the capped number of unconfirmed sessions, and a
real packet-stream client still connects and is answered."""

import socket
import struct

from kzt_links import settings_with_limits, status
from kzt_peer import packet, wait_until
from kzt_udp import CLIENT_START, assert_client_connects, sessions_begun


def test_client_start_flood_leaves_at_most_the_capped_sessions(servers):
    cap = 1024
    server = servers.start(settings=settings_with_limits(pool_size=8192))
    server.wait_ready()
    target = ("127.0.0.1", server.udp_port)
    sockets = []
    try:
        for i in range(1400):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250), 0))
            sock.sendto(packet(CLIENT_START, struct.pack("<BHH", i % 256, 512, 1100)), target)
            sockets.append(sock)
            if len(sockets) > 200:
                sockets.pop(0).close()
        # Every Client Start made its session before the count is asked.
        assert wait_until(lambda: sessions_begun(server) >= 1400, 20.0)
        links, _ = status(server)
        assert cap - 50 <= links <= cap, "%d links after the flood" % links
        assert_client_connects(server, seed=3)
    finally:
        for sock in sockets:
            sock.close()
