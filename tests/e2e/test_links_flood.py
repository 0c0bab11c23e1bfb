"""A connect flood from one address through the real server: 2,000 links
that never send a byte. The first 64 wait for their first unit; every other
one is closed at accept, the refusals are logged at most once a second, a
link from another address keeps working, and when the flood ends the links
and the pool packets in use are back where they started."""

import resource
import select
import socket
import time

from kzt_frames import connect, frame
from kzt_links import ALIVE, settings_with_limits, start, status, wait_status

FLOOD = 2000
LIMIT = 64


def ended_by_server(sock):
    """True when the socket reads as ended (end of stream or reset)."""
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def test_two_thousand_connects_from_one_address(servers):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, FLOOD + 256)), hard))
    server = start(servers, settings=settings_with_limits(UnfinishedLinksPerAddress=LIMIT))
    bystander = connect(server.tcp_port, source="127.0.0.2")
    bystander.sendall(frame(ALIVE))
    wait_status(server, 1)
    began = time.monotonic()
    flood = [connect(server.tcp_port, source="127.0.0.3") for _ in range(FLOOD)]
    flood_seconds = time.monotonic() - began

    # The refused ones read as ended; the admitted ones stay silent.
    poller = select.poll()
    by_fd = {sock.fileno(): sock for sock in flood}
    for fd in by_fd:
        poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
    ended = set()
    deadline = time.monotonic() + 60.0
    while len(ended) < FLOOD - LIMIT and time.monotonic() < deadline:
        for fd, _ in poller.poll(500):
            if fd not in ended and ended_by_server(by_fd[fd]):
                ended.add(fd)
                poller.unregister(fd)
    time.sleep(1.0)
    for fd, _ in poller.poll(0):
        if ended_by_server(by_fd[fd]):
            ended.add(fd)
    assert len(ended) == FLOOD - LIMIT
    wait_status(server, 1 + LIMIT)
    # Logged at most once a second, not once per refusal.
    refusals = server.log_text().count("Too many unfinished links from one address")
    assert 1 <= refusals <= int(time.monotonic() - began) + 2, refusals

    # The bystander from another address is still served.
    bystander.sendall(frame(ALIVE))
    time.sleep(0.2)
    assert not ended_by_server(bystander)

    for sock in flood:
        sock.close()
    wait_status(server, 1, timeout=30.0)
    bystander.close()
    wait_status(server, 0)
    assert status(server) == (0, 0)
    assert server.stop() == 0
    print("%d connects in %.1f s" % (FLOOD, flood_seconds))
