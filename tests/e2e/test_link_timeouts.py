"""Time-outs of links on the messaging TCP port through the real server,
with the disconnection time shortened in the settings (kzt:Limits): silent
links get keep-alives and are dropped, noise completes nothing, and a peer
that trickles a byte a second is dropped like a silent one (unless the
trickle floor kzt:MinTrickleBytes is set below it) while a link that sends
whole frames stays; a frozen peer is dropped the same way."""

import os
import signal
import subprocess
import sys
import time

import pytest

from kzt_frames import (body_text, closed_by_server, compressed, connect, encode_packet, frame, frame_header,
                        read_frames_until_closed)
from kzt_links import ALIVE, send_bytewise, settings_with_limits, start, status, wait_status


def test_a_silent_binary_link_gets_keepalives_and_is_dropped_at_the_disconnection_time(servers):
    server = start(servers, settings=settings_with_limits(DisconnectionSeconds=6))
    link = connect(server.tcp_port)
    link.sendall(frame(ALIVE))
    began = time.monotonic()
    received = read_frames_until_closed(link, 20.0)
    link.close()
    assert received and received[-1][1] is None, "the server did not drop the silent link"
    closed_after = received[-1][0] - began
    texts = [(moment - began, body_text(body)) for moment, body in received[:-1]]
    alive = [moment for moment, text in texts if text and 'kzt:Type="Alive"' in text]
    test = [moment for moment, text in texts if text and 'kzt:Type="Test Message"' in text]
    # Keep-alives after 35 % of the time without sending, the ones that ask
    # for an answer once half of it passed without input; dropped at 6 s.
    assert alive and test, texts
    assert min(alive) < min(test) < closed_after
    assert 5.0 <= closed_after <= 9.0, closed_after
    log = server.log_text()
    assert "Near disconnection state (TCP)" in log
    assert log.index("Near disconnection state (TCP)") < log.index("TCP Connection Receive Timeout")
    wait_status(server, 0)
    assert server.stop() == 0


def test_frames_split_into_single_bytes_with_noise_before_markers_keep_a_link(servers):
    server = start(servers, settings=settings_with_limits(DisconnectionSeconds=4))
    good = connect(server.tcp_port)
    noisy = connect(server.tcp_port)
    send_bytewise(good, frame(encode_packet(25, 1)))
    noisy.sendall(frame(ALIVE))
    wait_status(server, 2)
    # For twice the disconnection time: the good link sends noise and then a
    # frame, byte by byte; the noisy one noise only, which completes nothing.
    end = time.monotonic() + 8.0
    serial = 2
    while time.monotonic() < end:
        send_bytewise(good, b"noise\x00\x01\x2a" + frame(compressed(ALIVE)) + b"zz" + frame(encode_packet(25, serial)))
        serial += 1
        try:
            noisy.send(b"noise")
        except OSError:
            pass
        time.sleep(0.7)
    assert closed_by_server(noisy, 3.0)
    noisy.close()
    assert not closed_by_server(good, 0.5)
    wait_status(server, 1)
    good.close()
    wait_status(server, 0)
    assert server.stop() == 0



@pytest.mark.parametrize("limits, dropped", [
    # The default floor (1 KiB per disconnection time): a byte a second is silence.
    ({"DisconnectionSeconds": 6}, True),
    # A floor of 4 bytes per disconnection time lets the same trickle live.
    ({"DisconnectionSeconds": 6, "MinTrickleBytes": 4}, False),
])
def test_a_trickle_of_one_byte_a_second_against_the_trickle_floor(servers, limits, dropped):
    server = start(servers, settings=settings_with_limits(**limits))
    bystander = connect(server.tcp_port)
    bystander.sendall(frame(ALIVE))
    trickle = connect(server.tcp_port)
    trickle_data = frame_header(100000) + b"x" * 100
    began = time.monotonic()
    trickle_closed = None
    for i in range(len(trickle_data)):
        try:
            trickle.send(trickle_data[i:i + 1])
        except OSError:
            trickle_closed = time.monotonic() - began
            break
        bystander.sendall(frame(ALIVE))
        if closed_by_server(trickle, 1.0):
            trickle_closed = time.monotonic() - began
            break
        if time.monotonic() - began > 15.0:
            break
    trickle.close()
    if dropped:
        assert trickle_closed is not None and trickle_closed <= 10.0, trickle_closed
    else:
        assert trickle_closed is None, trickle_closed
    # The bystander sent a frame every second: it stays.
    assert not closed_by_server(bystander, 0.2)
    wait_status(server, 1)
    bystander.close()
    wait_status(server, 0)
    assert server.stop() == 0


HALF_OPEN_PEER = """
import socket, sys, time
sys.path.insert(0, %r)
from kzt_frames import connect, frame
from kzt_links import ALIVE
link = connect(%d)
link.sendall(frame(ALIVE))
print("sent", flush=True)
time.sleep(60)
"""


def test_a_frozen_peer_is_dropped_and_leaves_the_others(servers):
    server = start(servers, settings=settings_with_limits(DisconnectionSeconds=6))
    bystander = connect(server.tcp_port)
    bystander.sendall(frame(ALIVE))
    here = os.path.dirname(os.path.abspath(__file__))
    peer = subprocess.Popen([sys.executable, "-c", HALF_OPEN_PEER % (here, server.tcp_port)],
                            stdout=subprocess.PIPE, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    try:
        assert peer.stdout.readline().strip() == b"sent"
        wait_status(server, 2)
        # Frozen: the peer's kernel still acknowledges, the peer never answers.
        peer.send_signal(signal.SIGSTOP)
        began = time.monotonic()
        while time.monotonic() - began < 12.0:
            bystander.sendall(frame(ALIVE))
            time.sleep(1.0)
            if status(server)[0] == 1:
                break
        assert time.monotonic() - began <= 10.0
        wait_status(server, 1)
    finally:
        peer.send_signal(signal.SIGCONT)
        peer.kill()
        peer.wait()
    assert not closed_by_server(bystander, 0.2)
    bystander.close()
    wait_status(server, 0)
    assert server.stop() == 0
