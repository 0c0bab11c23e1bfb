"""Commands of viewers by level and their answers, device status and events
to viewers by level, the mended access rules, and links that vanish."""

from conftest import DEVICE_ID
from kzt_links import status
from kzt_peer import Device, event_record, find_files, location_packet, read_lines, status_record, wait_until
from kzt_viewer import (Viewer, command_record, is_device_record, is_maintenance, is_monitor, maintenance_record,
                        monitor_record)
from test_viewers import DEMO_PASSWORD, GUEST_PASSWORD, connect_device, login, start

OTHER_DEVICE = 1002


def logged_in(server, user, password, ready=True):
    viewer = login(server, user, password)
    assert viewer.wait_for(is_monitor("Set Monitor ID")), viewer.records
    if ready:
        viewer.ready()
        assert viewer.wait_for(is_maintenance("Media Recording Status"))
    return viewer


def device_side(device):
    """What the server sends the device, read as records."""
    return Viewer(sock=device.sock)


def is_command(type_name):
    return lambda record: record.tag == "CaptureDeviceCommand" and record.type == type_name


def test_a_command_reaches_the_device_with_the_chain_and_its_answer_only_its_viewer(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    at_device = device_side(device)
    with logged_in(server, "demo", DEMO_PASSWORD) as demo, logged_in(server, "guest", GUEST_PASSWORD) as guest:
        demo_id = demo.find(is_monitor("Set Monitor ID"))[0].children["MonitorID"]
        demo.command(DEVICE_ID, "Set Port Value", chain="9", Index=2, Value=1)
        command = at_device.wait_for(is_command("Set Port Value"))
        assert command is not None, server.log_text()[-3000:]
        assert command.attributes["MonitorsChain"] == "%s,9" % demo_id
        assert command.children.get("Index") == "2"
        # The device answers along the chain: only demo gets it, with its
        # own id left.
        device.send_message(monitor_record("Monitor Text Message", chain=command.attributes["MonitorsChain"],
                                           DeviceID=DEVICE_ID, text="port set"))
        answer = demo.wait_for(is_monitor("Monitor Text Message"))
        assert answer is not None and answer.attributes.get("Text") == "port set"
        assert answer.children.get("MonitorsChain") == "9"
        guest.poll(0.5)
        assert not guest.find(is_monitor("Monitor Text Message"))

        # Level 7 is above demo's 6: the command comes back as rejected.
        demo.command(DEVICE_ID, "Set Frame Rate", MediaType="Video", Index=0, FrameRate=5)
        rejected = demo.wait_for(is_monitor("Device Command Rejected"))
        assert rejected is not None
        assert "Set Frame Rate" in rejected.children.get("Value", "")
        at_device.poll(0.5)
        assert not at_device.find(is_command("Set Frame Rate"))
        # The guest may not set ports either.
        guest.command(DEVICE_ID, "Set Port Value", Index=2, Value=0)
        assert guest.wait_for(is_monitor("Device Command Rejected"))
        assert "Command Rejection (internal permissions)" in server.log_text()
    device.close()
    assert server.stop() == 0


def test_status_and_events_reach_aware_viewers_only_and_never_the_device(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    at_device = device_side(device)
    with logged_in(server, "demo", DEMO_PASSWORD) as demo, logged_in(server, "guest", GUEST_PASSWORD) as guest:
        assert demo.wait_for(is_device_record("CaptureDeviceConfig", DEVICE_ID))
        before = len(demo.find(is_device_record("CaptureDeviceStatus", DEVICE_ID)))
        device.send_message(status_record(DEVICE_ID, name="Truck moved"))
        assert wait_until(lambda: demo.poll(0.1) is not None and
                          len(demo.find(is_device_record("CaptureDeviceStatus", DEVICE_ID))) > before)
        device.send_message(event_record(DEVICE_ID, "Input Port Value Set", Index=1, Value=1))
        assert demo.wait_for(is_device_record("CaptureDeviceEvent", DEVICE_ID)), demo.records
        guest.poll(0.5)
        assert not guest.find(lambda r: r.device_id() == DEVICE_ID)
        at_device.poll(0.3)
        assert not at_device.find(is_device_record("CaptureDeviceStatus", DEVICE_ID))
        assert not at_device.find(is_device_record("CaptureDeviceEvent", DEVICE_ID))
    device.close()
    assert server.stop() == 0


def test_a_viewer_not_yet_told_gets_the_whole_set_before_a_status(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    with logged_in(server, "demo", DEMO_PASSWORD, ready=False) as demo:
        demo.ready()
        device.send_message(status_record(DEVICE_ID, name="Truck again"))
        assert demo.wait_for(is_device_record("CaptureDeviceStatus", DEVICE_ID))
        tags = [r.tag for r in demo.records if r.device_id() == DEVICE_ID]
        assert tags[0] == "CaptureDeviceConfig", tags
    device.close()
    assert server.stop() == 0


def test_mends_foreign_user_grant_storage_source_two_and_packets_for_others_change_nothing(servers,
                                                                                            random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    at_device = device_side(device)
    with logged_in(server, "guest", GUEST_PASSWORD) as guest:
        # 97 naming a user the link did not log in as.
        guest.command(DEVICE_ID, "Allow User Device Access", SourceDeviceID=DEVICE_ID, Name="demo", Enable="true")
        assert wait_until(lambda: "Source user identification could not be verified" in server.log_text() or
                          "Command Rejection" in server.log_text())
        # "Restart Machine" addressed as a software-updates command.
        guest.command(DEVICE_ID, "Restart Machine", StorageSource="Server")
        guest.send(command_record(DEVICE_ID, "Restart Machine", None, StorageSource=2))
        rejected = guest.wait_for(is_monitor("Device Command Rejected"))
        assert rejected is not None
        at_device.poll(0.5)
        assert not at_device.find(is_command("Restart Machine"))
        # A location packet the guest wraps in monitor message 7 is the
        # guest link's own: it is no location of the device, and no viewer
        # of the device gets it. The device's own location does reach them.
        with logged_in(server, "demo", DEMO_PASSWORD) as demo:
            assert demo.wait_for(is_device_record("CaptureDeviceConfig", DEVICE_ID))
            packet = location_packet(DEVICE_ID, 48.5, 9.25)
            guest.send_with_data('<kzt:MonitorCommand kzt:Type="Packet" kzt:Size="%d"/>' % len(packet), packet)
            demo.poll(1.0)
            assert not [body for kind, body in demo.packets if body == packet]
            own = location_packet(DEVICE_ID, 47.25, 8.5)
            device.send_packet(own)
            assert wait_until(lambda: demo.poll(0.1) is not None and [body for kind, body in demo.packets if kind == 19])
    assert "Restart Machine" not in [r.type for r in at_device.records]
    device.close()
    assert server.stop() == 0


def test_invalid_chains_are_refused(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    at_device = device_side(device)
    with logged_in(server, "demo", DEMO_PASSWORD) as demo:
        for chain in ("0", "-3", "1,,2", "x", ",".join(["5"] * 65), "2147483648"):
            demo.command(DEVICE_ID, "Set Port Value", chain=chain, Index=1, Value=1)
        assert wait_until(lambda: len(demo.poll(0.1) or []) >= 0 and
                          len(demo.find(is_monitor("Device Command Rejected"))) == 6, timeout=10.0)
        at_device.poll(0.3)
        assert not at_device.find(is_command("Set Port Value"))
        device.send_message(monitor_record("Monitor Text Message", chain="1,x", DeviceID=DEVICE_ID, text="t"))
        assert wait_until(lambda: "invalid monitors chain" in server.log_text())
    device.close()
    assert server.stop() == 0


def test_vanishing_links(servers, random_password):
    server = start(servers, random_password)
    device = connect_device(server, random_password)
    at_device = device_side(device)
    demo = logged_in(server, "demo", DEMO_PASSWORD)
    first_id = demo.find(is_monitor("Set Monitor ID"))[0].children["MonitorID"]
    demo.command(DEVICE_ID, "Set Port Value", chain="4", Index=1, Value=1)
    command = at_device.wait_for(is_command("Set Port Value"))
    assert command is not None
    # The viewer goes while its command is in flight: the answer is dropped
    # and logged.
    demo.close()
    # Only the device's link is left once the server has seen the viewer go.
    assert wait_until(lambda: status(server)[0] == 1)
    device.send_message(monitor_record("Monitor Text Message", chain=command.attributes["MonitorsChain"],
                                       DeviceID=DEVICE_ID, text="late"))
    assert wait_until(lambda: "Failed to find monitor channel for monitor message" in server.log_text() or
                      "Failed to send monitor message to monitor channel" in server.log_text()), \
        server.log_text()[-3000:]
    # It comes back: a new id and the device's set again.
    demo = logged_in(server, "demo", DEMO_PASSWORD)
    assert demo.find(is_monitor("Set Monitor ID"))[0].children["MonitorID"] != first_id
    assert demo.wait_for(is_device_record("CaptureDeviceConfig", DEVICE_ID))
    # The device goes: type 2 and event 26.
    device.close()
    assert demo.wait_for(lambda r: is_monitor("Device Disconnection")(r) and r.device_id() == DEVICE_ID), demo.records
    assert demo.wait_for(lambda r: r.tag == "CaptureDeviceEvent" and r.device_id() == DEVICE_ID and
                         r.type == "Device Disconnected"), demo.records
    demo.close()
    assert server.stop() == 0
