"""The log files from the loopback interface and from another address of
this machine: only the latter needs a token, in the header or the query."""

import os
import urllib.parse

from tavrin_api import DEVICE_TOKEN, HOME, PORT, Client, empty, expect, http_request

OTHER = os.environ["OTHER_HOST"]
names = sorted(n for n in os.listdir(os.path.join(HOME, "log")) if n.endswith(".log"))
expect(names, "no log file")
path = "/log/" + names[0]
with open(os.path.join(HOME, "log", names[0]), "rb") as f:
    start = f.read(64)

status, _, body = http_request("GET", path)
expect(status == 200 and body.startswith(start), f"loopback: {status}")
status, _, _ = http_request("GET", "/log/no-such.log")
expect(status == 404, f"loopback, missing file: {status}")

cases = [
    ({}, path, 401),
    ({"authorization": "Bearer wrong"}, path, 401),
    ({"authorization": "bearer " + DEVICE_TOKEN}, path, 401),
    ({}, path + "?token=wrong", 401),
    ({}, "/log/no-such.log", 401),
    ({"authorization": "Bearer " + DEVICE_TOKEN}, path, 200),
    ({}, path + "?token=" + urllib.parse.quote(DEVICE_TOKEN), 200),
    ({}, path + "?x=1&token=" + urllib.parse.quote(DEVICE_TOKEN), 200),
    ({"authorization": "Bearer " + DEVICE_TOKEN}, "/log/no-such.log", 404),
]
for headers, target, expected in cases:
    status, answer_headers, body = http_request("GET", target, headers, host=OTHER)
    expect(status == expected, f"{OTHER} {target} {headers}: {status}, expected {expected}")
    if expected == 200:
        expect(body.startswith(start), f"{target}: not the log file")
    if expected == 401:
        expect(not body, f"{target}: a refusal with a body")

# The API itself answers on that address as on the loopback one.
answer = Client(address=f"{OTHER}:{PORT}").status("GetRunningInfo", empty())
expect(answer[0] != "UNAUTHENTICATED", f"API on {OTHER}: {answer}")
answer = Client(None, address=f"{OTHER}:{PORT}").status("GetRunningInfo", empty())
expect(answer == ("UNAUTHENTICATED", "No valid auth token"), f"API on {OTHER} without a token: {answer}")
print("ok")
