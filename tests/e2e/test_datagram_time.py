"""The server's SNTP client against a python3 time server on 127.0.0.1: the
"Earth time" record carries the responder's time; answers from another port,
with a wrong originate timestamp, in client mode or with the transmit time
before the receive time change nothing."""

import socket
import struct
import threading

from conftest import settings_document
from kzt_peer import wait_until

# 2023-11-16 02:42:09 UTC as NTP seconds.
RECEIVE = 3909091328
GLOBAL_TIME_TEXT = "2023/11/16 02:42:09"


class Responder:
    """Answers each query with forged answers first, then (when honest) the
    real one."""

    def __init__(self, honest):
        self.honest = honest
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.queries = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def answer(origin, first=0x24, stratum=2, receive=RECEIVE << 32, transmit=(RECEIVE + 1) << 32):
        return bytes([first, stratum, 6, 0xEC]) + bytes(20) + origin + struct.pack(">QQ", receive, transmit)

    def run(self):
        while not self.stop:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            if len(query) != 48 or query[0] & 7 != 3:
                continue
            self.queries += 1
            origin = query[40:48]
            self.other.sendto(self.answer(origin), peer)
            self.sock.sendto(self.answer(bytes(8)), peer)
            self.sock.sendto(self.answer(origin, first=0x23), peer)
            self.sock.sendto(self.answer(origin, transmit=(RECEIVE - 1) << 32), peer)
            self.sock.sendto(self.answer(origin, stratum=0), peer)
            if self.honest:
                self.sock.sendto(self.answer(origin), peer)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()
        self.other.close()


def start(servers, responder):
    server = servers.start(settings=settings_document(sntp_server="127.0.0.1:%d" % responder.port, log_level=0))
    server.wait_ready()
    return server


def test_the_earth_time_record_carries_the_responders_time(servers):
    responder = Responder(honest=True)
    try:
        server = start(servers, responder)
        assert wait_until(lambda: "Earth time" in server.log_text(), 15.0), server.log_text()[-3000:]
        assert GLOBAL_TIME_TEXT in server.log_text()
        assert server.log_text().count("Earth time") == 1
        assert responder.queries >= 1
    finally:
        responder.close()


def test_forged_answers_change_nothing(servers):
    responder = Responder(honest=False)
    try:
        server = start(servers, responder)
        assert wait_until(lambda: responder.queries >= 1, 15.0), server.log_text()[-3000:]
        # Every forged answer has arrived by now.
        wait_until(lambda: False, 1.0)
        assert "Earth time" not in server.log_text()
    finally:
        responder.close()


def test_an_empty_setting_asks_nobody(servers):
    responder = Responder(honest=True)
    try:
        server = servers.start(settings=settings_document(sntp_server="", log_level=0))
        server.wait_ready()
        wait_until(lambda: False, 1.5)
        assert responder.queries == 0
        assert "Earth time" not in server.log_text()
    finally:
        responder.close()
