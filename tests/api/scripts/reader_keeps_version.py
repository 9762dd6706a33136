"""Readers started before a /dav PUT over their file, reading slowly, on the
account ACCOUNT (its files in STORAGE, uploads waiting 600 s): each gets the
version it started with whole, or the new one whole, never a part of each.
Cases: a file at its storage, a file whose content waits for its upload, a
file at its storage whose new version waits for its upload. Readers: a /dav
GET and a file stream (/static). PHASE "read" does it; PHASE "after" (a
restart with uploads on) checks that the storage holds the last version
and the temporary folder nothing the files no longer use."""

import http.client
import os
import socket
import subprocess

from tavrin_api import Client, device_token, expect, file_content, pb, service_port, wait_until

account = os.environ["ACCOUNT"]
storage = os.path.join(os.environ["STORAGE"], "rk")
phase = os.environ["PHASE"]
home = os.environ["TAVRIN_HOME"]
size = 24 << 20


def version(n):
    return bytes((i * 7 + n * 13) % 251 for i in range(size - n * 4099))


class SlowConnection(http.client.HTTPConnection):
    """A connection with a small receive buffer, so that the service sends
    no more than a little ahead of what the reader took."""

    def connect(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
        self.sock.settimeout(120)
        self.sock.connect((self.host, self.port))


def auth():
    import base64
    return {"Authorization": "Basic " + base64.b64encode(f"user:{device_token()}".encode()).decode()}


def start_read(reader, name):
    connection = SlowConnection("127.0.0.1", service_port())
    if reader == "dav":
        connection.request("GET", f"/dav{account}/rk/{name}", headers=auth())
    else:
        connection.request("GET", f"/static/http/127.0.0.1:{service_port()}/false{account}/rk/{name}")
    response = connection.getresponse()
    expect(response.status == 200, f"{reader} read of {name}: {response.status}")
    return connection, response, response.read(64 << 10)


def rest(response):
    """What the reader still gets; a body cut short is what it got."""
    try:
        return response.read()
    except http.client.IncompleteRead as cut:
        return cut.partial


def put(name, content):
    body = home + "-reader-body"
    with open(body, "wb") as out:
        out.write(content)
    run = subprocess.run(["curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "-T", body,
                          "-u", f"user:{device_token()}",
                          f"http://127.0.0.1:{service_port()}/dav{account}/rk/{name}"],
                         capture_output=True, timeout=300)
    return int(run.stdout or b"0")


def listed():
    request = pb.ListSubFileRequest(path=f"{account}/rk", force_refresh=True)
    return {item.name: item.size for reply in Client().stream("GetSubFiles", request) for item in reply.cloud_files}


def which(got, versions):
    for n, content in versions.items():
        if got == content:
            return n
    return f"a mix of {len(got)} bytes"


# name: how its first version comes to be; the versions the readers start with
cases = {
    "stored.bin": "at the storage",
    "waiting.bin": "put",
    "over.bin": "at the storage, then put",
}

if phase == "read":
    for name, how in cases.items():
        if how.startswith("at the storage"):
            with open(os.path.join(storage, name), "wb") as out:
                out.write(version(0))
        else:
            expect(put(name, version(0)) in (200, 201, 204), f"first PUT of {name}")
    expect(set(listed()) == set(cases), f"listing: {listed()}")
    for name, how in cases.items():
        if how.endswith("then put"):
            expect(put(name, version(1)) in (200, 201, 204), f"PUT of {name} over its stored version")
    results = []
    for name, how in cases.items():
        first = 1 if how.endswith("then put") else 0
        versions = {first: version(first), first + 1: version(first + 1)}
        readers = [(reader, *start_read(reader, name)) for reader in ("dav", "static")]
        status = put(name, versions[first + 1])
        expect(status in (200, 201, 204), f"PUT of {name} while it is read: {status}")
        for reader, connection, response, begun in readers:
            got = begun + rest(response)
            connection.close()
            results.append((name, reader, first, which(got, versions)))
        _, response, begun = start_read("dav", name)
        expect(begun + rest(response) == versions[first + 1], f"a GET of {name} after the PUT")
    mixed = [result for result in results if result[2] != result[3] and result[3] != result[2] + 1]
    expect(not mixed, f"readers that got no version whole (name, reader, started with, got): {results}")
    print("readers:", results)
else:
    last = {name: version(2 if how.endswith("then put") else 1) for name, how in cases.items()}
    stored = lambda: {name: file_content(os.path.join(storage, name)) == content for name, content in last.items()}
    wait_until(lambda: all(stored().values()), "the storage holds each file's last version", seconds=180,
               status=stored)
    temp = os.path.join(home, "temp")
    left = lambda: [name for name in os.listdir(temp) if os.path.isfile(os.path.join(temp, name))]
    wait_until(lambda: not left(), "no local copy left once the uploads are done", seconds=120, status=left)
print("ok")
