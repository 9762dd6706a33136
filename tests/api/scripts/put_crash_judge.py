"""After PUTs of /dav/<ACCOUNT>/r<N>.bin (N from 0 below ROUNDS) were each
cut by a kill -9 of the service during their commit, and two starts since:
every file is the new body whole (BODY), the old content whole (OLD, for
the odd rounds, which replaced a file) or absent, alike through /dav, the
tree's listing and the storage (the folder STORAGE); no hidden file of a
commit is left or listed."""

import os
import subprocess

from tavrin_api import Client, device_token, expect, file_content, pb, service_port, wait_until

client = Client()
account = os.environ["ACCOUNT"]
storage = os.environ["STORAGE"]
rounds = int(os.environ["ROUNDS"])
body = file_content(os.environ["BODY"])
old = os.environ["OLD"].encode()


def dav(method, path):
    url = f"http://127.0.0.1:{service_port()}/dav{path}"
    run = subprocess.run(["curl", "-s", "-g", "-X", method, "-H", "Depth: 1", "-w", "\n%{http_code}",
                          "-u", f"user:{device_token()}", url], capture_output=True, timeout=300)
    content, _, code = run.stdout.rpartition(b"\n")
    return int(code or b"0"), content


def listed():
    request = pb.ListSubFileRequest(path=account, force_refresh=True)
    return {item.name: item.size for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files}


def faults():
    found = []
    tree = listed()
    for n in range(rounds):
        name = f"r{n}.bin"
        allowed = [body] + ([old] if n % 2 else [])
        status, content = dav("GET", f"{account}/{name}")
        stored = file_content(os.path.join(storage, name))
        if status == 200:
            if content not in allowed:
                found.append((name, "served", len(content)))
            if tree.get(name) != len(content):
                found.append((name, "listed", tree.get(name), len(content)))
            if stored != content:
                found.append((name, "stored", None if stored is None else len(stored), len(content)))
        elif status == 404:
            if name in tree:
                found.append((name, "listed but not served"))
            if stored is not None:
                found.append((name, "stored but not served", len(stored)))
        else:
            found.append((name, "GET", status))
    hidden = [name for name in os.listdir(storage) if name.startswith(".tv-")]
    if hidden:
        found.append(("left on the storage", hidden))
    shown = [name for name in tree if name.startswith(".tv-")]
    if shown:
        found.append(("listed", shown))
    status, propfind = dav("PROPFIND", f"{account}/")
    if b".tv-" in propfind:
        found.append(("PROPFIND lists a hidden file", status))
    return found


wait_until(lambda: not faults(), "every file is whole or absent everywhere", seconds=240, status=faults)
print("ok")
