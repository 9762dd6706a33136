"""What the scripts of the WebDAV account (named "dav" in the tree, its
server's folder in STORAGE) share: requests through the service's /dav made
with curl, as scripts of the share make them, and the files the server's
folder holds."""

import os
import subprocess

from tavrin_api import device_token, file_content, service_port


def dav_folder(folder):
    """A function that makes one request with curl on a path below the
    tree's `folder` (such as "/dav/m") through /dav, with the device token,
    and gives its HTTP status (0 when no answer came) and body; `headers`
    are "Name: value" lines."""
    def dav(method, path, body=None, headers=()):
        command = ["curl", "-s", "-g", "-X", method, "-w", "\n%{http_code}", "-u", f"user:{device_token()}"]
        for header in headers:
            command += ["-H", header]
        if body is not None:
            command += ["--data-binary", "@-"]
        url = f"http://127.0.0.1:{service_port()}/dav{folder}/{path}"
        run = subprocess.run(command + [url], input=body, capture_output=True, timeout=120)
        got, _, code = run.stdout.rpartition(b"\n")
        return int(code or b"0"), got
    return dav


def files_below(folder):
    """Each file below `folder` of the disk by its path relative to it, with
    its content (None for one that went before it was read)."""
    found = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = file_content(path)
    return found
