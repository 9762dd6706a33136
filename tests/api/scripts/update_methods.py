"""The update methods without an update service: HasUpdate reports nothing
found, the methods that ask the service refuse, TestUpdate installs from a
folder inside the updates folder (UPDATES) and refuses any other
(ELSEWHERE)."""

import os
import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


reply = client.call("HasUpdate", api.empty())
check((reply.has_update, reply.new_version, reply.description) == (False, "", ""), f"HasUpdate: {reply}")
for method in ("CheckUpdate", "DownloadUpdate", "UpdateSystem"):
    got = client.status(method, api.empty())
    check(got == ("UNIMPLEMENTED", "the update service is not configured"), f"{method} answered {got}")
check(not client.call("GetAllTasksCount", api.empty()).has_update, "an update was reported")

elsewhere = os.environ["ELSEWHERE"]
for path in (elsewhere, os.path.join(os.environ["UPDATES"], "..", "elsewhere"), ""):
    got = client.status("TestUpdate", pb.FileRequest(path=path))
    check(got[0] == "INVALID_ARGUMENT", f"TestUpdate {path!r} answered {got}")
check(client.status("TestUpdate", pb.FileRequest(path=os.path.join(os.environ["UPDATES"], "inner"))) ==
      ("OK", ""), "TestUpdate inside the updates folder failed")
print("update methods ok")
