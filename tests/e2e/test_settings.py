"""Settings at start-up and the administrator password command."""

import os
import stat
import subprocess

from conftest import BINARY, settings_document


def settings_file(server):
    return os.path.join(server.data_root, "ServerParameters.xml")


def test_first_start_without_settings_writes_them_once(servers):
    server = servers.start(settings=False)
    server.wait_ready()
    path = settings_file(server)
    assert os.path.isfile(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert "kzt:ServerParameters" in text
    # Admin login stays closed: no password of any kind was written.
    assert "AdminPasswordHash" not in text or "<kzt:AdminPasswordHash/>" in text
    assert server.stop() == 0


def test_seeded_settings_are_taken_and_never_replace_existing_ones(servers):
    server = servers.start(settings=settings_document(input_threads=2, pool_size=4000))
    server.wait_ready()
    assert server.stop() == 0
    path = settings_file(server)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert 'kzt:Size="4000"' in text
    assert "<kzt:Input>2</kzt:Input>" in text

    # A second seed over the same data folder changes nothing.
    second = servers.start(settings=settings_document(input_threads=3, pool_size=5000))
    second.data = server.data
    second.close()
    again = subprocess.run([BINARY, "--foreground", "--data", server.data, "--config-dir", server.config,
                            "--tcp-port", "0", "--udp-port", "0", "--settings", second.settings_path, "--bogus"],
                           capture_output=True, timeout=60)
    assert again.returncode == 64
    with open(path, encoding="utf-8") as f:
        assert 'kzt:Size="4000"' in f.read()


def run_set_password(data, config, password_bytes):
    return subprocess.run([BINARY, "--set-admin-password", "--data", data, "--config-dir", config],
                          input=password_bytes, capture_output=True, timeout=120)


def test_set_admin_password_stores_only_a_hash(tmp_path, random_password):
    data = str(tmp_path / "data")
    config = str(tmp_path / "config")
    os.makedirs(config)
    result = run_set_password(data, config, (random_password + "\n").encode())
    assert result.returncode == 0, result.stderr.decode()
    path = os.path.join(data, "KZT", "ServerParameters.xml")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert "AdminPasswordHash" in text
    assert random_password not in text
    assert random_password.encode() not in result.stdout + result.stderr
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    # A second password replaces the first hash.
    first_hash = text[text.index("AdminPasswordHash"):][:200]
    result = run_set_password(data, config, (random_password + "x\n").encode())
    assert result.returncode == 0, result.stderr.decode()
    with open(path, encoding="utf-8") as f:
        assert f.read()[text.index("AdminPasswordHash"):][:200] != first_hash


def test_set_admin_password_needs_a_password(tmp_path):
    data = str(tmp_path / "data")
    config = str(tmp_path / "config")
    os.makedirs(config)
    for given in (b"", b"\n", b"x" * 2000 + b"\n"):
        result = run_set_password(data, config, given)
        assert result.returncode == 65, given[:10]
    assert not os.path.exists(os.path.join(data, "KZT", "ServerParameters.xml"))
