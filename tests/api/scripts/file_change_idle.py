"""A handle left idle: PHASE=open creates and writes a file and prints its
handle; PHASE=check waits for the written content on the share (the
service closed the handle) and finds the handle gone."""

import os

from file_change_checks import check, expect_status, share_content, wait_until
from tavrin_api import Client, pb

client = Client()
if os.environ["PHASE"] == "open":
    fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/up", file_name="idle.txt")).value
    written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, length=4, buffer=b"kept"))
    check(written.value == 4, f"written: {written}")
    print(f"fh={fh}")
else:
    fh = int(os.environ["FH"])
    wait_until(lambda: share_content("up/idle.txt") == b"kept", "idle.txt uploaded")
    expect_status(client, "WriteToFile", pb.WriteFileRequest(file_handle=fh, length=1, buffer=b"x"),
                  "NOT_FOUND", text=f"find_entry_by_fh {fh} not found in fh_table")
    expect_status(client, "CloseFile", pb.CloseFileRequest(file_handle=fh), "NOT_FOUND")
    print("ok")
