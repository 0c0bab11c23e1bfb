"""The systemd unit: it verifies, and the server runs under it."""

import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import BINARY, SOURCE_DIR

UNIT = os.path.join(SOURCE_DIR, "packaging", "velvane.service")


def unit_text():
    with open(UNIT) as f:
        return f.read()


@pytest.mark.parametrize("line", [
    "Type=notify", "NotifyAccess=main", "StateDirectory=velvane", "LogsDirectory=velvane",
    "ConfigurationDirectory=velvane", "Restart=on-abnormal", "RestartForceExitStatus=70", "RestartSec=3",
    "StartLimitIntervalSec=0", "LimitNOFILE=65536", "ExecStart=/usr/bin/velvane --service",
    "DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict",
])
def test_unit_has_the_settings(line):
    assert line in unit_text().split("\n")


def test_unit_verifies(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    # The unit names the installed program; verify it against the built one.
    unit = tmp_path / "velvane.service"
    unit.write_text(unit_text().replace("/usr/bin/velvane", BINARY))
    result = subprocess.run([analyze, "verify", "--man=no", str(unit)], capture_output=True, timeout=120,
                            env=dict(os.environ, SYSTEMD_LOG_LEVEL="warning"))
    output = (result.stdout + result.stderr).decode()
    # Only findings about this unit count: the host's own units may be odd.
    own = [line for line in output.splitlines() if "velvane.service" in line]
    assert result.returncode == 0 or not own, output
    assert not own, output


def user_manager_available():
    if shutil.which("systemd-run") is None or shutil.which("systemctl") is None:
        return False
    result = subprocess.run(["systemctl", "--user", "is-system-running"], capture_output=True, timeout=30)
    return result.stdout.strip() in (b"running", b"degraded")


def test_runs_under_a_user_service_manager(tmp_path):
    if not user_manager_available():
        pytest.skip("no user service manager")
    name = "velvane-e2e-%d" % os.getpid()
    data = tmp_path / "data"
    # A network of its own, so the server listens on no real interface.
    start = subprocess.run(["systemd-run", "--user", "--unit", name, "-p", "Type=notify", "-p", "NotifyAccess=main",
                            "-p", "PrivateNetwork=yes", BINARY, "--service", "--data", str(data),
                            "--config-dir", str(tmp_path), "--tcp-port", "0", "--udp-port", "0"],
                           capture_output=True, timeout=120)
    try:
        assert start.returncode == 0, start.stderr.decode()
        state = subprocess.run(["systemctl", "--user", "show", "-p", "ActiveState", "-p", "StatusText", name],
                               capture_output=True, timeout=30).stdout.decode()
        assert "ActiveState=active" in state
        assert re.search(r"StatusText=TCP port \d+, UDP port \d+", state), state
    finally:
        subprocess.run(["systemctl", "--user", "stop", name], capture_output=True, timeout=120)
        result = subprocess.run(["systemctl", "--user", "show", "-p", "ExecMainStatus", name],
                                capture_output=True, timeout=30).stdout.decode()
        subprocess.run(["systemctl", "--user", "reset-failed", name], capture_output=True, timeout=30)
    assert "ExecMainStatus=0" in result or result.strip() == "", result
