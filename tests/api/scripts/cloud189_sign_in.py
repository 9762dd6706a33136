"""A 189 Cloud account signed in by QR code over the API, against the fake
service the test started (reached through the CLOUD189_* addresses).

PHASE=signin: an empty body is refused; the stream carries the QR image
address, then success, and the account lists its personal and family
folders.
PHASE=decline: the declined scan ends the stream with "Error".
PHASE=missing: a login page without a parameter ends it with that error.
PHASE=leave: the client leaves after the QR item (the sign-in stops).
PHASE=restarted: the account is back after a restart and lists."""

import http.client
import os
import sys
import time
import urllib.parse

import tavrin_api as api

client = api.Client()
IMAGE = os.environ["IMAGE"]
ACCOUNT = ("天翼云盘", "user@189.cn")


def check(condition, message):
    if not condition:
        sys.exit(message)


def items():
    return [(item.status, item.message) for item in client.stream("APILogin189QRCode", api.empty())]


def check_listing():
    check(ACCOUNT in client.accounts(), f"accounts: {client.accounts()}")
    check(client.listed_names("/天翼云盘") == ["docs", "家庭共享(Home)"], f"root: {client.listed_names('/天翼云盘')}")
    family = client.listed_names("/天翼云盘/家庭共享(Home)")
    check(family == ["shared.txt"], f"family space: {family}")


phase = os.environ["PHASE"]
if phase == "signin":
    connection = http.client.HTTPConnection("127.0.0.1", api.PORT, timeout=30)
    headers = {"content-type": "application/grpc-web+proto", "x-grpc-web": "1"}
    headers.update(dict(api.auth_metadata()))
    connection.request("POST", f"/{api.SERVICE}/APILogin189QRCode", b"", headers)
    response = connection.getresponse()
    response.read()
    answer = {k.lower(): v for k, v in response.getheaders()}
    got = (answer.get("grpc-status"), urllib.parse.unquote(answer.get("grpc-message", "")))
    check(got == ("13", "Missing request message."), f"an empty body answered {got}")

    got = items()
    check(got == [(0, IMAGE), (3, "")], f"stream: {got}")
    check_listing()
elif phase == "decline":
    got = items()
    check(got == [(0, IMAGE), (4, "Error")], f"stream: {got}")
elif phase == "missing":
    got = items()
    check(got == [(4, "InvalidData no captchaToken found")], f"stream: {got}")
elif phase == "leave":
    replies = client.stub.APILogin189QRCode(api.empty(), metadata=client.metadata, timeout=30)
    first = next(replies)
    check((first.status, first.message) == (0, IMAGE), f"first item: {first}")
    replies.cancel()
elif phase == "restarted":
    for _ in range(100):
        if ACCOUNT in client.accounts():
            break
        time.sleep(0.1)
    check_listing()
else:
    sys.exit(f"unknown phase {phase}")
