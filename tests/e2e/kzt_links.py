"""What the links tests share: settings with kzt:Limits, the counts of the
STATUS line (asked for with SIGHUP), waiting for log lines, and sending
byte by byte."""

import re
import signal
import time

from conftest import settings_document
from kzt_frames import maintenance, message
from kzt_peer import wait_until

STATUS_COUNTS = re.compile(r"(\d+) links, (\d+) pool packets in use")
ALIVE = message(maintenance("Alive")).encode()


def settings_with_limits(pool_size=512, **limits):
    """A settings document with kzt:Limits children, e.g.
    DisconnectionSeconds=6. The flood tests count the sessions begun from
    their records, so every one is logged unless a test sets its own
    UnconfirmedSessionLogsPerSecond."""
    limits.setdefault("UnconfirmedSessionLogsPerSecond", 100000)
    children = "".join("<kzt:%s>%d</kzt:%s>" % (name, value, name) for name, value in limits.items())
    return settings_document(input_threads=2, pool_size=pool_size, limits="<kzt:Limits>%s</kzt:Limits>" % children)


def status(server, timeout=5.0):
    """(links, pool packets in use) from a STATUS line asked for with SIGHUP."""
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = server.notify.receive(0.5)
        if text is None:
            continue
        match = STATUS_COUNTS.search(text)
        if match:
            return int(match.group(1)), int(match.group(2))
    raise AssertionError("no STATUS line after SIGHUP")


def wait_status(server, links, pool=0, timeout=15.0):
    deadline = time.monotonic() + timeout
    seen = status(server)
    while seen != (links, pool) and time.monotonic() < deadline:
        time.sleep(0.1)
        seen = status(server)
    assert seen == (links, pool), "STATUS shows %d links, %d pool packets in use" % seen


def wait_log(server, text, timeout=10.0):
    """True once the server's log holds text, False after the timeout."""
    return bool(wait_until(lambda: text in server.log_text(), timeout))


def start(servers, **options):
    server = servers.start(**options)
    server.wait_ready()
    wait_status(server, 0)
    return server


def send_bytewise(sock, data):
    for i in range(len(data)):
        sock.send(data[i:i + 1])
        time.sleep(0.0005)


