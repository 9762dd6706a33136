"""A 115 open-platform account over the API against the fake platform.

PHASE=add: refused tokens register nothing; the tokens "at-77" add the
account "115open" of user 77, whose folders list; a QR sign-in with an empty
body is refused, one with the empty message streams the QR text, the status
lines and success; a client that leaves the stream after the QR text stops
its sign-in, which adds no account.
PHASE=restarted: the account is back and lists."""

import http.client
import os
import sys
import time
import urllib.parse

from tavrin_api import pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def wait_for(wanted):
    for _ in range(200):
        if client.accounts() == wanted:
            return
        time.sleep(0.1)
    sys.exit(f"accounts: {client.accounts()}, wanted {wanted}")


one = [("115open", "77")]

if os.environ["PHASE"] == "add":
    code, text = client.status("APILogin115OpenOAuth", pb.Login115OpenOAuthRequest(
        access_token="wrong", refresh_token="r", expires_in=3600))
    check(code != "OK" and "40140125" in text, f"refused tokens answered {code} {text}")
    check(client.accounts() == [], f"a refused sign-in registered {client.accounts()}")

    reply = client.call("APILogin115OpenOAuth", pb.Login115OpenOAuthRequest(
        access_token="at-77", refresh_token="rt", expires_in=3600))
    check(reply.success and reply.error_message == "", f"sign-in answered {reply}")
    check(client.accounts() == [("115open", "77")], f"accounts: {client.accounts()}")
    check(client.listed_names("/115open") == ["docs"], f"account folder: {client.listed_names('/115open')}")
    check(client.listed_names("/115open/docs") == ["hello.txt"], f"docs: {client.listed_names('/115open/docs')}")

    connection = http.client.HTTPConnection("127.0.0.1", api.PORT, timeout=30)
    headers = {"content-type": "application/grpc-web+proto", "x-grpc-web": "1"}
    headers.update(dict(api.auth_metadata()))
    connection.request("POST", f"/{api.SERVICE}/APILogin115OpenQRCode", b"", headers)
    response = connection.getresponse()
    response.read()
    answer = {k.lower(): v for k, v in response.getheaders()}
    got = (answer.get("grpc-status"), urllib.parse.unquote(answer.get("grpc-message", "")))
    check(got == ("13", "Missing request message."), f"an empty body answered {got}")

    items = [(item.status, item.message) for item in client.stream("APILogin115OpenQRCode", api.empty())]
    check(items == [(1, "qr-1"), (2, "Confirm on mobile"), (2, "Confirmed"), (3, "")], f"stream: {items}")

    # Offline tasks of the account.
    added = client.call("AddOfflineFiles", pb.AddOfflineFileRequest(
        urls="  " + "a" * 40 + "\r\nhttp://x/file\n\n", to_folder="/115open/docs"))
    check(added.success, f"offline add answered {added}")
    everything = client.call("ListAllOfflineFiles", pb.OfflineFileListAllRequest(
        cloud_name="115open", cloud_account_id="77", page=1))
    check((everything.quota.surplus, everything.quota.count) == (7, 10), f"quota: {everything.quota}")
    check([task.info_hash for task in everything.offline_files] == ["ha", "hb"], f"tasks: {everything}")
    check(everything.offline_files[0].status == pb.Finished and everything.offline_files[1].status == pb.Downloading,
          f"task states: {everything}")
    in_docs = client.call("ListOfflineFilesByPath", pb.FileRequest(path="/115open/docs"))
    check([task.info_hash for task in in_docs.offline_files] == ["ha"], f"folder tasks: {in_docs}")
    check((in_docs.quota.surplus, in_docs.quota.count) == (7, 10), f"folder quota: {in_docs.quota}")
    removed = client.call("RemoveOfflineFiles", pb.RemoveOfflineFilesRequest(
        cloud_name="115open", cloud_account_id="77", delete_files=True, info_hashes=["ha", "hb"]))
    check(removed.success, f"offline removal answered {removed}")
    code, text = client.status("AddSharedLink", pb.AddSharedLinkRequest(
        shared_link_url="https://x/s/1", to_folder="/115open/docs"))
    check(code != "OK" and "add_shared_link is not supported for 115open" in text, f"shared link: {code} {text}")

    stream = client.stub.APILogin115OpenQRCode(api.empty(), metadata=client.metadata, timeout=30)
    first = next(stream)
    check((first.status, first.message) == (1, "qr-1"), f"first item: {first}")
    stream.cancel()
    # The platform would confirm this scan on its fourth poll, a second
    # apart: by then a sign-in that went on would have added user 78.
    time.sleep(6)
    check(client.accounts() == one, f"a sign-in whose client left added {client.accounts()}")
else:
    wait_for(one)

check(client.listed_names("/115open") == ["docs"], f"account folder: {client.listed_names('/115open')}")
check("115open(78)" not in client.listed_names("/"), f"root: {client.listed_names('/')}")
print("115 open sign-in ok")
