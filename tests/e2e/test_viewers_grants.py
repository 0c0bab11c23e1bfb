"""Rights users grant one another with command 97 "Allow User Device
Access": checked against who the requester is, kept with the settings and
still there after a restart."""

import os
import re

from conftest import access_tables, settings_document
from kzt_peer import Device, status_record, wait_until
from kzt_viewer import Viewer, identification_record, is_device_record, is_maintenance, is_monitor

PHONE_A = 1001   # carried by demo
PHONE_B = 1002   # carried by bob


def grant_settings(passwords):
    tables = access_tables(devices={PHONE_A: passwords["a"], PHONE_B: passwords["b"]},
                           users={"demo": passwords["demo"], "bob": passwords["bob"]},
                           user_devices=[("demo", PHONE_B, "Searchable"), ("bob", PHONE_A, "Searchable")])
    return settings_document(input_threads=2, access=tables, log_level=0)


def phone(server, device_id, device_password, user, user_password):
    """A phone: one link that is the device and its carrier's viewer."""
    link = Device("127.0.0.1", server.tcp_port, device_id, device_password)
    link.send_config()
    link.send_message(status_record(device_id, name="phone %d" % device_id))
    link.send_message(identification_record(user, user_password))
    return link, Viewer(sock=link.sock)


def level_of(viewer, device_id):
    found = viewer.find(lambda r: is_maintenance("Set Device Access Level")(r) and r.device_id() == device_id)
    return found[-1].children.get("DeviceAccessLevel") if found else None


def test_a_grant_is_checked_saved_and_kept_over_a_restart(servers, tmp_path):
    passwords = {key: os.urandom(9).hex() for key in ("a", "b", "demo", "bob")}
    server = servers.start(settings=grant_settings(passwords))
    server.wait_ready()
    link_a, seen_by_a = phone(server, PHONE_A, passwords["a"], "demo", passwords["demo"])
    link_b, seen_by_b = phone(server, PHONE_B, passwords["b"], "bob", passwords["bob"])
    assert seen_by_a.wait_for(is_monitor("Set Monitor ID")) and seen_by_b.wait_for(is_monitor("Set Monitor ID"))

    # Phone A names a user it did not log in as: nothing changes.
    link_a.send_message('<kzt:CaptureDeviceCommand kzt:DeviceID="%d" kzt:Type="Allow User Device Access">'
                        "<kzt:SourceDeviceID>%d</kzt:SourceDeviceID><kzt:Name>bob</kzt:Name>"
                        "<kzt:Enable>true</kzt:Enable></kzt:CaptureDeviceCommand>" % (PHONE_B, PHONE_A))
    assert wait_until(lambda: "Source user identification could not be verified" in server.log_text())
    # demo lets bob see and control phone A.
    link_a.send_message('<kzt:CaptureDeviceCommand kzt:DeviceID="%d" kzt:Type="Allow User Device Access">'
                        "<kzt:SourceDeviceID>%d</kzt:SourceDeviceID><kzt:Name>demo</kzt:Name>"
                        "<kzt:Enable>true</kzt:Enable></kzt:CaptureDeviceCommand>" % (PHONE_B, PHONE_A))
    assert seen_by_b.wait_for(lambda r: is_maintenance("Set Device Access Level")(r) and r.device_id() == PHONE_A
                              and r.children.get("DeviceAccessLevel") == "Active"), seen_by_b.records
    # bob's phone gets phone A's information set.
    assert seen_by_b.wait_for(is_device_record("CaptureDeviceConfig", PHONE_A))
    settings_file = os.path.join(server.data_root, "ServerParameters.xml")
    granted = re.compile(r'<kzt:AccessPermissionEntry kzt:DeviceAccessLevel="Active">\s*<kzt:UserName>bob</kzt:UserName>'
                         r'\s*<kzt:DeviceID>%d</kzt:DeviceID>' % PHONE_A)
    assert wait_until(lambda: os.path.exists(settings_file) and granted.search(open(settings_file).read())), \
        open(settings_file).read()
    for secret in passwords.values():
        assert secret not in server.log_text()
    link_a.close()
    link_b.close()
    assert server.stop() == 0

    # The right is still there after a restart.
    again = servers.start(settings=grant_settings(passwords), data=server.data)
    again.wait_ready()
    link_a, _ = phone(again, PHONE_A, passwords["a"], "demo", passwords["demo"])
    with Viewer(again.tcp_port) as bob:
        bob.login("bob", passwords["bob"])
        assert bob.wait_for(is_monitor("Set Monitor ID"))
        bob.ready()
        assert bob.wait_for(is_device_record("CaptureDeviceConfig", PHONE_A))
        assert wait_until(lambda: bob.poll(0.1) is not None and level_of(bob, PHONE_A) is not None)
        assert level_of(bob, PHONE_A) == "Active"
    link_a.close()
    assert again.stop() == 0
