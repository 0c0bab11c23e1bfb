"""Floods at the datagram port: Client Starts from thousands of loopback
addresses leave at most the capped number of unconfirmed sessions, and a
real packet-stream client still connects and is answered; answers to
many unknown addresses stay within the cap on all of them together."""

import socket
import struct
import time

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


def test_answers_to_many_unknown_addresses_are_capped_in_all(servers):
    per_second = 30
    server = servers.start(settings=settings_with_limits(UnknownSenderRepliesInAllPerSecond=per_second))
    server.wait_ready()
    target = ("127.0.0.1", server.udp_port)
    # 60 addresses, each within its own 20 a second; together far beyond 30.
    sockets = []
    try:
        started = time.monotonic()
        for i in range(60):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.20.0.%d" % (1 + i), 0))
            sock.setblocking(False)
            sockets.append(sock)
            for _ in range(10):
                sock.sendto(packet(9), target)
        time.sleep(1.0)
        answers = []
        for sock in sockets:
            while True:
                try:
                    answers.append(sock.recv(2048))
                except BlockingIOError:
                    break
        elapsed = time.monotonic() - started
        # At once a quarter of the allowance; never more than it a second.
        assert per_second // 4 <= len(answers) <= per_second * max(1.0, elapsed), (len(answers), elapsed)
        assert all(len(answer) == 19 for answer in answers)
    finally:
        for sock in sockets:
            sock.close()
    assert server.stop() == 0
