"""The administrator password set before or after the first start, with and
without a seed settings file (given to the password command or to the
start): whatever wrote the settings first, the start leaves the default
folders of a first start and the seed it was given, and records a file."""

import os
import re
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import BINARY, DEVICE_ID, access_tables, settings_document
from kzt_media import have_ffmpeg
from kzt_peer import wait_until
from kzt_viewer import password_digest
from kzt_web import admin_login_reply, cookie_value, exchange
from test_recording import (FRAMES, SECONDS, VIEWER, VIEWER_PASSWORD, Feed, connect, media, media_file,
                            start_recording, stop_recording, viewer, wait_closed)
from test_settings_files import polling_threads
import media_oracles as oracles

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

NAMESPACE = "{urn:velvane:kzt}"
# Differ from the built-in defaults (one polling thread, 64 unfinished links).
SEED_THREADS = 2
SEED_UNFINISHED_LINKS = 32


def recorder_tables(device_password):
    return access_tables(devices={DEVICE_ID: device_password},
                         users={VIEWER: ("hash", password_digest(VIEWER_PASSWORD))},
                         user_devices=[(VIEWER, DEVICE_ID, "Active")])


def seed_text(device_password):
    tables = recorder_tables(device_password)
    limits = "<kzt:Limits><kzt:UnfinishedLinksPerAddress>%d</kzt:UnfinishedLinksPerAddress></kzt:Limits>" % (
        SEED_UNFINISHED_LINKS)
    # No recorder settings: the recordings folder is the first start's default.
    return settings_document(input_threads=SEED_THREADS, access=tables, limits=limits, log_level=0)


def set_password(data, config, password, seed=None):
    args = [BINARY, "--set-admin-password", "--data", data, "--config-dir", config]
    if seed:
        args += ["--settings", seed]
    result = subprocess.run(args, input=(password + "\n").encode(), capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()


def child(root, *names):
    element = root
    for name in names:
        element = element.find(NAMESPACE + name) if element is not None else None
    return element


def text_of(root, *names):
    element = child(root, *names)
    assert element is not None, "no %s in the settings" % "/".join(names)
    return element.text


def check_settings(server, seeded):
    """The settings file holds the default folders and, when seeded, the
    seed's values; the running server uses them."""
    root = ElementTree.parse(os.path.join(server.data_root, "ServerParameters.xml")).getroot()
    recordings = os.path.join(server.data_root, "Recordings")
    assert text_of(root, "MediaRecorderConfig", "RootDirectory") == recordings
    assert text_of(root, "SoftwareUpdatesConfig", "RootDirectory") == os.path.join(server.data_root, "SoftwareUpdates")
    assert os.path.isdir(recordings)
    assert text_of(root, "ServerAdminSettings", "AdminPasswordHash").startswith("scrypt$")
    threads = text_of(root, "ServerAdminSettings", "Threads", "Input")
    unfinished = text_of(root, "ServerAdminSettings", "Limits", "UnfinishedLinksPerAddress")
    expected_threads = SEED_THREADS if seeded else 1
    assert int(threads) == expected_threads
    assert int(unfinished) == (SEED_UNFINISHED_LINKS if seeded else 64)
    assert polling_threads(server, expected_threads) == expected_threads
    devices = child(root, "AccessPermissionTables", "DevicePasswordTable")
    assert (devices is not None and len(devices) == 1) == seeded
    return recordings


def list_the_recorder(server, device_password):
    """What an administrator does without a seed: lists the device and the
    viewer in the settings file the server left (while it is stopped)."""
    path = os.path.join(server.data_root, "ServerParameters.xml")
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    tables = re.search(r"<kzt:AccessPermissionTables>.*?</kzt:AccessPermissionTables>", text, re.S)
    assert tables, text
    text = text[:tables.start()] + recorder_tables(device_password) + text[tables.end():]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def check_administration(server, password):
    """The password set works, and the main menu shows the storage ready."""
    reply = admin_login_reply(server.tcp_port, password)
    assert "<title>Login Successful</title>" in reply.text, reply.text
    cookie = [("Cookie", "sid=" + cookie_value(reply, "sid"))]
    assert wait_until(lambda: "<td style='color:green'>OK</td>" in exchange(
        server.tcp_port, "GET", "/admin/main_menu", headers=cookie).text, timeout=20.0)


def record(server, device_password, media, recordings):
    """Records what a device sends and checks that the file plays."""
    feed = Feed(media, "H264")
    device, at_device = connect(server, device_password, feed)
    with viewer(server) as link:
        recording = start_recording(link, at_device, 0, -1)
        sender = feed.sender(device.sock)
        sender.start()
        assert sender.wait_done(SECONDS + 20)
        assert sender.error is None
        time.sleep(1.0)
        stop_recording(link, recording)
        bases = wait_closed(recordings)
    device.close()
    assert len(bases) == 1, bases
    assert "Cannot open recording files" not in server.log_text()
    path = media_file(bases[0])
    assert oracles.player_complaints(path) == "", path
    found, _ = oracles.streams(path)
    assert oracles.stream_of(found, "video")["nb_read_frames"] == FRAMES


# (name, the seed goes to: None, "password" or "start", the password first)
ORDERS = [
    ("password-then-start", None, True),
    ("start-then-password", None, False),
    ("seeded-password-then-start", "password", True),
    ("password-then-seeded-start", "start", True),
    ("seeded-start-then-password", "start", False),
]


@pytest.mark.parametrize("name,seed_to,password_first", ORDERS, ids=[order[0] for order in ORDERS])
def test_either_order_leaves_the_defaults_and_the_seed_and_records(servers, random_password, media, tmp_path, name,
                                                                   seed_to, password_first):
    admin_password = "adm-" + random_password
    seed = None
    if seed_to:
        seed = str(tmp_path / "seed.xml")
        with open(seed, "w") as f:
            f.write(seed_text(random_password))
    data = str(tmp_path / "data")
    config = str(tmp_path / "config")
    os.makedirs(config)
    start_settings = seed_text(random_password) if seed_to == "start" else False
    if password_first:
        set_password(data, config, admin_password, seed if seed_to == "password" else None)
    else:
        first = servers.start(settings=start_settings, data=data)
        first.wait_ready()
        assert first.stop() == 0
        set_password(data, config, admin_password)
    server = servers.start(settings=start_settings, data=data)
    server.wait_ready()
    recordings = check_settings(server, seed_to is not None)
    check_administration(server, admin_password)
    if not seed_to:
        assert server.stop() == 0
        list_the_recorder(server, random_password)
        server = servers.start(settings=False, data=data)
        server.wait_ready()
    record(server, random_password, media, recordings)
    assert server.stop() == 0

    # Once more, with the same seed where the start had one: the document
    # is complete now and stays as it is.
    path = os.path.join(server.data_root, "ServerParameters.xml")
    with open(path, "rb") as f:
        before = f.read()
    again = servers.start(settings=start_settings, data=data)
    again.wait_ready()
    assert os.path.isdir(recordings)
    assert again.stop() == 0
    with open(path, "rb") as f:
        assert f.read() == before
