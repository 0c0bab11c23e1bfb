"""Capture devices connect: configuration against the access tables, status
and default link, events and locations into today's history files, and the
disconnection event, over binary frames and XML text links."""

import time

from conftest import DEVICE_ID
from kzt_links import wait_log
from kzt_peer import Device, find_files, read_lines, status_record, wait_until


def events_lines(server):
    return read_lines(find_files(server.data, "EventsLog_"))


def locations_lines(server):
    return read_lines(find_files(server.data, "LocationsLog_"))


def has_event(server, type_name, device_id=DEVICE_ID, extra=""):
    return [line for line in events_lines(server)
            if 'kzt:Type="%s"' % type_name in line and 'kzt:DeviceID="%d"' % device_id in line and extra in line]


def connect(server, password, mode="tcp", device_id=DEVICE_ID):
    return Device("127.0.0.1", server.tcp_port, device_id, password, mode)


def test_right_password_finds_the_device_and_records_its_connection(device_server):
    server, password = device_server
    for mode in ("tcp", "xml"):
        with connect(server, password, mode) as device:
            device.send_config()
            assert wait_log(server, "Found Capture Device"), server.log_text()[-3000:]
            assert wait_until(lambda: has_event(server, "Device Connected")), events_lines(server)
            # The device's password is no part of what the server logs.
            assert password not in server.log_text()
        assert wait_until(lambda: has_event(server, "Device Disconnected"))


def test_wrong_password_and_unlisted_device_are_refused_with_the_link_kept(device_server):
    server, password = device_server
    with connect(server, password + "x") as wrong, connect(server, "anything", device_id=2002) as unlisted:
        wrong.send_config()
        unlisted.send_config()
        assert wait_until(lambda: server.log_text().count("Device Rejection (internal permissions)") >= 2)
        assert wrong.is_open() and unlisted.is_open()
        # Neither became known: its events are refused as offline.
        wrong.send_event("User Event", Name="probe")
        assert wait_log(server, "Event rejected because device is offline")
    assert "Found Capture Device" not in server.log_text()
    assert not has_event(server, "Device Connected") and not has_event(server, "Device Connected", 2002)


def test_a_second_link_joins_and_a_status_from_it_becomes_the_default(device_server):
    server, password = device_server
    with connect(server, password) as first, connect(server, password, "xml") as second:
        # A status before the link's configuration is ignored.
        first.send_status()
        first.send_config()
        assert wait_until(lambda: has_event(server, "Device Connected"))
        first.send_status()
        second.send_config()
        assert wait_until(lambda: server.log_text().count("Found Capture Device") >= 2)
        assert len(has_event(server, "Device Connected")) == 1
        second.send_status()
        # The former default link is told to stop streaming the device.
        assert wait_until(lambda: "Stop all streams" in first.received_text()), first.received_text()
        assert "Stop all streams" not in second.received_text(0.5)
        # Closing one link keeps the device online.
        second.close()
        time.sleep(1.0)
        assert not has_event(server, "Device Disconnected")
    assert wait_until(lambda: has_event(server, "Device Disconnected"))


def test_events_are_checked_and_recorded_on_one_line_each(device_server):
    server, password = device_server
    with connect(server, password) as device, connect(server, password, "xml") as stranger:
        device.send_config()
        assert wait_until(lambda: has_event(server, "Device Connected"))
        device.send_event("User Event", Name="door", Comment="first line\r\nforged 2026/01/01 00:00:00 line")
        device.send_event("Battery power too low")
        device.send_event("No Such Event")
        # A link that is not the device's own may not speak for it.
        stranger.send_event("User Event", Name="intruder")
        assert wait_until(lambda: has_event(server, "Battery power too low"))
        assert wait_log(server, "Event rejected because event type is unknown.")
        assert wait_log(server, "Event rejected because of invalid device context")
        user_events = has_event(server, "User Event")
        assert len(user_events) == 1, user_events
        assert "door" in user_events[0] and "forged" in user_events[0]
        assert not any(line.startswith("forged") for line in events_lines(server))
        assert "intruder" not in "".join(events_lines(server))


def test_an_event_value_beyond_a_doubles_range_is_recorded_as_no_number(device_server):
    server, password = device_server
    with connect(server, password) as device:
        device.send_config()
        assert wait_until(lambda: has_event(server, "Device Connected"))
        device.send_event("Battery power too low", Value="15e800")
        assert wait_until(lambda: has_event(server, "Battery power too low")), events_lines(server)
        battery = has_event(server, "Battery power too low")
        assert len(battery) == 1 and 'kzt:Value="0"' in battery[0], battery
        assert "inf" not in "".join(events_lines(server))


def test_locations_reach_the_locations_file(device_server):
    server, password = device_server
    with connect(server, password) as device:
        device.send_config()
        assert wait_log(server, "Found Capture Device")
        device.send_location(47.5, 8.25, 410.0)
        device.send_location(-33.9, 151.2)
        assert wait_until(lambda: len([line for line in locations_lines(server)
                                       if 'DeviceID=%d' % DEVICE_ID in line]) >= 2), locations_lines(server)
        lines = locations_lines(server)
        assert any("47.5" in line and "8.25" in line for line in lines), lines
    # Locations of a device that is not known on the link are dropped.
    with connect(server, password) as other:
        other.send_location(1.0, 2.0)
        time.sleep(0.5)
    assert not any("1.000000" in line and "2.000000" in line for line in locations_lines(server))


def test_status_update_and_records_pass_only_on_the_devices_link(device_server):
    server, password = device_server
    with connect(server, password) as device:
        device.send_config()
        assert wait_log(server, "Found Capture Device")
        device.send_message(status_record(DEVICE_ID, element="kzt:CaptureDeviceStatusUpdate"))
        device.send_message('<kzt:CaptureDeviceRules kzt:DeviceID="%d"/>' % DEVICE_ID,
                            '<kzt:CaptureDeviceStatusExtension kzt:DeviceID="%d"/>' % DEVICE_ID)
        device.send_event("User Event", Name="after records")
        assert wait_until(lambda: has_event(server, "User Event", extra="after records"))
        assert device.is_open()
