"""Fixtures that start the velvane program the way its service manager does.

Each server gets a data folder of its own, a configuration folder, a
generated settings file and a notification socket of its own; the fixture
reads the bound ports from the STATUS= line that comes with READY=1, stops
the server with SIGTERM, and shows its output when a test fails.
"""

import os
import re
import secrets
import signal
import socket
import subprocess
import time

import pytest
from xml.sax.saxutils import escape

# Quotes in attribute values.
XML_ATTRIBUTE = {'"': "&quot;"}

BINARY = os.environ.get("VELVANE_BINARY", "")
SOURCE_DIR = os.environ.get("VELVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# Long enough for the address sanitizer build on a busy machine.
START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0

STATUS_PORTS = re.compile(r"TCP port (\d+), UDP port (\d+)")


class NotifySocket:
    """The service manager's end of $NOTIFY_SOCKET."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []

    def receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        text = data.decode("utf-8", "replace")
        self.messages.append(text)
        return text

    def wait_for(self, key, timeout, process=None):
        """Waits for a datagram holding the line key (e.g. "READY=1")."""
        deadline = time.monotonic() + timeout
        for text in self.messages:
            if key in text.split("\n"):
                return text
        while time.monotonic() < deadline:
            text = self.receive(min(0.2, max(0.01, deadline - time.monotonic())))
            if text is not None and key in text.split("\n"):
                return text
            if text is None and process is not None and process.poll() is not None:
                # Whatever it sent before it ended is still queued.
                while True:
                    text = self.receive(0.01)
                    if text is None:
                        return None
                    if key in text.split("\n"):
                        return text
        return None

    def close(self):
        self.sock.close()


def access_tables(devices=None, users=None, user_devices=None, allow_unlisted_devices=False,
                  allow_unlisted_users=False, default_level=None):
    """A "kzt:AccessPermissionTables" element.

    devices: {device id: password} (a value ("hash", digest) gives a
    kzt:PasswordHash instead); users: {name: password} or
    {name: ("hash", digest)}; user_devices: [(user, device id, level name)];
    default_level: the level name of kzt:DefaultDeviceAccessLevel. Unlisted
    users and devices are refused unless the flags open them."""

    def secret(value):
        if isinstance(value, tuple):
            return ' kzt:PasswordHash="%s"' % escape(value[1], XML_ATTRIBUTE)
        return ' kzt:Password="%s"' % escape(value, XML_ATTRIBUTE)

    parts = ["<kzt:AccessPermissionTables>"]
    if default_level is not None:
        parts.append("<kzt:DefaultDeviceAccessLevel>%s</kzt:DefaultDeviceAccessLevel>" % escape(default_level))
    parts.append("<kzt:AllowUnlistedDevices>%s</kzt:AllowUnlistedDevices>" % ("True" if allow_unlisted_devices else "False"))
    parts.append("<kzt:AllowUnlistedUsers>%s</kzt:AllowUnlistedUsers>" % ("True" if allow_unlisted_users else "False"))
    parts.append("<kzt:UserPasswordTable>")
    for name, value in (users or {}).items():
        parts.append('<kzt:UserPasswordEntry kzt:UserName="%s"%s/>' % (escape(name, XML_ATTRIBUTE), secret(value)))
    parts.append("</kzt:UserPasswordTable><kzt:DevicePasswordTable>")
    for device_id, value in (devices or {}).items():
        parts.append('<kzt:DevicePasswordEntry kzt:DeviceID="%d"%s/>' % (device_id, secret(value)))
    parts.append("</kzt:DevicePasswordTable><kzt:UserDeviceAccessPermissionsTable>")
    for user, device_id, level in user_devices or ():
        parts.append('<kzt:AccessPermissionEntry kzt:DeviceAccessLevel="%s"><kzt:UserName>%s</kzt:UserName>'
                     "<kzt:DeviceID>%d</kzt:DeviceID></kzt:AccessPermissionEntry>"
                     % (escape(level, XML_ATTRIBUTE), escape(user), device_id))
    parts.append("</kzt:UserDeviceAccessPermissionsTable></kzt:AccessPermissionTables>")
    return "".join(parts)


LOG_SEVERITY_NAMES = {0: "Undefined", 1: "Status", 2: "Warning", 3: "Error"}


def settings_document(input_threads=1, pool_size=10000, limits=None, access=None, log_level=None, recorder=None,
                      extra=None, sntp_server=""):
    """A settings document for a test server; limits is XML text put inside
    "kzt:ServerAdminSettings" (e.g. a "kzt:Limits" element), access a
    "kzt:AccessPermissionTables" element (see access_tables), log_level the
    lowest level logged (0 logs everything), recorder XML children of
    "kzt:MediaRecorderConfig" and extra more top-level XML. Nothing in it is
    a shipped credential: whatever secret a test needs is made at random.

    sntp_server is "kzt:SNTPServer": empty (ask no time server) unless a
    test names one, since the server's own default is a public name."""
    limits = "<kzt:SNTPServer>%s</kzt:SNTPServer>%s" % (escape(sntp_server), limits or "")
    logging = ""
    if log_level is not None:
        logging = ("<kzt:LoggingParameters><kzt:LogSeverity>%s</kzt:LogSeverity></kzt:LoggingParameters>"
                   % LOG_SEVERITY_NAMES[log_level])
    recording = "<kzt:MediaRecorderConfig>%s</kzt:MediaRecorderConfig>" % recorder if recorder else ""
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<kzt:ServerParameters xmlns:kzt="urn:velvane:kzt">'
        "<kzt:ServerAdminSettings>"
        "<kzt:PacketsPool kzt:Size=\"%d\"/>"
        "<kzt:Threads><kzt:Input>%d</kzt:Input></kzt:Threads>"
        "%s"
        "</kzt:ServerAdminSettings>"
        "%s%s%s%s"
        "</kzt:ServerParameters>\n" % (pool_size, input_threads, limits or "", recording, logging, access or "",
                                       extra or "")
    )


class Server:
    """One velvane process with its folders and notification socket."""

    def __init__(self, folder, mode="--foreground", tcp_port=0, udp_port=0, settings=True, extra_args=(),
                 env=None, custom_xml=None, data=None):
        self.folder = folder
        # A data folder of an earlier server may be given, to start on what
        # that one left.
        self.data = data or os.path.join(folder, "data")
        self.config = os.path.join(folder, "config")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.config, exist_ok=True)
        if custom_xml is not None:
            with open(os.path.join(self.config, "Custom.xml"), "w") as f:
                f.write(custom_xml)
        self.notify = NotifySocket(os.path.join(folder, "notify"))
        self.stdout_path = os.path.join(folder, "stdout.txt")
        self.stderr_path = os.path.join(folder, "stderr.txt")
        args = [BINARY, mode, "--data", self.data, "--config-dir", self.config,
                "--tcp-port", str(tcp_port), "--udp-port", str(udp_port)]
        if settings:
            self.settings_path = os.path.join(folder, "seed-settings.xml")
            text = settings if isinstance(settings, str) else settings_document()
            # "{data}" in a settings text stands for this server's data folder.
            with open(self.settings_path, "w") as f:
                f.write(text.replace("{data}", self.data))
            args += ["--settings", self.settings_path]
        args += list(extra_args)
        self.args = args
        environment = dict(os.environ)
        environment["NOTIFY_SOCKET"] = self.notify.path
        environment.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        if env:
            environment.update(env)
        self.stdout = open(self.stdout_path, "wb")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(args, stdout=self.stdout, stderr=self.stderr, env=environment,
                                        stdin=subprocess.DEVNULL)
        self.tcp_port = None
        self.udp_port = None
        self.returncode = None

    @property
    def data_root(self):
        return os.path.join(self.data, "KZT")

    def wait_ready(self, timeout=START_TIMEOUT):
        text = self.notify.wait_for("READY=1", timeout, self.process)
        assert text is not None, "no READY=1 from the server"
        match = STATUS_PORTS.search(text)
        assert match, "no ports in the status: %r" % text
        self.tcp_port = int(match.group(1))
        self.udp_port = int(match.group(2))
        return text

    def wait_signals_blocked(self, timeout=10.0):
        """Waits until the process has blocked its stop signals: it does so
        before it starts its first thread. (While it waits for them the
        kernel shows them unblocked, so the thread count is the sign.)"""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/status" % self.process.pid) as f:
                    for line in f:
                        if line.startswith("Threads:") and int(line.split()[1]) >= 2:
                            return True
            except FileNotFoundError:
                return False
            time.sleep(0.002)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=STOP_TIMEOUT):
        self.returncode = self.process.wait(timeout=timeout)
        return self.returncode

    def log_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def output_text(self):
        self.stdout.flush()
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stdout.close()
        self.stderr.close()
        self.notify.close()

    def report(self):
        parts = ["---- %s" % " ".join(self.args), "---- exit status: %r" % self.process.poll(),
                 "---- notifications: %r" % self.notify.messages, "---- stderr:", self.log_text(),
                 "---- stdout:", self.output_text()]
        return "\n".join(parts)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def servers(request, tmp_path):
    """Starts servers: servers.start(**options) -> Server. Left-over ones
    are killed at the end; the output of all is shown when the test failed."""
    if not BINARY or not os.access(BINARY, os.X_OK):
        pytest.fail("VELVANE_BINARY does not name the built program")
    started = []

    class Starter:
        def start(self, **options):
            folder = tmp_path / ("server%d" % len(started))
            folder.mkdir()
            server = Server(str(folder), **options)
            started.append(server)
            return server

    yield Starter()
    failed = any(getattr(request.node, "report_" + when, None) is not None and
                 getattr(request.node, "report_" + when).failed for when in ("setup", "call"))
    for server in started:
        if failed:
            print(server.report())
        server.close()


@pytest.fixture
def random_password():
    return secrets.token_urlsafe(18)


DEVICE_ID = 1001
# The recordings root (where the dated history files go) inside the data folder.
RECORDINGS_FOLDER = "<kzt:RootDirectory>{data}</kzt:RootDirectory>"


@pytest.fixture
def device_server(servers, random_password):
    """A running server whose settings list device 1001 with a random
    password, refuse unlisted devices and users, and log everything
    (level 0). Gives (server, password)."""
    settings = settings_document(input_threads=2, access=access_tables(devices={DEVICE_ID: random_password}),
                                 log_level=0, recorder=RECORDINGS_FOLDER)
    server = servers.start(settings=settings)
    server.wait_ready()
    return server, random_password
