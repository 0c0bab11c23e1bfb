"""A TLS link on the messaging TCP port through the real server: openssl
s_client at the lowest protocol Debian's openssl still speaks (TLS 1.0 with
security level 0) sends an XML message whose first byte inside the session is
'<'; the server detects TLS, then the XML text format underneath it, counts
the link and lets it go when the client leaves. The server's identity is made
here at random and given through the settings."""

import subprocess
import time

from conftest import settings_document
from kzt_frames import maintenance, message
from kzt_links import status, wait_log, wait_status


def make_identity(folder):
    """A fresh RSA key (PKCS#1 PEM) and a self-signed certificate for localhost."""
    key = folder / "key.pem"
    certificate = folder / "cert.pem"
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(key), "2048"], check=True,
                   capture_output=True, timeout=60)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", str(key), "-subj", "/CN=localhost", "-days", "2",
                    "-out", str(certificate)], check=True, capture_output=True, timeout=60)
    return key.read_text(), certificate.read_text()


def test_xml_inside_tls_10_is_a_kzt_xml_link(servers, tmp_path):
    key, certificate = make_identity(tmp_path)
    identity = ('<kzt:Certificate kzt:Enable="true">%s</kzt:Certificate>'
                '<kzt:PrivateKey kzt:Enable="true">%s</kzt:PrivateKey>' % (certificate, key))
    server = servers.start(settings=settings_document(input_threads=2, pool_size=512, limits=identity, log_level=0))
    server.wait_ready()
    wait_status(server, 0)
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % server.tcp_port, "-tls1",
         "-cipher", "AES128-SHA:@SECLEVEL=0", "-legacy_server_connect", "-quiet"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The first byte inside the session is '<'.
        client.stdin.write(message(maintenance("Alive")).encode() + b"\n")
        client.stdin.flush()
        assert wait_log(server, "New SSL Connection", 20.0), server.log_text()[-3000:]
        assert wait_log(server, "New KZT XML Connection", 20.0), server.log_text()[-3000:]
        assert "Insecure XML connection ignored" not in server.log_text()
        wait_status(server, 1)
        # A second message on the same session keeps the link.
        client.stdin.write(message(maintenance("Alive")).encode() + b"\n")
        client.stdin.flush()
        time.sleep(0.5)
        assert client.poll() is None
        assert status(server)[0] == 1
    finally:
        client.stdin.close()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    wait_status(server, 0)
    assert server.stop() == 0
