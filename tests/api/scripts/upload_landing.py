"""Changes of a WebDAV account's file made while its upload lands: the
whole PUT body has left the service, and the server has not stored it yet.
The account's server (apache2 at APACHE_PORT, its files in SHARE) is reached
through a proxy on PROXY_PORT that keeps the last byte of one chosen PUT
back until the change has been answered by the server (the order a busy
network or server may give), or for a few seconds where no request of the
change comes. Whatever the order, the change made through "/dav" is what
the storage holds once the queue is empty: a deleted file is gone, a file
renamed over the uploading one is what the name holds."""

import base64
import http.client
import os
import socket
import threading
import time
import urllib.parse

from tavrin_api import DEVICE_TOKEN, PORT, Client, expect, file_content, pb, wait_until

SHARE = os.environ["SHARE"]
APACHE_PORT = int(os.environ["APACHE_PORT"])
PROXY_PORT = int(os.environ["PROXY_PORT"])
ACCOUNT = "/dav"
FOLDER = "land"
DAV_AUTH = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}
# How long the proxy keeps a body's last byte when no request of the change
# reaches the server: the change then waits for the upload's end.
UNSEEN_CHANGE_HOLD = 3.0

client = Client()


class Proxy:
    """Relays connections to apache2; once armed, keeps the last byte of the
    next PUT into the folder (under the file's name, or under an upload
    name of its own) until released."""

    def __init__(self):
        self.lock = threading.Lock()
        self.armed = False
        self.held = threading.Event()
        self.release = threading.Event()
        # The name whose change, once the server answered it, releases the
        # kept byte.
        self.watched = None
        listener = socket.create_server(("127.0.0.1", PROXY_PORT))
        threading.Thread(target=self.accept, args=(listener,), daemon=True).start()

    def arm(self, name):
        with self.lock:
            self.armed = True
            self.watched = f"/{FOLDER}/{name}"
            self.held.clear()
            self.release.clear()

    def accept(self, listener):
        while True:
            downstream, _ = listener.accept()
            upstream = socket.create_connection(("127.0.0.1", APACHE_PORT))
            answered = {"release": False}
            threading.Thread(target=self.requests, args=(downstream, upstream, answered), daemon=True).start()
            threading.Thread(target=self.replies, args=(upstream, downstream, answered), daemon=True).start()

    def replies(self, upstream, downstream, answered):
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                downstream.sendall(data)
                if answered["release"]:
                    answered["release"] = False
                    self.release.set()
        except OSError:
            pass
        finally:
            downstream.close()

    def requests(self, downstream, upstream, answered):
        buffer = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = downstream.recv(65536)
                    if not data:
                        upstream.shutdown(socket.SHUT_WR)
                        return
                    buffer += data
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                method, target = lines[0].split(b" ")[:2]
                path = urllib.parse.unquote(target.decode())
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                with self.lock:
                    keep = self.armed and method == b"PUT" and os.path.dirname(path).endswith("/" + FOLDER)
                    if keep:
                        self.armed = False
                    if method in (b"DELETE", b"MOVE") and self.watched and (
                            path.endswith(self.watched) or self.destination_is_watched(lines)):
                        answered["release"] = True
                upstream.sendall(head + b"\r\n\r\n")
                remaining = length
                while remaining > 0:
                    if not buffer:
                        buffer = downstream.recv(65536)
                        if not buffer:
                            break
                    piece, buffer = buffer[:remaining], buffer[remaining:]
                    remaining -= len(piece)
                    if keep and remaining == 0:
                        upstream.sendall(piece[:-1])
                        self.held.set()
                        self.release.wait()
                        piece = piece[-1:]
                    upstream.sendall(piece)
                # The rest of a body the client stopped sending never comes.
                if remaining > 0:
                    upstream.shutdown(socket.SHUT_WR)
                    return
        except OSError:
            pass

    def destination_is_watched(self, lines):
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"destination":
                return urllib.parse.unquote(value.strip().decode()).endswith(self.watched)
        return False


def dav(method, relative, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    connection.request(method, "/dav" + urllib.parse.quote(ACCOUNT + "/" + relative), body=body,
                       headers=dict(DAV_AUTH, **(headers or {})))
    response = connection.getresponse()
    response.read()
    connection.close()
    return response.status


def content(tag):
    seed = sum(tag.encode())
    return bytes((seed + i * 31) % 251 for i in range(1 << 20))


def uploads_left():
    reply = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return [row.key for row in reply.upload_files]


def stored(name):
    return file_content(os.path.join(SHARE, FOLDER, name))


def listed():
    request = pb.ListSubFileRequest(path=f"{ACCOUNT}/{FOLDER}", force_refresh=True)
    return sorted(item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files)


def put_stored(name, data):
    expect(dav("PUT", f"{FOLDER}/{name}", body=data) in (201, 204), f"PUT {name}")
    wait_until(lambda: stored(name) == data and not uploads_left(), f"{name} stored")


def change_while_landing(proxy, name, data, change):
    """PUT `data` to `name`, and once its upload's last byte is kept, make
    `change` (a function giving the /dav status): its status."""
    proxy.arm(name)
    expect(dav("PUT", f"{FOLDER}/{name}", body=data) in (201, 204), f"PUT {name} as it lands")
    wait_until(proxy.held.is_set, f"the upload of {name} reached its last byte")
    status = {}
    changing = threading.Thread(target=lambda: status.setdefault("code", change()))
    changing.start()
    # Where the change sends nothing to the server while the byte is kept
    # (it waits for the upload), the byte goes after a while.
    if not proxy.release.wait(UNSEEN_CHANGE_HOLD):
        proxy.release.set()
    changing.join(120)
    expect(not changing.is_alive(), f"the change of {name} never answered")
    wait_until(lambda: not uploads_left(), f"the uploads of {name} ended", seconds=120, status=uploads_left)
    return status.get("code")


def stored_names():
    """The files of the folder on the server's disk (apache2 keeps its
    properties in a ".DAV" folder beside them)."""
    return sorted(name for name in os.listdir(os.path.join(SHARE, FOLDER)) if not name.startswith("."))


def delete(name):
    return lambda: dav("DELETE", f"{FOLDER}/{name}")


def move_over(source, name):
    destination = f"http://127.0.0.1:{PORT}/dav" + urllib.parse.quote(f"{ACCOUNT}/{FOLDER}/{name}")
    return lambda: dav("MOVE", f"{FOLDER}/{source}", headers={"Destination": destination, "Overwrite": "T"})


# (what, the file, whether it is stored before, another stored file, the
# change, its status, the folder's files after, the content of the name).
CASES = [
    ("a new file deleted as its first upload lands", "new.bin", False, None, delete("new.bin"), 204, [], None),
    ("a stored file deleted as its new version lands", "again.bin", True, None, delete("again.bin"), 204, [],
     None),
    ("a file renamed over a stored file whose new version lands", "over.bin", True, "source.bin",
     move_over("source.bin", "over.bin"), 204, ["over.bin"], content("source.bin")),
    ("a file renamed over a new file as its first upload lands", "fresh.bin", False, "other.bin",
     move_over("other.bin", "fresh.bin"), 204, ["fresh.bin"], content("other.bin")),
]


def describe(data):
    if data is None:
        return "nothing"
    for _, name, _, other, *_ in CASES:
        for tag in (name + " v1", name + " v2", other):
            if tag and data == content(tag):
                return repr(tag)
    return f"{len(data)} other bytes"


def main():
    proxy = Proxy()
    expect(dav("MKCOL", FOLDER) == 201, "MKCOL")
    failures = []
    for what, name, stored_before, other, change, status, names_after, held_after in CASES:
        # Each case in a folder of its own, emptied before.
        for leftover in stored_names():
            os.remove(os.path.join(SHARE, FOLDER, leftover))
        if stored_before:
            put_stored(name, content(name + " v1"))
        if other:
            put_stored(other, content(other))
        code = change_while_landing(proxy, name, content(name + " v2"), change)
        outcome = (code, stored_names(), listed(), stored(name))
        print(f"{what}: status {outcome[0]}, stored {outcome[1]}, listed {outcome[2]}, "
              f"the name holds {describe(outcome[3])}")
        if outcome != (status, names_after, names_after, held_after):
            failures.append(f"{what}: status {code} (expected {status}), stored {outcome[1]} and listed "
                            f"{outcome[2]} (expected {names_after}), the name holds {describe(outcome[3])} "
                            f"(expected {describe(held_after)})")
    expect(not failures, "; ".join(failures))


main()
