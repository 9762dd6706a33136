"""A PUT over a file of the WebDAV account (its share in STORAGE) whose
content still waits for its upload, while the temporary folder has room for
the new body once but not twice (PHASE "put"): the PUT either replaces the
file whole or fails and leaves the waiting content whole, and a GET gives
that file whole. After a restart with uploads on (PHASE "after") the share
holds what the GET gave."""

import os
import subprocess

from tavrin_api import device_token, expect, file_content, service_port, wait_until

share = os.environ["STORAGE"]
phase = os.environ["PHASE"]
old = b"waiting content " * 65536
new = bytes(i % 251 for i in range(5 << 20))
body = os.environ["TAVRIN_HOME"] + "-put-body"


def dav(method, content=None):
    command = ["curl", "-s", "-g", "-X", method, "-w", "\n%{http_code}", "-u", f"user:{device_token()}"]
    if content is not None:
        with open(body, "wb") as out:
            out.write(content)
        command += ["-T", body]
    run = subprocess.run(command + [f"http://127.0.0.1:{service_port()}/dav/dav/w.bin"], capture_output=True,
                         timeout=120)
    got, _, code = run.stdout.rpartition(b"\n")
    return int(code or b"0"), got


if phase == "put":
    expect(dav("PUT", old)[0] == 201, "the first PUT")
    status, _ = dav("PUT", new)
    code, got = dav("GET")
    expect(code == 200, f"GET after the PUT: {code}")
    if status in (200, 201, 204):
        expect(got == new, f"the PUT answered {status} but GET gives {len(got)} bytes")
    else:
        expect(status == 507, f"the PUT answered {status}")
        expect(got == old, f"a failed PUT left {len(got)} bytes of the waiting {len(old)}")
    with open(os.environ["TAVRIN_HOME"] + "-put-expected", "wb") as out:
        out.write(got)
else:
    expected = file_content(os.environ["TAVRIN_HOME"] + "-put-expected")
    wait_until(lambda: file_content(os.path.join(share, "w.bin")) == expected, "the share holds what GET gave",
               seconds=120, status=lambda: len(file_content(os.path.join(share, "w.bin")) or b""))
    expect(dav("GET") == (200, expected), "GET after the restart")
print("ok")
