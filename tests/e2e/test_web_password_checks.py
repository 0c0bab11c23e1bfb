"""Administrator password checks against the real server: many logins with
the right password at once leave the messaging port free for every other
request, and logins past the bound of checks waiting are answered 503 at
once. Over raw sockets."""

import threading
import time

from kzt_web import Link, cookie_value, form, start_web_server

LOGINS = 40

BUSY_BODY = (b"<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Error</title>"
             b"</head><body><h1>Error: Too many password checks at once, please try again</h1></body></html>")
BUSY_REPLY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
              b"Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n"
              b"Retry-After: 1\r\n\r\n" % len(BUSY_BODY)) + BUSY_BODY


def login_request(password):
    body = form(password=password)
    return (b"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def post_logins(port, password, count):
    """Opens the links, then sends every login post at once; gives the links."""
    links = [Link(port, timeout=120.0) for _ in range(count)]
    request = login_request(password)
    for link in links:
        link.send(request)
    return links


def read_all(links, timeout):
    """Each link's reply and the moment it came, read side by side."""
    results = [None] * len(links)

    def read(index):
        reply = links[index].read_reply(timeout=timeout)
        results[index] = (time.monotonic(), reply)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(links))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_logins_in_flight_leave_the_port_answering_other_requests(servers):
    password = "adm-in-flight"
    server = start_web_server(servers, admin_password=password, input_threads=2,
                              limits="<kzt:UnfinishedLinksPerAddress>1000</kzt:UnfinishedLinksPerAddress>")
    port = server.tcp_port
    links = post_logins(port, password, LOGINS)
    # The posts are read and their checks under way when the plain request
    # comes; it must not wait behind forty slow hashes.
    time.sleep(0.2)
    probe = Link(port, timeout=120.0)
    probe.request("GET", "/")
    logins = [None]
    reader = threading.Thread(target=lambda: logins.__setitem__(0, read_all(links, 120.0)))
    reader.start()
    status = probe.read_reply(timeout=120.0)
    status_at = time.monotonic()
    reader.join()
    probe.close()
    assert status.status == 200
    # Every login's answer is held half a second after its check, so a port
    # that is not stalled answers the plain request before any login.
    first_login_at = min(at for at, _ in logins[0])
    assert status_at < first_login_at, "the status page waited %.2f s behind the logins" % (status_at - first_login_at)
    # And every login still gets in.
    for _, reply in logins[0]:
        assert reply.status == 200
        assert "<title>Login Successful</title>" in reply.text
        assert len(cookie_value(reply, "sid")) == 16
    for link in links:
        link.close()


def test_logins_past_the_waiting_bound_are_answered_busy_at_once(servers):
    password = "adm-busy"
    server = start_web_server(servers, admin_password=password,
                              limits="<kzt:UnfinishedLinksPerAddress>1000</kzt:UnfinishedLinksPerAddress>"
                                     "<kzt:MaxPasswordChecksInFlight>1</kzt:MaxPasswordChecksInFlight>"
                                     "<kzt:MaxPasswordChecksWaiting>2</kzt:MaxPasswordChecksWaiting>")
    links = post_logins(server.tcp_port, password, 12)
    results = read_all(links, 60.0)
    busy = [reply for _, reply in results if reply.status == 503]
    accepted = [reply for _, reply in results if reply.status == 200]
    # One runs and two wait at any time: of twelve posts sent together at
    # least three get in, and the others are refused without a hash.
    assert len(accepted) >= 3
    assert len(busy) >= 1
    assert len(busy) + len(accepted) == 12
    for reply in busy:
        assert reply.raw == BUSY_REPLY
    for reply in accepted:
        assert len(cookie_value(reply, "sid")) == 16
    for link in links:
        link.close()
    # A refusal is not a failed login: the address is not locked out.
    link = Link(server.tcp_port)
    link.send(login_request(password))
    assert link.read_reply(timeout=30.0).status == 200
    link.close()
