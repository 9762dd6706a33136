"""A 115 open-platform account over the API against the fake platform.

PHASE=add: refused tokens register nothing; the tokens "at-77" add the
account "115open" of user 77, whose folders list; a QR sign-in with an empty
body is refused, one with the empty message streams the QR text, the status
lines and success; a client that leaves the stream after the QR text does
not stop its sign-in, which adds user 78.
PHASE=restarted: both accounts are back and list."""

import http.client
import os
import sys
import time
import urllib.parse

import tavrin_pb2 as pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def accounts():
    reply = client.call("GetAllCloudApis", api.empty())
    return sorted((item.name, item.user_name) for item in reply.cloud_apis)


def names(path):
    request = pb.ListSubFileRequest(path=path, force_refresh=True)
    return sorted(item.name for reply in client.stream("GetSubFiles", request)
                  for item in reply.cloud_files)


def wait_for(wanted):
    for _ in range(200):
        if accounts() == wanted:
            return
        time.sleep(0.1)
    sys.exit(f"accounts: {accounts()}, wanted {wanted}")


both = [("115open", "77"), ("115open", "78")]

if os.environ["PHASE"] == "add":
    code, text = client.status("APILogin115OpenOAuth", pb.Login115OpenOAuthRequest(
        access_token="wrong", refresh_token="r", expires_in=3600))
    check(code != "OK" and "40140125" in text, f"refused tokens answered {code} {text}")
    check(accounts() == [], f"a refused sign-in registered {accounts()}")

    reply = client.call("APILogin115OpenOAuth", pb.Login115OpenOAuthRequest(
        access_token="at-77", refresh_token="rt", expires_in=3600))
    check(reply.success and reply.error_message == "", f"sign-in answered {reply}")
    check(accounts() == [("115open", "77")], f"accounts: {accounts()}")
    check(names("/115open") == ["docs"], f"account folder: {names('/115open')}")
    check(names("/115open/docs") == ["hello.txt"], f"docs: {names('/115open/docs')}")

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

    stream = client.stub.APILogin115OpenQRCode(api.empty(), metadata=client.metadata, timeout=30)
    first = next(stream)
    check((first.status, first.message) == (1, "qr-1"), f"first item: {first}")
    stream.cancel()
    wait_for(both)
else:
    wait_for(both)

check(names("/115open") == ["docs"], f"account folder: {names('/115open')}")
check("115open(78)" in names("/"), f"root: {names('/')}")
print("115 open sign-in ok")
