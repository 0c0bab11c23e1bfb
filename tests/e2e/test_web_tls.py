"""The administration login over TLS on the messaging port: the session
cookie is marked Secure there."""

import subprocess

from kzt_web import admin_password_hash, form
from conftest import settings_document
from test_links_tls import make_identity


def test_admin_login_over_tls_sets_a_secure_cookie(servers, tmp_path, random_password):
    key, certificate = make_identity(tmp_path)
    settings = ('<kzt:AdminPasswordHash>%s</kzt:AdminPasswordHash>'
                '<kzt:Certificate kzt:Enable="true">%s</kzt:Certificate>'
                '<kzt:PrivateKey kzt:Enable="true">%s</kzt:PrivateKey>'
                % (admin_password_hash(random_password), certificate, key))
    server = servers.start(settings=settings_document(input_threads=2, limits=settings))
    server.wait_ready()
    body = form(password=random_password)
    request = (b"POST /admin/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
               % len(body)) + body
    result = subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % server.tcp_port, "-tls1",
         "-cipher", "AES128-SHA:@SECLEVEL=0", "-legacy_server_connect", "-quiet", "-ign_eof"],
        input=request, capture_output=True, timeout=60)
    reply = result.stdout.decode("latin-1")
    assert reply.startswith("HTTP/1.1 200 OK"), reply[:300] + result.stderr.decode("latin-1")[-500:]
    assert "; Path=/admin; HttpOnly; SameSite=Strict; Secure\r\n" in reply
    assert "<title>Login Successful</title>" in reply
