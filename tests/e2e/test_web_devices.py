"""Viewer logins seen through the device queries: a viewer logged in by
Basic or Digest sees only the devices it has access to."""

import base64

from conftest import access_tables, settings_document
from kzt_peer import Device, wait_until
from kzt_web import Link, digest_authorization

USER = "alice"


def test_devices_summary_lists_only_the_logged_in_viewers_devices(servers, random_password):
    device_passwords = {1001: "d1-" + random_password, 1002: "d2-" + random_password}
    settings = settings_document(input_threads=2, log_level=1,
                                 access=access_tables(devices=device_passwords, users={USER: random_password},
                                                      user_devices=[(USER, 1001, "Passive")], default_level="Forbidden"))
    server = servers.start(settings=settings)
    server.wait_ready()
    devices = [Device("127.0.0.1", server.tcp_port, device_id, password)
               for device_id, password in device_passwords.items()]
    try:
        for device in devices:
            device.send_config()
            device.send_status()
        assert wait_until(lambda: server.log_text().count("Found Capture Device") >= 2), server.log_text()[-3000:]

        def summary(headers):
            link = Link(server.tcp_port)
            try:
                return link.exchange("GET", "/queries/getdevicessummary", headers=headers).text
            finally:
                link.close()

        anonymous = summary([])
        assert "kzt:Message" in anonymous and "1001" not in anonymous and "1002" not in anonymous
        token = base64.b64encode(("%s:%s" % (USER, random_password)).encode()).decode()
        basic = summary([("Authorization", "Basic " + token)])
        assert "1001" in basic and "1002" not in basic

        link = Link(server.tcp_port)
        challenge = link.exchange("GET", "/websocket_auth").header("WWW-Authenticate")
        authorization = digest_authorization(challenge, USER, random_password, "GET", "/queries/getdevicessummary")
        digest = link.exchange("GET", "/queries/getdevicessummary", headers=[("Authorization", authorization)]).text
        link.close()
        assert "1001" in digest and "1002" not in digest
    finally:
        for device in devices:
            device.sock.close()
