"""RestartService: the serving process ends while the call is open (no
reply), the supervisor starts a new one at once, and that one answers on
the same port with the same machine id."""

import sys
import time

import tavrin_api as api


def machine_id(client):
    return client.call("GetMachineId", api.empty()).value


before = machine_id(api.Client())
code, details = api.Client().status("RestartService", api.empty(), timeout=120)
# The process ended under the open call: the connection went away. A reply,
# or a call still open when the deadline came, means it did not end.
if code != "UNAVAILABLE":
    sys.exit(f"RestartService answered {code} {details!r}")

deadline = time.monotonic() + 120
while True:
    code, details = api.Client().status("GetMachineId", api.empty(), timeout=10)
    if code == "OK":
        break
    if code != "UNAVAILABLE" or time.monotonic() > deadline:
        sys.exit(f"no serving process after the restart: {code} {details!r}")
    time.sleep(0.2)

after = machine_id(api.Client())
if after != before:
    sys.exit(f"machine id {after!r} after the restart, {before!r} before")
print("restarted")
