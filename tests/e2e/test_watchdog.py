"""The scheduler watchdogs: a stalled scheduler stops the server with 70."""

import glob
import os
import subprocess

import pytest


@pytest.mark.parametrize("scheduler,failure", [
    ("main", "Main scheduler check failed!"),
    ("send", "Sending scheduler check failed!"),
])
def test_stalled_scheduler_stops_the_server(servers, scheduler, failure):
    server = servers.start(env={"VELVANE_TEST_WATCHDOG_PERIOD_MS": "400",
                                "VELVANE_TEST_STALL_SCHEDULER": "%s:2500" % scheduler})
    server.wait_ready()
    assert server.wait() == 70
    assert server.notify.wait_for("STOPPING=1", 1.0) is not None
    reports = glob.glob(os.path.join(server.data, "Logs", "FatalState_*.txt"))
    assert reports, "no fatal report"
    with open(reports[0], encoding="utf-8", errors="replace") as f:
        assert failure in f.read()
    log = server.log_text()
    assert "Quitting Server Program" in log


def test_running_schedulers_keep_the_server_up(servers):
    # A period that a busy machine cannot miss, yet several of them pass.
    server = servers.start(env={"VELVANE_TEST_WATCHDOG_PERIOD_MS": "1000"})
    server.wait_ready()
    try:
        server.wait(timeout=4.0)
    except subprocess.TimeoutExpired:
        pass
    assert server.process.poll() is None, server.log_text()
    assert server.stop() == 0
    assert not glob.glob(os.path.join(server.data, "Logs", "FatalState_*.txt"))
