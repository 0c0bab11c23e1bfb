"""The once-a-second route statistics of every connected device reach the
viewers that may see the device, one message per device and second, never the
device itself; with more devices than one batch of them."""

import time

from conftest import access_tables, settings_document
from kzt_peer import Device, status_record, wait_until
from kzt_viewer import Viewer, ready_viewer

FIRST_DEVICE = 3001
DEVICES = 37
WATCHER_PASSWORD = "watcher-pw-3"


def is_route_statistics(record):
    return record.tag == "MonitorCommand" and record.type == "Device Routing Statistics"


def test_every_device_route_statistics_reach_the_viewer_once_a_second(servers, random_password):
    device_ids = list(range(FIRST_DEVICE, FIRST_DEVICE + DEVICES))
    # The watcher has no device entries: the default level (8) lets it see
    # them all.
    tables = access_tables(devices={device_id: random_password for device_id in device_ids},
                           users={"watcher": WATCHER_PASSWORD})
    server = servers.start(settings=settings_document(input_threads=2, access=tables, log_level=0))
    server.wait_ready()
    devices = []
    with ready_viewer(server, "watcher", WATCHER_PASSWORD) as watcher:
        for device_id in device_ids:
            device = Device("127.0.0.1", server.tcp_port, device_id, random_password)
            device.send_config()
            device.send_message(status_record(device_id, name="Truck"))
            devices.append(device)
        assert wait_until(lambda: server.log_text().count("Found Capture Device") == DEVICES), server.log_text()[-3000:]
        # Counted from a second boundary's messages on, over three seconds.
        assert watcher.wait_for(is_route_statistics)
        watcher.records.clear()
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            watcher.poll(0.1)
        by_device = {}
        for record in watcher.find(is_route_statistics):
            by_device.setdefault(record.device_id(), []).append(record)
        assert sorted(by_device) == device_ids
        for device_id, records in by_device.items():
            assert 2 <= len(records) <= 4, (device_id, len(records))
            for record in records:
                entries = record.element.findall("{*}RouteStatistics/{*}Entry")
                assert len(entries) == 1, record
                assert entries[0].get("{urn:velvane:kzt}Address") == "127.0.0.1"
                assert int(entries[0].get("{urn:velvane:kzt}Size", "-1")) >= 0
        # A device is never sent its own route statistics.
        at_device = Viewer(sock=devices[0].sock)
        at_device.poll(0.5)
        assert not at_device.find(is_route_statistics)
    for device in devices:
        device.close()
    assert server.stop() == 0
