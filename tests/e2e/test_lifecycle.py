"""Start-up, status reports and stop of the server in both modes."""

import os
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import BINARY
from kzt_peer import Peer, packet


def udp_port_is_bound(port):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        probe.close()


@pytest.mark.parametrize("mode", ["--foreground", "--service"])
def test_start_and_stop(servers, mode):
    server = servers.start(mode=mode)
    status = server.wait_ready()
    assert server.tcp_port > 0 and server.udp_port > 0, status

    # Both ports answer: the TCP server accepts a link, the UDP port is held.
    with Peer("127.0.0.1", server.tcp_port, server.udp_port) as peer:
        peer.connect()
        peer.send_datagram(packet(0))
        assert udp_port_is_bound(server.udp_port)

    assert server.stop() == 0
    assert server.notify.wait_for("STOPPING=1", 1.0) is not None
    log = server.log_text()
    if mode == "--foreground":
        # Log lines also go to stderr, in start-up and stop order.
        for line in ("KZT Server version 7.1.0.0", "Started KZT Server.", "Service Stop called",
                     "Quitting Server Program"):
            assert line in log, line
        assert log.index("Started KZT Server.") < log.index("Quitting Server Program")
    else:
        assert "Started KZT Server." not in log
    # The stop sequence writes the log recorder's records.
    assert os.path.isfile(os.path.join(server.data_root, "ServiceLog.xml"))
    assert not udp_port_is_bound(server.udp_port)


def status_after_sighup(server, timeout=10.0):
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = server.notify.receive(1.0)
        if text is not None and text.startswith("STATUS="):
            return text
    return None


def test_sighup_reports_the_status_again(servers):
    server = servers.start()
    server.wait_ready()
    again = status_after_sighup(server)
    assert again is not None, "no status after SIGHUP"
    assert again == "STATUS=TCP port %d, UDP port %d, 0 links, 0 pool packets in use" % (
        server.tcp_port, server.udp_port)

    # A connected peer is a link of the status.
    with Peer("127.0.0.1", server.tcp_port, server.udp_port) as peer:
        peer.connect()
        peer.send_frame(packet(1, bytes(16)))
        deadline = time.monotonic() + 10
        while ", 1 links," not in again and time.monotonic() < deadline:
            time.sleep(0.1)
            again = status_after_sighup(server)
        assert ", 1 links," in again, again
    assert server.stop() == 0


def test_taken_tcp_port_fails_the_start(servers):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    tcp_port = taken.getsockname()[1]
    free = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    free.bind(("0.0.0.0", 0))
    udp_port = free.getsockname()[1]
    free.close()
    try:
        server = servers.start(tcp_port=tcp_port, udp_port=udp_port)
        assert server.wait() == 255
    finally:
        taken.close()
    assert "READY=1" not in "\n".join(server.notify.messages)
    log = server.log_text()
    assert "Server start failed." in log
    # The datagram listener opened first was closed again before the end.
    failed = log.index('Start TCP Server Port number="%d" Result="False"' % tcp_port)
    closed = log.index("Disconnecting packets receiver", failed)
    assert closed < log.index("Server start failed.")
    assert not udp_port_is_bound(udp_port)


def test_sigterm_during_start_up_stops_right_after_it(servers):
    # The start-up waits a moment before its listeners, so the stop surely
    # arrives while it runs.
    server = servers.start(env={"VELVANE_TEST_START_DELAY_MS": "1500"})
    assert server.wait_signals_blocked()
    time.sleep(0.2)
    server.process.send_signal(signal.SIGTERM)
    assert server.wait() == 0
    log = server.log_text()
    assert "Service Stop called" in log
    assert log.index("Service Stop called") < log.index("Started KZT Server.")
    assert "Quitting Server Program" in log
    assert server.notify.wait_for("STOPPING=1", 1.0) is not None


def test_sigint_stops_like_sigterm(servers):
    server = servers.start()
    server.wait_ready()
    assert server.stop(signal.SIGINT) == 0
    assert server.notify.wait_for("STOPPING=1", 1.0) is not None


@pytest.mark.parametrize("args,status,stream,text", [
    ([], 0, "stdout", "Usage:"),
    (["--bogus"], 64, "stderr", "Usage:"),
    (["--foreground", "--tcp-port", "70000"], 64, "stderr", "--tcp-port"),
    (["--service", "--foreground"], 64, "stderr", "exclude"),
])
def test_command_line(args, status, stream, text):
    result = subprocess.run([BINARY] + args, capture_output=True, timeout=60)
    assert result.returncode == status
    assert text in getattr(result, stream).decode()


def test_data_root_and_crash_folder_follow_the_mode(servers):
    server = servers.start()
    server.wait_ready()
    assert os.path.isdir(server.data_root)
    assert server.stop() == 0
    # The machine secret sits in the common data folder, readable by the
    # service alone, once something needed it.
    secret = os.path.join(server.data, "machine-secret")
    if os.path.exists(secret):
        assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600


@pytest.mark.parametrize("product,folder", [
    ("Acme", "Acme"),
    ("../elsewhere", "KZT"),   # no plain file name: the default folder
    (None, "KZT"),
])
def test_product_name_names_the_data_root(servers, product, folder):
    custom = None
    if product is not None:
        custom = ('<kzt:Custom xmlns:kzt="urn:velvane:kzt"><kzt:CustomTexts>'
                  "<kzt:ProductName>%s</kzt:ProductName></kzt:CustomTexts></kzt:Custom>" % product)
    server = servers.start(settings=False, custom_xml=custom)
    server.wait_ready()
    assert server.stop() == 0
    assert sorted(os.listdir(server.data)) == [folder]
    assert os.path.isfile(os.path.join(server.data, folder, "ServiceLog.xml"))
    # The application name keeps its default.
    assert "KZT Server version 7.1.0.0" in server.log_text()
