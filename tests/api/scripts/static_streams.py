"""File streams and playlists on "/static" against a local-folder account
("/local") and a WebDAV account ("/dav"): whole files, byte ranges as
players send them, previews, HEAD, missing files and folders, playlists,
a client that leaves in the middle, and the token rule for callers that are
not on the loopback interface."""

import http.client
import os
import socket
import subprocess
import time
import urllib.parse

from tavrin_api import DEVICE_TOKEN, HOME, PORT, Client, empty, expect, http_request, web_call, pb

HOST = f"127.0.0.1:{PORT}"
OTHER = os.environ.get("OTHER_HOST", "")
client = Client()


def pattern(size, seed=0):
    return bytes((i * 7 + seed) % 251 for i in range(size))


SMALL = pattern(1000)
BIG = pattern(1 << 20, 3)


def stream_path(path, preview="false", host=HOST):
    return f"/static/http/{host}/{preview}/" + urllib.parse.quote(path.lstrip("/"))


def web_client_handles():
    table = client.call("GetOpenFileTable", pb.GetOpenFileTableRequest(include_dir=False))
    return [text for text in table.open_files.values() if "WebClient" in text]


def expect_no_handles(what):
    # Handles are closed by a task of their own once the response has gone.
    for _ in range(200):
        if not web_client_handles():
            return
        time.sleep(0.05)
    expect(False, f"{what}: handles left open: {web_client_handles()}")


def curl(*args):
    run = subprocess.run(["curl", "-s", "-S", "-D", "-", *args], capture_output=True, timeout=60)
    expect(run.returncode == 0, f"curl {args}: {run.stderr!r}")
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return status, [(k.lower(), v) for k, v in headers], body


# A whole file: the headers in their order, the name encoded, every byte.
status, headers, body = curl(f"http://{HOST}{stream_path('/local/a b.mkv')}")
expect(status == 200, f"whole file: {status}")
names = ["content-type", "accept-ranges", "content-length", "content-range", "content-disposition"]
expect([k for k, _ in headers if k in names] == names, f"whole file headers: {headers}")
fields = dict(headers)
expect(fields["accept-ranges"] == "bytes" and fields["content-length"] == "1000" and
       fields["content-range"] == "bytes */1000", f"whole file headers: {headers}")
expect(fields["content-disposition"] == 'attachment; filename="a%20b.mkv"', f"{headers}")
expect(body == SMALL, "whole file: wrong body")

# Ranges as curl and players send them.
ranges = [
    ("100-199", 206, "bytes 100-199/1000", SMALL[100:200]),
    ("500-", 206, "bytes 500-999/1000", SMALL[500:]),
    ("-100", 206, "bytes 900-999/1000", SMALL[900:]),
    ("999-", 206, "bytes 999-999/1000", SMALL[999:]),
    # A start at or past the end: nothing to send, whatever the end.
    ("1000-", 416, "bytes */1000", b""),
    ("5000-", 416, "bytes */1000", b""),
    ("1000-1999", 416, "bytes */1000", b""),
    ("0-10,100-199", 206, "bytes 100-199/1000", SMALL[100:200]),
    ("-5000", 200, "bytes */1000", SMALL),
    ("500-100", 416, "bytes */1000", b""),
]
for spec, expected, content_range, content in ranges:
    status, headers, body = curl("-r", spec, f"http://{HOST}{stream_path('/local/a b.mkv')}")
    fields = dict(headers)
    expect(status == expected, f"range {spec}: {status}")
    expect(fields.get("content-range") == content_range, f"range {spec}: {fields}")
    expect(body == content, f"range {spec}: {len(body)} bytes")
    if status != 416:
        expect(fields["content-length"] == str(len(content)), f"range {spec}: {fields}")
expect_no_handles("ranges")

# Resuming a download that is complete leaves it whole, as a re-run of a
# download script does with curl -C - or wget -c.
download = os.path.join(HOME, "resumed a b.mkv")
url = f"http://{HOST}{stream_path('/local/a b.mkv')}"
for client_name, command in [("curl -C -", ["curl", "-s", "-S", "-C", "-", "-o", download, url]),
                             ("wget -c", ["wget", "-q", "-c", "-O", download, url])]:
    for what in ["first download", "resumed when complete"]:
        run = subprocess.run(command, capture_output=True, timeout=60)
        expect(run.returncode == 0, f"{client_name} {what}: exit {run.returncode} {run.stderr!r}")
        with open(download, "rb") as handle:
            expect(handle.read() == SMALL, f"{client_name} {what}: the file is not the stream's")
    os.remove(download)
expect_no_handles("resumed download")

# Previews show inline; anything else is a download.
for preview, inline in [("true", True), ("True", True), ("trueX", True), ("TRUE", False),
                        ("1", False), ("false", False)]:
    status, headers, _ = http_request("GET", stream_path("/local/a b.mkv", preview))
    expect(status == 200, f"preview {preview}: {status}")
    expect(("content-disposition" in headers) != inline, f"preview {preview}: {headers}")

# HEAD: the same headers, no body, no handle left.
status, headers, body = http_request("HEAD", stream_path("/local/a b.mkv"), {"range": "bytes=100-199"})
expect(status == 206 and headers["content-length"] == "100" and not body, f"HEAD: {status} {headers}")
expect(headers["content-range"] == "bytes 100-199/1000", f"HEAD: {headers}")
expect_no_handles("HEAD")

# An empty file, a missing one, a folder.
status, headers, body = http_request("GET", stream_path("/local/empty.mp4"))
expect(status == 200 and headers["content-length"] == "0" and body == b"", f"empty: {status} {headers}")
status, headers, body = http_request("GET", stream_path("/local/no such.mkv"))
expect(status == 404 and body == b"" and "content-type" not in headers, f"missing: {status} {headers}")
status, headers, body = http_request("GET", stream_path("/local/folder"))
expect(status == 500 and b"can't open a directory as file" in body and "content-type" not in headers,
       f"folder: {status} {body!r}")
expect_no_handles("failures")

# A media-style reader on one connection: seeks by ranges across a cloud file.
connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
for first, last in [(0, 65535), (700000, 700099), (1048000, None), (65536, 300000), (5, 5)]:
    spec = f"bytes={first}-" + ("" if last is None else str(last))
    connection.request("GET", stream_path("/dav/big.bin", "true"), headers={"range": spec})
    response = connection.getresponse()
    body = response.read()
    end = len(BIG) - 1 if last is None else last
    expect(response.status == 206, f"reader {spec}: {response.status}")
    expect(response.getheader("content-range") == f"bytes {first}-{end}/{len(BIG)}",
           f"reader {spec}: {response.getheader('content-range')}")
    expect(body == BIG[first:end + 1], f"reader {spec}: wrong bytes")
connection.close()
status, _, body = http_request("GET", stream_path("/dav/big.bin"))
expect(status == 200 and body == BIG, f"whole cloud file: {status}, {len(body)} bytes")
expect_no_handles("reader")

# A client that leaves after the first chunk ends the stream and its handle.
sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
sock.sendall(f"GET {stream_path('/dav/big.bin')} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
received = b""
while b"\r\n\r\n" not in received or len(received.partition(b"\r\n\r\n")[2]) < 1000:
    chunk = sock.recv(65536)
    expect(chunk, "the stream ended before its first chunk")
    received += chunk
expect(received.startswith(b"HTTP/1.1 200"), f"leaving client: {received[:40]!r}")
sock.close()
expect_no_handles("client that left")

# Playlists: media files only, in counting order, linked back to their streams.
status, headers, body = http_request("GET", stream_path("/dav/show.qlmrplaylist.m3u"))
expect(status == 200 and headers["content-type"] == "audio/x-mpegurl", f"playlist: {status} {headers}")
expect(headers["content-length"] == str(len(body)), f"playlist length: {headers}")
base = f"http://{HOST}/static/http/{HOST}/false/"
expected = "#EXTM3U\n" + "".join(
    f"#EXTINF:0,{name}\n{base}%2Fdav%2Fshow%2F{urllib.parse.quote(name, safe='')}\n"
    for name in ["a100.mkv", "a19.mkv", "ep2.mkv", "ep10.mkv", "song.MP3"])
expect(body.decode() == expected, f"playlist:\n{body.decode()}")
link = body.decode().splitlines()[6]
status, _, song = http_request("GET", link[len(f"http://{HOST}"):])
expect(status == 200 and song == b"ep2", f"playlist link {link}: {status} {song!r}")
status, headers, body = http_request("HEAD", stream_path("/dav/show.qlmrplaylist.m3u"))
expect(status == 200 and headers["content-length"] == str(len(expected)) and not body, f"playlist HEAD: {headers}")
status, headers, body = http_request("GET", stream_path("/dav/nothing.qlmrplaylist.m3u"))
expect(status == 404 and body == b"playlist folder not found" and "content-type" not in headers,
       f"missing playlist folder: {status} {body!r}")

if OTHER:
    target = stream_path("/local/a b.mkv", host=f"{OTHER}:{PORT}")
    quoted = urllib.parse.quote(DEVICE_TOKEN, safe="")
    cases = [
        ({}, target, 401),
        ({}, target + "?token=wrong", 401),
        ({"authorization": "Bearer wrong"}, target, 401),
        ({"authorization": "Bearer " + DEVICE_TOKEN}, target, 200),
        ({}, target + "?token=" + quoted, 200),
        ({}, target + "?check_expire=true&token=" + quoted, 200),
    ]
    for headers, path, expected_status in cases:
        status, _, body = http_request("GET", path, headers, host=OTHER)
        expect(status == expected_status, f"{OTHER} {path} {headers}: {status}")
        expect(body == (SMALL if status == 200 else b""), f"{OTHER} {path}: body")
    # Playlist links carry a stream token of their own on, so a player can
    # follow them; never the caller's token.
    playlist = stream_path("/dav/show.qlmrplaylist.m3u", host=f"{OTHER}:{PORT}")
    status, _, body = http_request("GET", playlist + "?token=" + quoted, host=OTHER)
    expect(status == 200, f"{OTHER} playlist: {status}")
    links = [line for line in body.decode().splitlines() if line.startswith("http")]
    expect(links and all("?token=st1." in line for line in links), f"links: {links}")
    expect(DEVICE_TOKEN not in body.decode() and quoted not in body.decode(), "the caller's token in a playlist")
    status, _, song = http_request("GET", links[2][len(f"http://{OTHER}:{PORT}"):], host=OTHER)
    expect(status == 200 and song == b"ep2", f"{OTHER} playlist link: {status}")
# Stream tokens: a playlist fetched with a token under a name that is not a
# loopback one (so the token rule applies) links its files with a token
# that opens the streams below its folder and nothing else.
REBOUND = {"host": "evil.example"}
quoted = urllib.parse.quote(DEVICE_TOKEN, safe="")
status, _, body = http_request("GET", stream_path("/local/show.qlmrplaylist.m3u") + "?token=" + quoted, REBOUND)
expect(status == 200, f"stream token playlist: {status}")
text = body.decode()
expect(DEVICE_TOKEN not in text and quoted not in text, f"the caller's token in a playlist:\n{text}")
links = [line for line in text.splitlines() if line.startswith("http")]
expect(len(links) == 2 and all("?token=st1." in line for line in links), f"stream token links: {links}")
link = links[0][len(f"http://{HOST}"):]
stream_token = urllib.parse.unquote(link.split("?token=", 1)[1])
status, _, content = http_request("GET", link, REBOUND)
expect(status == 200 and content == b"one", f"link below the folder: {status} {content!r}")
token_query = "?token=" + urllib.parse.quote(stream_token, safe="")
status, _, content = http_request("GET", stream_path("/local/show/sub/two.mkv") + token_query, REBOUND)
expect(status == 200 and content == b"deeper", f"deeper below the folder: {status} {content!r}")
refused = [
    stream_path("/local/a b.mkv") + token_query,
    stream_path("/local/show2/x.mkv") + token_query,
    stream_path("/local/show") + token_query,
    stream_path("/local/show/../a b.mkv") + token_query,
    "/static/http/x/false/%2Flocal%2Fshow%2F..%2Fa%20b.mkv" + token_query,
    stream_path("/local/show.qlmrplaylist.m3u") + token_query,
    "/log/" + sorted(n for n in os.listdir(os.path.join(HOME, "log")) if n.endswith(".log"))[0] + token_query,
]
for target in refused:
    status, _, content = http_request("GET", target, REBOUND)
    # A path that climbs may already be turned away by the router.
    allowed = (400, 401, 404) if ".." in urllib.parse.unquote(target) else (401,)
    expect(status in allowed and content == b"", f"stream token on {target}: {status}")
tampered = stream_token[:-1] + ("0" if stream_token[-1] != "0" else "1")
status, _, _ = http_request("GET", link.split("?")[0] + "?token=" + urllib.parse.quote(tampered, safe=""), REBOUND)
expect(status == 401, f"tampered stream token: {status}")
answer = web_call("GetRunningInfo", empty(), pb.RunningInfoResult, token=stream_token)
expect(answer.status == 16, f"stream token on the API: {answer.status} {answer.message}")
# Links of older playlists carried an API token: it still works as one.
status, _, content = http_request("GET", link.split("?")[0] + "?token=" + quoted, REBOUND)
expect(status == 200 and content == b"one", f"old link with the API token: {status}")
print("ok")
