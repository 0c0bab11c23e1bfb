#!/usr/bin/env python3
"""Web load of the messaging port beside nginx serving the same bytes.

Run by hand after a build: bench/web/web_load.py [build/service/velvane].
Starts the server with 4 polling threads and nginx with 4 workers on a
temporary root holding the same files, then measures with keep-alive
`wrk -t4 -c64 -d15s` (VELVANE_BENCH_SECONDS changes the duration):
  - "/swfobject.js" (the built-in file) against nginx's copy;
  - "/admin/login_page" against nginx serving the page's bytes;
and 1,000 concurrent administrator login posts with `ab -c 1000 -n 1000`,
whose answers are held 0.5 s by design (wrong passwords: after the lockout's
first failures they are refused without the slow hash).
Prints requests per second, the ratios, and the login answer times."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "service", "velvane")
SECONDS = int(os.environ.get("VELVANE_BENCH_SECONDS", "15"))

SETTINGS = """<?xml version="1.0" encoding="utf-8"?>
<kzt:ServerParameters xmlns:kzt="urn:velvane:kzt"><kzt:ServerAdminSettings>
<kzt:SNTPServer></kzt:SNTPServer>
<kzt:Threads><kzt:Input>4</kzt:Input></kzt:Threads>
<kzt:Limits><kzt:UnfinishedLinksPerAddress>5000</kzt:UnfinishedLinksPerAddress></kzt:Limits>
</kzt:ServerAdminSettings></kzt:ServerParameters>
"""

NGINX_CONF = """worker_processes 4;
pid %(root)s/nginx.pid;
error_log %(root)s/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    types { text/javascript js; text/html html; }
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s/www;
    }
}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("port %d never opened" % port)


def wrk(url):
    out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % SECONDS, url], capture_output=True, text=True,
                         check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    for tool in ("wrk", "ab", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing: scripts/install-deps.sh installs it" % tool)
    root = tempfile.mkdtemp(prefix="velvane-web-bench-")
    server = nginx = None
    try:
        port = free_port()
        os.makedirs(os.path.join(root, "data"))
        os.makedirs(os.path.join(root, "config"))
        with open(os.path.join(root, "settings.xml"), "w") as f:
            f.write(SETTINGS)
        server = subprocess.Popen([BINARY, "--foreground", "--data", os.path.join(root, "data"), "--config-dir",
                                   os.path.join(root, "config"), "--tcp-port", str(port), "--udp-port", "0",
                                   "--settings", os.path.join(root, "settings.xml")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)
        base = "http://127.0.0.1:%d" % port
        www = os.path.join(root, "www")
        os.makedirs(www)
        for path, name in (("/swfobject.js", "swfobject.js"), ("/admin/login_page", "login_page.html")):
            with urllib.request.urlopen(base + path) as reply, open(os.path.join(www, name), "wb") as f:
                f.write(reply.read())
        nginx_port = free_port()
        with open(os.path.join(root, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % {"root": root, "port": nginx_port})
        nginx_binary = shutil.which("nginx") or "/usr/sbin/nginx"
        nginx = subprocess.Popen([nginx_binary, "-c", os.path.join(root, "nginx.conf"), "-g", "daemon off;"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(nginx_port)
        nginx_base = "http://127.0.0.1:%d" % nginx_port

        results = {}
        for label, ours, theirs in (("swfobject.js", base + "/swfobject.js", nginx_base + "/swfobject.js"),
                                    ("admin login page", base + "/admin/login_page",
                                     nginx_base + "/login_page.html")):
            results[label] = (wrk(ours), wrk(theirs))
        for label, (ours, theirs) in results.items():
            print("%-18s velvane %10.0f req/s   nginx %10.0f req/s   ratio %.2f" % (label, ours, theirs,
                                                                                     ours / theirs))

        body = os.path.join(root, "login.txt")
        with open(body, "w") as f:
            f.write("password=not-the-password&redirect=main_menu")
        out = subprocess.run(["ab", "-q", "-r", "-s", "30", "-c", "1000", "-n", "1000", "-p", body, "-T",
                              "application/x-www-form-urlencoded", base + "/admin/login"],
                             capture_output=True, text=True).stdout
        failed = re.search(r"Failed requests:\s+(\d+)", out)
        table = re.search(r"Total:\s+(\d+)\s+(\d+)\s+[\d.]+\s+(\d+)\s+(\d+)", out)
        print("1000 concurrent admin login posts: failed %s, total ms min %s mean %s median %s max %s"
              % (failed.group(1) if failed else "?", *(table.groups() if table else ("?",) * 4)))
    finally:
        for process in (nginx, server):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
