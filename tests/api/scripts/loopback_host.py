"""The log files without a token from the loopback interface only when the
request names a loopback host: a page that points a name of its own at
127.0.0.1 (DNS rebinding) needs the token, over HTTP/1.1 and HTTP/2."""

import os
import socket
import subprocess
import urllib.parse

from tavrin_api import DEVICE_TOKEN, HOME, PORT, expect, http_request

names = sorted(n for n in os.listdir(os.path.join(HOME, "log")) if n.endswith(".log"))
expect(names, "no log file")
path = "/log/" + names[0]

hosts = [
    ("localhost", 200), (f"localhost:{PORT}", 200), ("LocalHost:1", 200), ("app.localhost", 200),
    (f"a.b.localhost:{PORT}", 200), (f"127.0.0.1:{PORT}", 200), ("127.9.8.7", 200), (f"[::1]:{PORT}", 200),
    ("[::1]", 200),
    ("evil.example", 401), (f"evil.example:{PORT}", 401), ("localhost.evil.example", 401),
    ("127.0.0.1.evil.example", 401), ("localhost:", 401), ("localhost:http", 401), ("[::2]", 401),
    ("[::1]x", 401), ("128.0.0.1", 401), ("0x7f.0.0.1", 401), ("", 401), ("xlocalhost", 401),
]


def curl_http2(host, target):
    run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                          "--http2-prior-knowledge", "-H", f"Host: {host}",
                          f"http://127.0.0.1:{PORT}{target}"], capture_output=True, timeout=60)
    expect(run.returncode == 0, f"curl: {run.stderr!r}")
    status, version = run.stdout.decode().split()
    expect(version == "2", f"not HTTP/2: {version}")
    return int(status)


for host, expected in hosts:
    status, _, _ = http_request("GET", path, {"host": host})
    expect(status == expected, f"HTTP/1.1 Host {host!r}: {status}, expected {expected}")
    if host:
        status = curl_http2(host, path)
        expect(status == expected, f"HTTP/2 :authority {host!r}: {status}, expected {expected}")

# A rebinding name with the token is served.
quoted = urllib.parse.quote(DEVICE_TOKEN, safe="")
status, _, _ = http_request("GET", path + "?token=" + quoted, {"host": "evil.example"})
expect(status == 200, f"rebinding name with the token: {status}")
expect(curl_http2("evil.example", path + "?token=" + quoted) == 200, "HTTP/2 rebinding name with the token")

# Neither Host nor :authority: HTTP/1.0 without a Host needs the token.
sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
sock.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
answer = b""
while True:
    chunk = sock.recv(65536)
    if not chunk:
        break
    answer += chunk
sock.close()
expect(answer.startswith(b"HTTP/1.0 401") or answer.startswith(b"HTTP/1.1 401"), f"no Host: {answer[:40]!r}")
print("ok")
