"""What the server keeps of a device in its folder below the devices root:
written when the server stops, without the device's passwords."""

import os

from conftest import DEVICE_ID
from kzt_peer import Device, find_files, read_lines, wait_until


def device_folder(server):
    for root, folders, _ in os.walk(server.data):
        if os.path.basename(root) == "Devices" and str(DEVICE_ID) in folders:
            return os.path.join(root, str(DEVICE_ID))
    return None


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def test_the_last_records_are_kept_without_passwords(device_server):
    server, password = device_server
    auth_code = "sms-" + password[:8]
    with Device("127.0.0.1", server.tcp_port, DEVICE_ID, password) as device:
        device.send_config(SMSCommandAuthCode=auth_code, ConfigPassword="cfg-" + password[:6], DeviceModel="E2E Model")
        assert wait_until(lambda: "Found Capture Device" in server.log_text()), server.log_text()[-3000:]
        device.send_status()
        # An event behind the status: once it is in the events file, the
        # status before it was handled too.
        device.send_event("User Event", Name="after-status")
        assert wait_until(lambda: any("after-status" in line
                                      for line in read_lines(find_files(server.data, "EventsLog_"))))
    assert server.stop() == 0
    folder = device_folder(server)
    assert folder, "no device folder below %s" % server.data
    status = read(os.path.join(folder, "Status.xml"))
    assert "kzt:CaptureDeviceStatus" in status and "velvane test device" in status
    config = read(os.path.join(folder, "Config.xml"))
    assert "kzt:CaptureDeviceConfig" in config and "E2E Model" in config
    for secret in (password, auth_code, "cfg-" + password[:6]):
        assert secret not in config
