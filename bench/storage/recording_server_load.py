"""Recording through the real server, measured: N devices on loopback links
each send 2 Mbit/s H.264 at 25 frames a second and AAC at 48 kHz (ffmpeg
made), a viewer starts a manual recording of each device's video and audio
("Start Recording" to the server), and the server's CPU time is read from
/proc over a steady span. Printed: server CPU in % of one core per
recording, and the bytes the sets hold.

Run by hand from the source folder (BENCH_RECORDINGS sets N, default 20;
BENCH_SECONDS the measured span, default 10; BENCH_CONTAINER "FLV" or "MP4"):

  PYTHONPATH=tests/e2e VELVANE_BINARY=build/service/velvane VELVANE_SOURCE_DIR=. \\
    tests/e2e/run-in-namespace.sh /usr/bin/python3 -m pytest -p no:cacheprovider -q -s \\
    bench/storage/recording_server_load.py --basetemp=/tmp/recording-load
"""

import os
import time

import pytest

from conftest import access_tables, random_password, servers, settings_document  # noqa: F401 (fixtures)
from kzt_media import MediaSender, have_ffmpeg, make_aac, make_h264, media_status_record
from kzt_peer import Device, wait_until
from kzt_viewer import Viewer, is_maintenance, is_monitor, password_digest

RECORDINGS = int(os.environ.get("BENCH_RECORDINGS", "20"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
CONTAINER = os.environ.get("BENCH_CONTAINER", "FLV")
FIRST_DEVICE = 2001
VIEWER = "load"
VIEWER_PASSWORD = "load-viewer-pw"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def is_streaming_command(record):
    return record.tag == "CaptureDeviceCommand" and record.type == "Start Streaming"


@pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg makes the media")
def test_recording_cpu_per_recording(servers, random_password, tmp_path):
    folder = str(tmp_path)
    video = open(make_h264(folder, seconds=4, size="640x480", bitrate="2M", name="v.h264"), "rb").read()
    audio = open(make_aac(folder, seconds=5, sample_rate=48000, name="a.aac"), "rb").read()
    devices = list(range(FIRST_DEVICE, FIRST_DEVICE + RECORDINGS))
    tables = access_tables(devices={device: random_password for device in devices},
                           users={VIEWER: ("hash", password_digest(VIEWER_PASSWORD))},
                           user_devices=[(VIEWER, device, "Active") for device in devices])
    recorder = ("<kzt:RootDirectory>{data}</kzt:RootDirectory><kzt:AudioVideoFileFormat>%s</kzt:AudioVideoFileFormat>"
                % CONTAINER)
    server = servers.start(settings=settings_document(input_threads=4, access=tables, log_level=2, recorder=recorder))
    server.wait_ready()
    links = []
    for device_id in devices:
        device = Device("127.0.0.1", server.tcp_port, device_id, random_password)
        device.send_config()
        device.send_message(media_status_record(device_id, audio_codec="AAC", sample_rate=48000,
                                                image_size=(640, 480), attached_audio=0))
        links.append((device, Viewer(sock=device.sock)))
    assert wait_until(lambda: server.log_text().count("Found Capture Device") >= RECORDINGS, 30)

    link = Viewer(server.tcp_port)
    link.login(VIEWER, VIEWER_PASSWORD)
    assert link.wait_for(is_monitor("Set Monitor ID"))
    link.ready()
    assert link.wait_for(is_maintenance("Media Recording Status"))
    for device_id in devices:
        link.command(device_id, "Start Recording", MachineRole="Server", VideoChannel=0, AudioChannel=0)
    for device, at_device in links:
        assert at_device.wait_for(is_streaming_command, 20)

    senders = []
    for device, _ in links:
        sender = MediaSender(device.sock, device.device_id, video, audio, sample_rate=48000)
        sender.log = _NoLog()
        sender.start()
        senders.append(sender)
    time.sleep(3.0)
    pid = server.process.pid
    before = cpu_seconds(pid)
    start = time.monotonic()
    time.sleep(SECONDS)
    used = cpu_seconds(pid) - before
    wall = time.monotonic() - start
    for sender in senders:
        sender.stop()
    for sender in senders:
        assert sender.error is None, sender.error
    recorded = sum(os.path.getsize(os.path.join(where, name)) for where, _, names in os.walk(server.data)
                   for name in names if name.endswith((".flv", ".mp4")))
    per_recording = 100.0 * used / wall / RECORDINGS
    print("\nrecordings=%d container=%s server_cpu_pct_per_recording=%.3f server_cpu_pct=%.1f recorded_MB=%.1f"
          % (RECORDINGS, CONTAINER, per_recording, 100.0 * used / wall, recorded / 1e6))
    assert server.stop() == 0


class _NoLog(list):
    """The senders' packet log, kept empty: a long run would hold every packet."""

    def append(self, item):
        pass
