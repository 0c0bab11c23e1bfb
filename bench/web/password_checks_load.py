#!/usr/bin/python3
"""Device command round trips while administrator logins are checked.

Run by hand after a build: bench/web/password_checks_load.py [build/service/velvane].
Starts the server with an administrator password and 4 polling threads;
100 devices on links of their own each send a status every second, and a
viewer sends each of them a command every second (100 a second in all),
which the device answers at once along the viewer's chain. The figure is
the command's round trip viewer -> device -> viewer (p50, p99), first
alone (the reference), then, in the same run, while 1,000 concurrent logins
with the right password (`ab -c 1000 -n 1000`) are being checked, and the
ratio of the two p99s (target: within 1.2). The login answers' times and
the load average are printed with it. VELVANE_BENCH_SECONDS sets each
window (15 s), VELVANE_BENCH_CHECKS "kzt:MaxPasswordChecksInFlight" (4); the logins keep the password checks busy through the whole
window of the second run (1,000 hashes of a tenth of a second on four
threads), which the printed login end time shows."""

import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
E2E = os.path.join(SOURCE, "tests", "e2e")
BINARY = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "service", "velvane"))
os.environ["VELVANE_BINARY"] = BINARY
sys.path.insert(0, E2E)

from conftest import Server, access_tables, settings_document  # noqa: E402
from kzt_frames import FrameReader, frame  # noqa: E402
from kzt_peer import Device, status_record, xml_message  # noqa: E402
from kzt_viewer import Viewer, command_record, is_maintenance, is_monitor, monitor_record, parse_body  # noqa: E402
from kzt_web import admin_password_hash  # noqa: E402

SECONDS = float(os.environ.get("VELVANE_BENCH_SECONDS", "15"))
CHECKS = int(os.environ.get("VELVANE_BENCH_CHECKS", "4"))
DEVICES = 100
FIRST_DEVICE = 2001
LOGINS = 1000
ADMIN_PASSWORD = "bench-admin-password"
VIEWER_PASSWORD = "bench-viewer-password"
DEVICE_PASSWORD = "bench-device-password"


def settings():
    tables = access_tables(devices={FIRST_DEVICE + i: DEVICE_PASSWORD for i in range(DEVICES)},
                           users={"bench": VIEWER_PASSWORD},
                           user_devices=[("bench", FIRST_DEVICE + i, "Active") for i in range(DEVICES)])
    limits = ("<kzt:AdminPasswordHash>%s</kzt:AdminPasswordHash>"
              "<kzt:Limits><kzt:UnfinishedLinksPerAddress>5000</kzt:UnfinishedLinksPerAddress>"
              "<kzt:MaxPasswordChecksInFlight>%d</kzt:MaxPasswordChecksInFlight></kzt:Limits>"
              % (admin_password_hash(ADMIN_PASSWORD), CHECKS))
    return settings_document(input_threads=4, access=tables, limits=limits, log_level=2)


class Traffic:
    """The devices and the viewer on one event loop."""

    def __init__(self, port):
        self.selector = selectors.DefaultSelector()
        self.devices = []
        for i in range(DEVICES):
            device = Device("127.0.0.1", port, FIRST_DEVICE + i, DEVICE_PASSWORD)
            device.send_config()
            device.send_message(status_record(device.device_id, name="bench %d" % i))
            device.sock.setblocking(False)
            self.devices.append(device)
            self.selector.register(device.sock, selectors.EVENT_READ, (device, FrameReader()))
        self.viewer = Viewer(port)
        self.viewer.login("bench", VIEWER_PASSWORD)
        if not self.viewer.wait_for(is_monitor("Set Monitor ID"), 30.0):
            raise RuntimeError("the viewer was not logged in")
        self.viewer.ready()
        if not self.viewer.wait_for(is_maintenance("Media Recording Status"), 30.0):
            raise RuntimeError("the viewer never got ready")
        self.viewer.sock.setblocking(False)
        self.selector.register(self.viewer.sock, selectors.EVENT_READ, (None, FrameReader()))
        self.sent = {}
        self.sequence = 0
        self.round_trips = []
        self.lost = 0

    def _send_command(self, device):
        self.sequence += 1
        self.sent[self.sequence] = time.monotonic()
        data = self.viewer_frame(command_record(device.device_id, "Set Port Value", chain="1", Index=1,
                                                Value=self.sequence))
        self.viewer.sock.setblocking(True)
        self.viewer.sock.sendall(data)
        self.viewer.sock.setblocking(False)

    def viewer_frame(self, record):
        return frame(xml_message(record).encode("utf-8"))

    def _read(self, key, now):
        device, reader = key.data
        try:
            data = key.fileobj.recv(1 << 20)
        except BlockingIOError:
            return
        if not data:
            raise RuntimeError("the server closed a link")
        for body in reader.feed(data):
            for record in parse_body(body):
                if device is not None and record.tag == "CaptureDeviceCommand":
                    answer = monitor_record("Monitor Text Message", chain=record.attributes.get("MonitorsChain"),
                                            DeviceID=device.device_id, text=record.children.get("Value", ""))
                    device.sock.setblocking(True)
                    device.send_message(answer)
                    device.sock.setblocking(False)
                elif device is None and record.tag == "MonitorCommand" and record.type == "Monitor Text Message":
                    sent = self.sent.pop(int(record.attributes.get("Text", "0") or 0), None)
                    if sent is not None and self.measuring:
                        self.round_trips.append(now - sent)

    def run(self, seconds, measuring=True):
        """Status and commands at their pace for the time; gives the round
        trips of the commands answered within it."""
        self.measuring = measuring
        self.round_trips = []
        start = time.monotonic()
        end = start + seconds
        # Device i sends its status and gets its command at i/100 of each second.
        tick = 1.0 / DEVICES
        next_at = start
        index = 0
        while True:
            now = time.monotonic()
            if now >= end:
                break
            while next_at <= now:
                device = self.devices[index]
                device.sock.setblocking(True)
                device.send_message(status_record(device.device_id, name="bench %d" % index))
                device.sock.setblocking(False)
                self._send_command(device)
                index = (index + 1) % DEVICES
                next_at += tick
            for key, _ in self.selector.select(max(0.0, min(next_at, end) - time.monotonic())):
                self._read(key, time.monotonic())
        # The answers still on their way come in, uncounted past a second.
        drain = time.monotonic() + 1.0
        while time.monotonic() < drain and self.sent:
            for key, _ in self.selector.select(0.05):
                self._read(key, time.monotonic())
        lost = len([s for s in self.sent.values() if s >= start])
        self.sent.clear()
        return sorted(self.round_trips), lost


def percentile(values, fraction):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(fraction * len(values)))]


def main():
    if not shutil.which("ab"):
        sys.exit("ab is missing: scripts/install-deps.sh installs it")
    root = tempfile.mkdtemp(prefix="velvane-password-bench-")
    server = None
    logins = None
    try:
        server = Server(root, settings=settings())
        server.wait_ready()
        port = server.tcp_port
        traffic = Traffic(port)
        # Warm up: every device answers.
        traffic.run(3.0, measuring=False)

        reference, reference_lost = traffic.run(SECONDS)

        body = os.path.join(root, "login.txt")
        with open(body, "w") as f:
            f.write("password=%s&redirect=main_menu" % ADMIN_PASSWORD)
        started = time.monotonic()
        logins = subprocess.Popen(["ab", "-q", "-r", "-s", "300", "-c", str(LOGINS), "-n", str(LOGINS), "-p", body,
                                   "-T", "application/x-www-form-urlencoded",
                                   "http://127.0.0.1:%d/admin/login" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # The posts are in and their checks under way.
        time.sleep(1.0)
        ours, ours_lost = traffic.run(SECONDS)
        window_end = time.monotonic() - started
        load = open("/proc/loadavg").read().split()[:3]
        out, _ = logins.communicate(timeout=600)
        logins_end = time.monotonic() - started
        logins = None

        print("device command round trip over %.0f s windows, %d devices, one command and one status each a second"
              % (SECONDS, DEVICES))
        print("  reference (no logins):        p50 %7.2f ms  p99 %7.2f ms  (%d answered, %d lost)"
              % (percentile(reference, 0.5) * 1e3, percentile(reference, 0.99) * 1e3, len(reference),
                 reference_lost))
        print("  during %d concurrent logins: p50 %7.2f ms  p99 %7.2f ms  (%d answered, %d lost)"
              % (LOGINS, percentile(ours, 0.5) * 1e3, percentile(ours, 0.99) * 1e3, len(ours), ours_lost))
        print("  p99 ratio (ours / reference): %.2f (target: at most 1.2)"
              % (percentile(ours, 0.99) / percentile(reference, 0.99)))
        complete = re.search(r"Complete requests:\s+(\d+)", out)
        failed = re.search(r"Failed requests:\s+(\d+\s*(\([^)]*\))?)", out)
        non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
        table = re.search(r"Total:\s+(\d+)\s+(\d+)\s+[\d.]+\s+(\d+)\s+(\d+)", out)
        print("  logins: %s complete, %s failed, %s not 200; answer ms min %s mean %s median %s max %s; "
              "the measured window ended %.1f s after they started, the last login at %.1f s"
              % (complete.group(1) if complete else "?", " ".join(failed.group(1).split()) if failed else "?",
                 non2xx.group(1) if non2xx else "0", *(table.groups() if table else ("?",) * 4), window_end,
                 logins_end))
        print("  load average during the logins: %s" % " ".join(load))
    finally:
        if logins is not None and logins.poll() is None:
            logins.kill()
            logins.wait()
        if server is not None:
            server.stop()
            server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
