"""GetMachineId answers the MD5 digest, as 32 lower-case hex digits, of the
first id source in ID_SOURCES (paths joined by ":") that holds text, over
gRPC and gRPC-web alike, the same on every call."""

import hashlib
import os
import sys

from google.protobuf import wrappers_pb2

import tavrin_api as api


def first_id():
    for path in os.environ["ID_SOURCES"].split(":"):
        try:
            with open(path, encoding="utf-8") as source:
                text = source.read().strip()
        except OSError:
            continue
        if text:
            return text
    sys.exit("no id source holds text")


# The machine id file is written on first use: ask first, then read it.
client = api.Client()
answers = [client.call("GetMachineId", api.empty()).value for _ in range(2)]
web = api.web_call("GetMachineId", api.empty(), wrappers_pb2.StringValue)
if web.status != 0 or len(web.replies) != 1:
    sys.exit(f"gRPC-web GetMachineId: status {web.status} {web.message!r}")
answers.append(web.replies[0].value)
expected = hashlib.md5(first_id().encode()).hexdigest()
if answers != [expected] * 3:
    sys.exit(f"GetMachineId answered {answers}, expected {expected!r}")
print("machine id", expected)
