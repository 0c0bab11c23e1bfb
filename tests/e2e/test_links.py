"""Links on the messaging TCP port through the real server: binary and XML
links are counted in the STATUS line, silent links get keep-alives and are
dropped at the disconnection time, frames survive any chunking and noise,
and faulty peers end or are refused only their own link."""

import resource
import subprocess
import time

import pytest

from kzt_frames import closed_by_server, compressed, connect, encode_packet, frame, frame_header, reset
from kzt_links import ALIVE, send_bytewise, settings_with_limits, start, wait_log, wait_status

def test_binary_and_xml_links_are_counted(servers):
    server = start(servers, settings=settings_with_limits())
    binary = connect(server.tcp_port)
    # A ping packet, a plain and a compressed message, each in its frame.
    binary.sendall(frame(encode_packet(25, 1)) + frame(ALIVE) + frame(compressed(ALIVE)))
    xml = connect(server.tcp_port)
    xml.sendall(ALIVE + ALIVE)
    wait_status(server, 2)
    binary.close()
    wait_status(server, 1)
    xml.close()
    wait_status(server, 0)
    assert server.stop() == 0


def listen_backlog(port):
    """The queue length the system holds for the TCP server on the port (the
    Send-Q column of a listening socket)."""
    lines = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True,
                           check=True).stdout.split()
    return int(lines[2])


def test_listen_backlog_is_the_setting(servers):
    # A fleet reconnecting at once waits in the queue; its connection
    # requests are not dropped at a short one.
    with open("/proc/sys/net/core/somaxconn") as somaxconn:
        system_cap = int(somaxconn.read())
    server = start(servers, settings=settings_with_limits())
    assert listen_backlog(server.tcp_port) == min(4096, system_cap)
    assert server.stop() == 0
    server = start(servers, settings=settings_with_limits(ListenBacklog=321))
    assert listen_backlog(server.tcp_port) == min(321, system_cap)
    assert server.stop() == 0


def test_unfinished_links_from_one_address_are_held_at_the_limit(servers):
    server = start(servers, settings=settings_with_limits())
    links = []
    for _ in range(100):
        links.append(connect(server.tcp_port))
    # 64 wait for their first frame; the others are closed at accept.
    refused = [sock for sock in links if closed_by_server(sock, 0.05)]
    time.sleep(0.5)
    refused += [sock for sock in links if sock not in refused and closed_by_server(sock, 0.01)]
    assert len(refused) == 36
    wait_status(server, 64)
    # Another address is not affected.
    other = connect(server.tcp_port, source="127.0.0.2")
    other.sendall(frame(ALIVE))
    wait_status(server, 65)
    # A link that completes a frame (here byte by byte) is established: the
    # address may open one more.
    kept = [sock for sock in links if sock not in refused]
    send_bytewise(kept[0], frame(ALIVE))
    deadline = time.monotonic() + 5.0
    extra = None
    while time.monotonic() < deadline:
        extra = connect(server.tcp_port)
        if not closed_by_server(extra, 0.2):
            break
        extra.close()
        extra = None
    assert extra is not None, "no link was admitted after one completed a frame"
    wait_status(server, 66)
    for sock in links + [other, extra]:
        sock.close()
    wait_status(server, 0)
    assert server.stop() == 0


def test_faulty_peers_end_only_their_own_links(servers):
    server = start(servers, settings=settings_with_limits())
    bystander = connect(server.tcp_port)
    bystander.sendall(frame(ALIVE))
    wait_status(server, 1)

    # The peer vanishes in the middle of a body.
    vanishing = connect(server.tcp_port)
    vanishing.sendall(frame_header(1000) + b"<kzt:Message" + b" " * 50)
    time.sleep(0.2)
    reset(vanishing)
    # A length of 4 GiB - 1.
    huge = connect(server.tcp_port)
    huge.sendall(frame_header(0xFFFFFFFF) + b"<" * 100)
    assert closed_by_server(huge, 5.0)
    huge.close()
    # A zlib bomb: 64 MiB of blanks inflate beyond the 16 MiB limit.
    bomb = connect(server.tcp_port)
    bomb.sendall(frame(compressed(b"<kzt:Message>" + b" " * (64 * 1024 * 1024))))
    bomb.close()

    assert wait_log(server, "Binary message too big!")
    assert wait_log(server, "Message decompression failure")
    # Only the bystander is left, and every pool packet came back.
    bystander.sendall(frame(ALIVE))
    wait_status(server, 1)
    assert not closed_by_server(bystander, 0.2)
    bystander.close()
    wait_status(server, 0)
    assert server.stop() == 0


def test_a_thousand_binary_links(servers):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.fail("the open files limit %d is below %d" % (hard, wanted))
        # The server started below inherits the raised limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    server = start(servers, settings=settings_with_limits(pool_size=2048))
    links = []
    try:
        # 20 source addresses with 50 links each stay under the limit of
        # unfinished links per address.
        for address in range(20):
            batch = [connect(server.tcp_port, source="127.0.0.%d" % (address + 2)) for _ in range(50)]
            for index, sock in enumerate(batch):
                kind = index % 3
                if kind == 0:
                    sock.sendall(frame(encode_packet(25, 1)))
                elif kind == 1:
                    sock.sendall(frame(ALIVE))
                else:
                    sock.sendall(frame(compressed(ALIVE)))
            links += batch
        wait_status(server, 1000, timeout=30.0)
        # Every link is still served.
        for sock in links:
            sock.sendall(frame(encode_packet(25, 2)))
        wait_status(server, 1000)
    finally:
        for sock in links:
            sock.close()
    wait_status(server, 0, timeout=30.0)
    assert server.stop() == 0
