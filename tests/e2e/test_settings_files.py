"""The settings file across real starts: the backup generation, an
unreadable main file set aside, and saves cut short by SIGKILL."""

import os
import random
import signal
import stat
import subprocess
import time
import xml.etree.ElementTree as ElementTree

from conftest import BINARY, settings_document

MAIN = "ServerParameters.xml"
BACKUP = "ServerParameters.bak"
NAMESPACE = "{urn:velvane:kzt}"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def polling_threads(server, expected, timeout=10.0):
    """The number of "KZT Polling" threads, once it reaches the expected one
    or the time is up."""
    deadline = time.monotonic() + timeout
    count = 0
    while time.monotonic() < deadline:
        count = 0
        task_folder = "/proc/%d/task" % server.process.pid
        for task in os.listdir(task_folder):
            try:
                with open(os.path.join(task_folder, task, "comm")) as f:
                    count += f.read().strip() == "KZT Polling"
            except FileNotFoundError:
                pass
        if count == expected:
            break
        time.sleep(0.05)
    return count


def first_start(servers):
    """A server that made its data folder and default settings, stopped."""
    first = servers.start(settings=False)
    first.wait_ready()
    assert first.stop() == 0
    assert os.path.isfile(os.path.join(first.data_root, MAIN))
    return first


def test_missing_main_file_starts_on_the_backup(servers):
    first = first_start(servers)
    os.remove(os.path.join(first.data_root, MAIN))
    write(os.path.join(first.data_root, BACKUP), settings_document(input_threads=3))
    backup = read(os.path.join(first.data_root, BACKUP))

    second = servers.start(settings=False, data=first.data)
    second.wait_ready()
    assert polling_threads(second, 3) == 3
    assert second.stop() == 0
    # Loaded, so nothing was written over either file.
    assert not os.path.exists(os.path.join(first.data_root, MAIN))
    assert read(os.path.join(first.data_root, BACKUP)) == backup


def test_unreadable_main_file_is_set_aside_and_the_backup_used(servers):
    first = first_start(servers)
    cut = '<kzt:ServerParameters xmlns:kzt="urn:velvane:kzt"><kzt:ServerAdminSett'
    write(os.path.join(first.data_root, MAIN), cut)
    write(os.path.join(first.data_root, BACKUP), settings_document(input_threads=2))
    backup = read(os.path.join(first.data_root, BACKUP))

    second = servers.start(settings=False, data=first.data)
    second.wait_ready()
    assert polling_threads(second, 2) == 2
    assert second.stop() == 0
    assert read(os.path.join(first.data_root, MAIN + ".corrupt")) == cut.encode()
    assert read(os.path.join(first.data_root, BACKUP)) == backup
    assert not os.path.exists(os.path.join(first.data_root, MAIN))
    assert "could not be loaded" in second.log_text()


def set_password(server, password):
    return subprocess.run([BINARY, "--set-admin-password", "--data", server.data, "--config-dir", server.config],
                          input=(password + "\n").encode(), capture_output=True, timeout=120)


def test_each_save_keeps_the_previous_file_as_backup(servers, random_password):
    first = first_start(servers)
    main = os.path.join(first.data_root, MAIN)
    backup = os.path.join(first.data_root, BACKUP)
    generations = [read(main)]
    for suffix in ("a", "b"):
        result = set_password(first, random_password + suffix)
        assert result.returncode == 0, result.stderr.decode()
        generations.append(read(main))
        assert read(backup) == generations[-2]
        assert stat.S_IMODE(os.stat(main).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(backup).st_mode) == 0o600
    assert len(set(generations)) == 3
    # Nothing else is left in the folder by the saves.
    assert not [name for name in os.listdir(first.data_root) if ".tmp-" in name or name.endswith(".new")]


def loadable_settings(path):
    root = ElementTree.parse(path).getroot()
    return root.tag == NAMESPACE + "ServerParameters"


def test_kill_during_saves_leaves_one_of_the_last_two(servers, random_password):
    first = first_start(servers)
    main = os.path.join(first.data_root, MAIN)
    chooser = random.Random(17)
    for round_number in range(12):
        before = read(main)
        process = subprocess.Popen([BINARY, "--set-admin-password", "--data", first.data, "--config-dir",
                                    first.config], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        process.stdin.write((random_password + str(round_number) + "\n").encode())
        process.stdin.close()
        # The hash takes a good part of the run: kills land before, inside
        # and after the save.
        time.sleep(chooser.uniform(0.0, 0.4))
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=60)
        after = read(main)
        assert loadable_settings(main), "round %d left an unreadable file" % round_number
        if after != before:
            assert after.count(b"AdminPasswordHash>") >= 1
    assert not os.path.exists(main + ".corrupt")

    # The server starts on what is left, and the leftovers of cut saves go.
    last = servers.start(settings=False, data=first.data)
    last.wait_ready()
    assert last.stop() == 0
    assert not [name for name in os.listdir(first.data_root) if ".tmp-" in name]
