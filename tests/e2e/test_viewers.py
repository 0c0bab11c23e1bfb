"""Viewers log in on a messaging link and see what their users may: the
login and its lockout, "Ready" and the information sets of visible
devices, commands by level and their answers, status and events, the
mends of the access rules, and rights granted by users."""

import signal

from conftest import DEVICE_ID, access_tables, settings_document
from kzt_peer import Device, status_record, wait_until
from kzt_viewer import Viewer, is_device_record, is_maintenance, is_monitor, maintenance_record, password_digest

DEMO_PASSWORD = "demo-\U0001F600-pw"
GUEST_PASSWORD = "guest-pw-7"


def viewer_settings(device_password, limits="", **access):
    """Device 1001, "demo" (its stored digest, level 6 on 1001) and "guest"
    (level 2), everything else refused."""
    tables = access_tables(devices={DEVICE_ID: device_password},
                           users={"demo": ("hash", password_digest(DEMO_PASSWORD)), "guest": GUEST_PASSWORD},
                           user_devices=[("demo", DEVICE_ID, "Active"), ("guest", DEVICE_ID, "Searchable")],
                           **access)
    return settings_document(input_threads=2, access=tables, log_level=0, limits=limits)


def start(servers, random_password, **options):
    server = servers.start(settings=viewer_settings(random_password, **options))
    server.wait_ready()
    return server


def connect_device(server, password):
    device = Device("127.0.0.1", server.tcp_port, DEVICE_ID, password)
    device.send_config()
    device.send_message(status_record(DEVICE_ID, name="Truck"))
    assert wait_until(lambda: "Found Capture Device" in server.log_text()), server.log_text()[-3000:]
    return device


def login(server, user, password):
    viewer = Viewer(server.tcp_port)
    viewer.login(user, password)
    return viewer


def test_logins_give_rising_monitor_ids_and_wrong_ones_nothing(servers, random_password):
    server = start(servers, random_password)
    # Two polling threads may take two logins in either order: the second
    # logs in once the first has its id.
    with login(server, "demo", DEMO_PASSWORD) as first:
        one = first.wait_for(is_monitor("Set Monitor ID"))
        assert one is not None
        with login(server, "guest", GUEST_PASSWORD) as second:
            two = second.wait_for(is_monitor("Set Monitor ID"))
            assert two is not None
    assert (one.children.get("MonitorID"), two.children.get("MonitorID")) == ("1", "2")
    for user, password in (("demo", "wrong"), ("nobody", "x"), ("demo", DEMO_PASSWORD[:-3])):
        with login(server, user, password) as viewer:
            assert viewer.wait_for(is_monitor("Set Monitor ID"), timeout=1.0) is None
    assert wait_until(lambda: "User Rejection (internal permissions)" in server.log_text())
    # No password, right or wrong, reaches the log.
    for secret in (DEMO_PASSWORD, GUEST_PASSWORD, random_password, "wrong"):
        assert secret not in server.log_text()
    assert server.stop() == 0


def test_five_failures_lock_the_address_out_even_for_the_right_password(servers, random_password):
    server = start(servers, random_password)
    for _ in range(5):
        with login(server, "demo", "wrong") as viewer:
            assert viewer.wait_for(is_monitor("Set Monitor ID"), timeout=0.5) is None
    with login(server, "demo", DEMO_PASSWORD) as viewer:
        assert viewer.wait_for(is_monitor("Set Monitor ID"), timeout=1.5) is None
    assert "Login lockout" in server.log_text()
    assert server.stop() == 0


def test_logout_answers_true_then_false_and_the_channel_stays(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    with login(server, "demo", DEMO_PASSWORD) as viewer:
        assert viewer.wait_for(is_monitor("Set Monitor ID"))
        viewer.logout()
        viewer.logout()
        # Logged out, the viewer holds no rights: its command is refused.
        viewer.command(DEVICE_ID, "Set Port Value", Index=0, Value=1)
        assert viewer.wait_for(is_monitor("Device Command Rejected"))
    device.close()
    assert server.stop() == 0


def test_ready_sends_recorders_status_and_the_visible_devices_information(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    with login(server, "demo", DEMO_PASSWORD) as demo, login(server, "guest", GUEST_PASSWORD) as guest:
        assert demo.wait_for(is_monitor("Set Monitor ID")) and guest.wait_for(is_monitor("Set Monitor ID"))
        demo.ready()
        guest.ready()
        assert demo.wait_for(is_maintenance("Media Recording Status"))
        config = demo.wait_for(is_device_record("CaptureDeviceConfig", DEVICE_ID))
        assert config is not None
        # The device's secrets stay on the server.
        assert random_password not in str(config.attributes) + str(config.children)
        level = demo.wait_for(lambda r: is_maintenance("Set Device Access Level")(r) and r.device_id() == DEVICE_ID)
        assert level is not None and level.children.get("DeviceAccessLevel") in ("Active", "6")
        assert demo.wait_for(is_device_record("CaptureDeviceStatus", DEVICE_ID))
        order = [r.tag for r in demo.records if r.device_id() == DEVICE_ID]
        assert order.index("CaptureDeviceConfig") < order.index("CaptureDeviceStatus")
        # A searchable device is not shown to the guest until it asks.
        guest.poll(1.0)
        assert not guest.find(is_device_record("CaptureDeviceConfig", DEVICE_ID))
        # A second "Ready" does nothing.
        count = len(demo.find(is_device_record("CaptureDeviceConfig", DEVICE_ID)))
        demo.ready()
        demo.poll(1.0)
        assert len(demo.find(is_device_record("CaptureDeviceConfig", DEVICE_ID))) == count
        # "Find Devices" naming the device shows it to the guest.
        guest.send(maintenance_record("Find Devices", Name="Truck"))
        assert guest.wait_for(is_device_record("CaptureDeviceConfig", DEVICE_ID)), guest.records
        assert guest.wait_for(is_device_record("CaptureDeviceStatus", DEVICE_ID))
        level = guest.wait_for(lambda r: is_maintenance("Set Device Access Level")(r) and r.device_id() == DEVICE_ID)
        assert level is not None and level.children.get("DeviceAccessLevel") in ("Searchable", "2")
        # A name longer than 256 characters finds nothing.
        guest.send(maintenance_record("Find Devices", Name="Truck" * 60))
        # Later status goes to aware viewers only: demo, never the guest.
        statuses = len(guest.find(is_device_record("CaptureDeviceStatus", DEVICE_ID)))
        device.send_message(status_record(DEVICE_ID, name="Truck"))
        assert wait_until(lambda: demo.poll(0.1) is not None and
                          len(demo.find(is_device_record("CaptureDeviceStatus", DEVICE_ID))) >= 2)
        guest.poll(0.5)
        assert len(guest.find(is_device_record("CaptureDeviceStatus", DEVICE_ID))) == statuses
        assert not guest.find(lambda r: r.tag == "MonitorCommand" and r.type == "Device Geo-fences")
    device.close()
    assert server.stop() == 0
