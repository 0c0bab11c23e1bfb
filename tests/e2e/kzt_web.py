"""HTTP helpers of the web tests: raw requests over sockets, the stored form of
an administrator password, and a server started with web settings."""

import hashlib
import os
import re
import secrets
import socket
import time

from conftest import access_tables, settings_document

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILT_IN_FILES = os.path.join(SOURCE_DIR, "web", "core", "files")


def admin_password_hash(password):
    """The stored form of an administrator password (salted scrypt), as the
    server's --set-admin-password writes it."""
    salt = secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode(), salt=salt, n=1 << 15, r=8, p=1, maxmem=64 * 1024 * 1024, dklen=32)
    return "scrypt$15$8$1$%s$%s" % (salt.hex(), digest.hex())


def web_settings(admin_password=None, users=None, user_devices=None, limits="", input_threads=2):
    admin = ""
    if admin_password is not None:
        admin = "<kzt:AdminPasswordHash>%s</kzt:AdminPasswordHash>" % admin_password_hash(admin_password)
    access = access_tables(users=users or {}, user_devices=user_devices)
    return settings_document(input_threads=input_threads, access=access,
                             limits=admin + ("<kzt:Limits>%s</kzt:Limits>" % limits if limits else ""), log_level=1)


def start_web_server(servers, **options):
    server = servers.start(settings=web_settings(**options))
    server.wait_ready()
    return server


class Reply:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            self.headers.append((name, value))

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def all(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


class Link:
    """One keep-alive HTTP link to the server."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, path, headers=(), body=b"", host="127.0.0.1"):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % host]
        lines += ["%s: %s" % item for item in headers]
        if body or method == "POST":
            lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def read_reply(self, head_only=False, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buffer:
            self._receive(deadline)
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        match = re.search(rb"(?i)\r\ncontent-length: (\d+)", head)
        length = 0 if head_only or not match else int(match.group(1))
        while len(rest) < length:
            self._receive(deadline)
            rest = self.buffer.partition(b"\r\n\r\n")[2]
        self.buffer = rest[length:]
        return Reply(head + b"\r\n\r\n" + rest[:length])

    def exchange(self, method, path, **options):
        head_only = method == "HEAD"
        self.request(method, path, **options)
        return self.read_reply(head_only=head_only)

    def closed_within(self, seconds):
        """True when the server closes the link within the time (what it
        sent before is kept in the buffer)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.buffer += data
        return False

    def _receive(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no complete reply; have %r" % self.buffer[:200])
        self.sock.settimeout(remaining)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("link closed; have %r" % self.buffer[:200])
        self.buffer += data


def exchange(port, method, path, **options):
    link = Link(port)
    try:
        return link.exchange(method, path, **options)
    finally:
        link.close()


def form(**fields):
    from urllib.parse import urlencode
    return urlencode(fields).encode()


def cookie_value(reply, name):
    for value in reply.all("Set-Cookie"):
        if value.startswith(name + "="):
            return value[len(name) + 1:].split(";")[0]
    return None


def built_in_file(name):
    with open(os.path.join(BUILT_IN_FILES, name), "rb") as f:
        return f.read()


def digest_authorization(challenge, user, password, method, uri, cnonce="0a4f113b", nc="00000001"):
    """The Authorization value answering a Digest challenge (qop auth)."""
    fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    ha1 = hashlib.md5(("%s:%s:%s" % (user, fields["realm"], password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    response = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], nc, cnonce, ha2)).encode()).hexdigest()
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="%s", response="%s"'
            % (user, fields["realm"], fields["nonce"], uri, nc, cnonce, response))


def admin_login_reply(port, password, redirect=None):
    """The answer to an administrator login post (0.5 s after it)."""
    fields = {"password": password}
    if redirect is not None:
        fields["redirect"] = redirect
    return exchange(port, "POST", "/admin/login", body=form(**fields))
