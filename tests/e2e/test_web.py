"""HTTP on the messaging port: the hub's fixed replies, the built-in files,
viewer logins (form, Basic, Digest, cookie) and the administrator's pages,
against the real server with curl and raw sockets."""

import re
import subprocess
import time

import pytest

from kzt_web import (Link, admin_login_reply, built_in_file, cookie_value, digest_authorization, exchange, form, start_web_server)

USER = "alice"


@pytest.fixture
def web(servers, random_password):
    """A server with one viewer (alice) and an administrator password.
    Gives (server, viewer password, admin password)."""
    admin_password = "adm-" + random_password
    server = start_web_server(servers, admin_password=admin_password, users={USER: random_password})
    return server, random_password, admin_password


def curl(*args):
    result = subprocess.run(["curl", "-s", "-S", "--max-time", "20", *args], capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---- The hub's own paths ----

def test_not_found_bad_request_and_status_page_have_their_exact_form(web):
    server, _, _ = web
    port = server.tcp_port
    reply = exchange(port, "GET", "/no/such/page?x=1")
    assert reply.raw == b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nNot Found\r\n"
    # A POST is matched with its query: "/userlogin?x" is no path.
    assert exchange(port, "POST", "/userlogin?x=1", body=form(username="a", password="b")).status == 404
    # A login form without its password field is refused at once.
    reply = exchange(port, "POST", "/userlogin", body=form(username=USER))
    assert reply.raw == b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nBad Request\r\n"
    status = exchange(port, "GET", "/?x=1")
    assert status.status == 200 and status.header("Content-Type") == "text/html"
    assert "<th>Version</th><td>7.1.0.0</td>" in status.text and "<td>127.0.0.1</td>" in status.text
    assert status.header("Cache-Control") is None
    # Debug pages are closed unless the settings open them.
    assert exchange(port, "GET", "/queries/threadstacks").status == 404
    assert exchange(port, "GET", "/debug/binarypacketspool").status == 404


@pytest.mark.parametrize("path,name,content_type", [
    ("/swfobject.js", "swfobject.js", "text/javascript"),
    ("/expressinstall.swf", "expressInstall.swf", "application/x-shockwave-flash"),
    ("/expressInstall.swf", "expressInstall.swf", "application/x-shockwave-flash"),
    ("/images/back.gif", "back.gif", "image/gif"),
    ("/images/text.jpg", "text.jpg", "image/jpg"),
    ("/FavIcon.ICO", "favicon.ico", "image/vnd.microsoft.icon"),
])
def test_built_in_files_are_served_whole_and_cacheable(web, path, name, content_type):
    server, _, _ = web
    expected = built_in_file(name)
    reply = exchange(server.tcp_port, "GET", path)
    assert reply.status == 200
    assert reply.header("Content-Type") == content_type
    assert reply.body == expected
    assert reply.header("Cache-Control") is None
    head = exchange(server.tcp_port, "HEAD", path)
    assert head.status == 200 and head.body == b""
    assert int(head.header("Content-Length")) == len(expected)


def test_policy_identity_and_folder_redirects(web):
    server, _, _ = web
    port = server.tcp_port
    policy = exchange(port, "GET", "/crossdomain.xml")
    assert policy.header("Content-Type") == "text/xml"
    assert '<allow-access-from domain="*" secure="false"/>\r\n' in policy.text
    ident = exchange(port, "GET", "/fcs/ident")
    assert "<ip>127.0.0.1:%d</ip>" % port in ident.text
    redirect = exchange(port, "GET", "/Recordings")
    assert "content='0;url=/Recordings/'" in redirect.text and "<title>Redirect</title>" in redirect.text
    assert exchange(port, "GET", "/recordings").status == 404


def test_keep_alive_link_answers_pipelined_requests_in_order(web):
    server, _, _ = web
    link = Link(server.tcp_port)
    link.send(b"GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
              b"HEAD /swfobject.js HTTP/1.1\r\nHost: x\r\n\r\n")
    assert link.read_reply().status == 200
    assert link.read_reply().status == 404
    head = link.read_reply(head_only=True)
    assert head.status == 200 and int(head.header("Content-Length")) == len(built_in_file("swfobject.js"))
    link.close()


# ---- Viewer logins ----

def test_viewer_form_login_answers_after_half_a_second_with_its_cookie(web):
    server, password, _ = web
    port = server.tcp_port
    started = time.monotonic()
    reply = exchange(port, "POST", "/userlogin", body=form(username="  %s " % USER, password=password))
    elapsed = time.monotonic() - started
    assert elapsed >= 0.5
    assert reply.status == 200 and "User Login Successful" in reply.text
    assert "content='1;url=/user_menu'" in reply.text
    usid = cookie_value(reply, "usid")
    assert len(usid) == 16 and usid.endswith("==")
    assert reply.header("Set-Cookie") == "usid=%s; Path=/; SameSite=Lax" % usid
    # The cookie logs the next link in; logout names the user and clears it.
    logout = exchange(port, "GET", "/userlogout?redirect=/map", headers=[("Cookie", "usid=" + usid)])
    assert "<h1>Goodbye %s</h1>" % USER in logout.text
    assert logout.header("Set-Cookie") == "usid=; Path=/; SameSite=Lax"
    # The session is gone: the cookie names nobody any more.
    again = exchange(port, "GET", "/userlogout", headers=[("Cookie", "usid=" + usid)])
    assert "<h1>Goodbye </h1>" in again.text


def test_viewer_form_login_failure_and_unsafe_redirect(web):
    server, _, _ = web
    started = time.monotonic()
    reply = exchange(server.tcp_port, "POST", "/userlogin",
                     body=form(username=USER, password="wrong", redirect="https://elsewhere.example/"))
    assert time.monotonic() - started >= 0.5
    assert "User Login Failure!" in reply.text and cookie_value(reply, "usid") is None
    assert "elsewhere" not in reply.text
    # The login page writes the redirect back escaped.
    page = exchange(server.tcp_port, "GET", "/userlogin?redirect=%22%3E%3Cscript%3E")
    assert "<script>" not in page.text and "&quot;&gt;&lt;script&gt;" in page.text


def test_basic_login_with_curl_and_unpadded_credentials(web):
    server, password, _ = web
    base = "http://127.0.0.1:%d" % server.tcp_port
    text = curl("-u", "%s:%s" % (USER, password), base + "/userlogout").decode()
    assert "<h1>Goodbye %s</h1>" % USER in text
    assert "<h1>Goodbye </h1>" in curl("-u", "%s:wrong" % USER, base + "/userlogout").decode()
    # Credentials whose Base64 form is sent without its "=" padding.
    import base64
    token = base64.b64encode(("%s:%s" % (USER, password)).encode()).decode().rstrip("=")
    reply = exchange(server.tcp_port, "GET", "/userlogout", headers=[("Authorization", "Basic " + token)])
    assert "<h1>Goodbye %s</h1>" % USER in reply.text
    summary = curl("-u", "%s:%s" % (USER, password), base + "/queries/getdevicessummary").decode()
    assert "kzt:Message" in summary


def test_digest_login_after_the_delayed_challenge(web):
    server, password, _ = web
    link = Link(server.tcp_port)
    started = time.monotonic()
    challenge = link.exchange("GET", "/websocket_auth", host="127.0.0.1:%d" % server.tcp_port)
    assert time.monotonic() - started >= 0.9
    assert challenge.status == 401
    value = challenge.header("WWW-Authenticate")
    assert value.startswith('Digest realm="user@127.0.0.1",qop="auth",nonce="')
    authorization = digest_authorization(value, USER, password, "GET", "/userlogout")
    reply = link.exchange("GET", "/userlogout", headers=[("Authorization", authorization)])
    assert "<h1>Goodbye %s</h1>" % USER in reply.text
    link.close()
    # A wrong response logs nobody in.
    other = Link(server.tcp_port)
    wrong = digest_authorization(value, USER, "not-it", "GET", "/userlogout")
    reply = other.exchange("GET", "/userlogout", headers=[("Authorization", wrong)])
    assert "<h1>Goodbye </h1>" in reply.text
    other.close()


DEFAULT_UNAUTHORIZED_BODY = (b"<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head>"
                             b"<body><h1>401 Unauthorized.</h1></body></html>")


def test_delayed_challenge_without_a_page_of_its_own_sends_the_default_body(web, tmp_path):
    server, _, _ = web
    url = "http://127.0.0.1:%d/websocket_auth" % server.tcp_port
    headers_path = str(tmp_path / "headers")
    body = curl("-D", headers_path, url)
    with open(headers_path, "rb") as f:
        head = f.read()
    assert head.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), head
    assert b"\r\nContent-Type: text/html\r\n" in head, head
    assert b"\r\nContent-Length: 123\r\n" in head, head
    assert b'\r\nWWW-Authenticate: Digest realm="user@127.0.0.1",qop="auth",nonce="' in head, head
    assert body == DEFAULT_UNAUTHORIZED_BODY and len(body) == 123
    # The same bytes on a raw link, and nothing after them.
    link = Link(server.tcp_port)
    reply = link.exchange("GET", "/websocket_auth")
    assert reply.status == 401 and reply.body == DEFAULT_UNAUTHORIZED_BODY
    assert re.fullmatch(rb'HTTP/1\.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="user@127\.0\.0\.1",qop="auth",'
                        rb'nonce="[0-9A-F]{16}"\r\nContent-Type: text/html\r\nContent-Length: 123\r\n\r\n',
                        reply.raw[:-len(DEFAULT_UNAUTHORIZED_BODY)]), reply.raw
    assert not link.closed_within(0.5) and link.buffer == b""
    link.close()


def test_digest_answers_share_the_login_lockout(web):
    server, password, _ = web
    link = Link(server.tcp_port)
    challenge = link.exchange("GET", "/websocket_auth", host="127.0.0.1:%d" % server.tcp_port).header("WWW-Authenticate")
    link.close()
    # Five wrong answers from one address lock it out: the right one then
    # fails unchecked, like a wrong password.
    for _ in range(5):
        wrong = Link(server.tcp_port)
        reply = wrong.exchange("GET", "/userlogout",
                               headers=[("Authorization", digest_authorization(challenge, USER, "not-it", "GET", "/userlogout"))])
        assert "<h1>Goodbye </h1>" in reply.text
        wrong.close()
    right = Link(server.tcp_port)
    reply = right.exchange("GET", "/userlogout",
                           headers=[("Authorization", digest_authorization(challenge, USER, password, "GET", "/userlogout"))])
    assert "<h1>Goodbye </h1>" in reply.text
    right.close()
    assert "Login lockout (too many failed logins)" in server.log_text()


# ---- Administrator ----

def admin_login(port, password, redirect=None):
    return admin_login_reply(port, password, redirect)


def test_admin_login_main_menu_logout(web):
    server, _, admin_password = web
    port = server.tcp_port
    root = exchange(port, "GET", "/admin")
    assert "content='0;url=/admin/main_menu'" in root.text
    closed = exchange(port, "GET", "/admin/edit_user?name=a")
    assert "content='0;url=login_page?redirect=edit_user%3Fname%3Da'" in closed.text
    login_page = exchange(port, "GET", "/admin/login_page?redirect=users")
    assert "<title>Server Administration Login</title>" in login_page.text
    assert "name='redirect' value='users'" in login_page.text

    started = time.monotonic()
    wrong = admin_login(port, "not-the-password")
    assert time.monotonic() - started >= 0.5
    assert "Incorrect Administrator Password!" in wrong.text and cookie_value(wrong, "sid") is None

    started = time.monotonic()
    reply = admin_login(port, " %s " % admin_password, redirect="users")
    assert time.monotonic() - started >= 0.5
    assert "<title>Login Successful</title>" in reply.text and "content='1;url=users'" in reply.text
    sid = cookie_value(reply, "sid")
    assert len(sid) == 16
    assert reply.header("Set-Cookie") == "sid=%s; Path=/admin; HttpOnly; SameSite=Strict" % sid
    cookie = [("Cookie", "sid=" + sid)]
    menu = exchange(port, "GET", "/admin/main_menu", headers=cookie)
    assert "<title>Server Administration</title>" in menu.text
    assert "KZT Server Administration" in menu.text and "<h2>Storage</h2>" in menu.text
    assert "<a href='change_password_page'>Change Password</a>" in menu.text
    # A page of a later change is not found while logged in.
    assert exchange(port, "GET", "/admin/users", headers=cookie).status == 404

    logout = exchange(port, "GET", "/admin/logout", headers=cookie)
    assert "Logout Successful" in logout.text
    assert logout.header("Set-Cookie") == "sid=; Path=/admin; HttpOnly; SameSite=Strict"
    after = exchange(port, "GET", "/admin/main_menu", headers=cookie)
    assert "login_page?redirect=main_menu" in after.text


@pytest.mark.parametrize("redirect,target", [
    ("", "main_menu"),
    ("users", "users"),
    ("disconnect_remote_clients", "main_menu"),
    ("delete_user?name=a", "main_menu"),
    ("https://elsewhere.example/", "main_menu"),
    ("//elsewhere.example/x", "main_menu"),
    ("javascript:alert(1)", "main_menu"),
])
def test_admin_login_leads_only_to_read_only_pages_of_the_site(web, redirect, target):
    server, _, admin_password = web
    reply = admin_login(server.tcp_port, admin_password, redirect=redirect)
    assert "content='1;url=%s'" % target in reply.text


def test_admin_password_change(web):
    server, _, admin_password = web
    port = server.tcp_port

    def change(**fields):
        return exchange(port, "POST", "/admin/password_change", body=form(**fields))

    assert "Error: Missing old password" in change(newpass1="a", newpass2="a").text
    assert "Error: Missing new password" in change(oldpass="a", newpass1="a").text
    assert "Error: New passwords do not match" in change(oldpass="a", newpass1="a", newpass2="b").text
    assert "Error: New password may not be empty" in change(oldpass="a", newpass1="", newpass2=" ").text
    started = time.monotonic()
    assert "Error: Incorrect old password" in change(oldpass="wrong", newpass1="n1", newpass2="n1").text
    assert time.monotonic() - started >= 0.5
    reply = change(oldpass=admin_password, newpass1="second-secret", newpass2="second-secret")
    assert "<title>Password Changed</title>" in reply.text
    assert "Incorrect Administrator Password!" in admin_login(port, admin_password).text
    assert cookie_value(admin_login(port, "second-secret"), "sid")


def test_admin_post_from_another_site_is_refused(web):
    server, _, admin_password = web
    port = server.tcp_port
    reply = exchange(port, "POST", "/admin/password_change",
                     headers=[("Origin", "http://127.0.0.1:1")],
                     body=form(oldpass=admin_password, newpass1="x", newpass2="x"))
    assert "Error: Request refused" in reply.text
    same = exchange(port, "POST", "/admin/login", headers=[("Origin", "http://127.0.0.1:%d" % port)],
                    host="127.0.0.1:%d" % port, body=form(password=admin_password))
    assert cookie_value(same, "sid")
    # The password was not changed by the refused post.
    assert cookie_value(admin_login(port, admin_password), "sid")


def test_admin_login_is_locked_out_after_repeated_failures(web):
    server, _, admin_password = web
    port = server.tcp_port
    for _ in range(5):
        assert "Incorrect" in admin_login(port, "guess").text
    # Locked out: even the right password fails, looking the same.
    assert "Incorrect Administrator Password!" in admin_login(port, admin_password).text


def test_debug_pages_answer_when_the_settings_open_them(servers):
    server = start_web_server(servers, limits="<kzt:DebugPages>1</kzt:DebugPages>")
    stacks = exchange(server.tcp_port, "GET", "/queries/threadstacks")
    assert stacks.status == 200 and stacks.header("Content-Type") == "text/plain"
    assert 0 < len(stacks.body) <= 16384
    pool = exchange(server.tcp_port, "GET", "/debug/binarypacketspool")
    assert pool.status == 200 and "<h1>Binary Packets Pool Dump</h1>" in pool.text
    assert pool.header("Cache-Control") is not None
