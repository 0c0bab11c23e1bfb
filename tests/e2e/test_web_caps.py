"""What a peer of the messaging port can make an HTTP link hold or wait
for: each cap and deadline over raw sockets against the real server."""

import time

import pytest

from kzt_web import Link, start_web_server


@pytest.fixture
def server(servers):
    # Short deadlines so that the tests wait seconds, not tens of seconds.
    return start_web_server(servers, limits="<kzt:HttpHeaderSeconds>2</kzt:HttpHeaderSeconds>"
                                            "<kzt:HttpBodyIdleSeconds>2</kzt:HttpBodyIdleSeconds>")


def status_of(link):
    return link.buffer.split(b"\r\n", 1)[0].decode("latin-1")


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET / HTTP/1.1\r\n" + b"X-Filler: 1\r\n" * 101 + b"\r\n", "HTTP/1.1 431 Request Header Fields Too Large"),
    (b"POST /userlogin HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", "HTTP/1.1 413 content too large"),
    (b"POST /userlogin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "HTTP/1.1 411 Length Required"),
    (b"POST /userlogin HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400 Bad Request"),
])
def test_refused_requests_are_answered_and_the_link_closes(server, request_bytes, status):
    link = Link(server.tcp_port)
    link.send(request_bytes)
    assert link.closed_within(5.0)
    assert status_of(link) == status
    link.close()


def test_hundred_header_lines_and_a_long_line_still_pass(server):
    link = Link(server.tcp_port)
    # 99 filler lines, the Host line and one line of 1001 bytes, which is
    # dropped whole: the request is still answered.
    link.send(b"GET /crossdomain.xml HTTP/1.1\r\n" + b"X-Filler: 1\r\n" * 97 + b"X-Long: " + b"x" * 993 +
              b"\r\nHost: h\r\n\r\n")
    assert link.read_reply().status == 200
    link.close()


def test_unfinished_header_and_stalled_body_end_the_link(server):
    header = Link(server.tcp_port)
    header.send(b"GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\n")
    body = Link(server.tcp_port)
    body.send(b"POST /userlogin HTTP/1.1\r\nContent-Length: 40\r\n\r\nusername=a")
    idle = Link(server.tcp_port)
    started = time.monotonic()
    assert header.closed_within(6.0)
    assert body.closed_within(6.0)
    assert time.monotonic() - started >= 1.5
    assert header.buffer == b"" and body.buffer == b""
    # A link that has sent nothing yet is left to the usual idle time-out.
    assert not idle.closed_within(0.5)
    for link in (header, body, idle):
        link.close()


def test_request_split_at_every_byte_is_answered_as_a_whole(server):
    link = Link(server.tcp_port)
    request = b"POST /userlogin HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\nusername=ab&"
    for i in range(len(request)):
        link.send(request[i:i + 1])
        time.sleep(0.002)
    reply = link.read_reply()
    # A login form without its password field: the whole request was read.
    assert reply.status == 400
    link.close()
