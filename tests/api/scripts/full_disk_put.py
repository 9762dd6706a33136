"""PUTs through /dav whose body fills the disk of the temporary folder
(TEMP, a small file system of its own) on its way in, over HTTP/1.1 and
HTTP/2: each is answered 507 and the file it was to replace in the
local-folder account ("/local" at LOCAL_ROOT) stays whole; once the failed
bodies are gone, a PUT that fits succeeds."""

import base64
import http.client
import os
import re
import subprocess
import tempfile

from tavrin_api import PORT, device_token, expect, wait_until

root = os.environ["LOCAL_ROOT"]
temp = os.environ["TEMP"]
token = device_token()
url = f"http://127.0.0.1:{PORT}/dav/local/kept.bin"
old = os.urandom(100 << 10)
big = b"y" * (8 << 20)


def put_http1(body):
    credentials = base64.b64encode(f"user:{token}".encode()).decode()
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    try:
        connection.request("PUT", "/dav/local/kept.bin", body=body, headers={"Authorization": "Basic " + credentials})
        return connection.getresponse().status
    finally:
        connection.close()


def put_http2(body):
    """nghttp: curl 7.88 takes the answer that comes before the whole body
    (with RST_STREAM NO_ERROR) for a framing error."""
    with tempfile.NamedTemporaryFile() as data:
        data.write(body)
        data.flush()
        credentials = base64.b64encode(f"user:{token}".encode()).decode()
        run = subprocess.run(["nghttp", "-v", "-n", "-t", "120", "-d", data.name, "-H", ":method: PUT",
                              "-H", "authorization: Basic " + credentials, url],
                             capture_output=True, text=True, check=False)
    found = re.search(r"recv \(stream_id=\d+\) :status: (\d+)", run.stdout)
    expect(found is not None, f"nghttp saw no answer: {run.returncode} {run.stdout[-2000:]} {run.stderr}")
    return int(found.group(1))


def staged_bodies():
    return [name for name in os.listdir(temp) if name.endswith(".davput")]


def kept():
    with open(os.path.join(root, "kept.bin"), "rb") as handle:
        return handle.read()


expect(put_http1(old) == 201, "the first PUT creates the file")
failures = []
for version, put in [("HTTP/1.1", put_http1), ("HTTP/2", put_http2)]:
    status = put(big)
    if status != 507:
        failures.append(f"{version}: PUT larger than the disk answered {status}, expected 507")
    if kept() != old:
        failures.append(f"{version}: the old file did not stay whole")
    wait_until(lambda: not staged_bodies(), f"the staged body of the {version} PUT is removed")
expect(not failures, "; ".join(failures))

new = os.urandom(200 << 10)
status = put_http1(new)
expect(status == 204, f"a PUT that fits after the full ones: {status}")
expect(kept() == new, "the PUT that fits replaced the file")
print("ok")
