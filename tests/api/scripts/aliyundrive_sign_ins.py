"""Aliyun Drive accounts over the API of the running service, against the
fake platform and relay the test started (the service reaches them through
ALIYUNDRIVE_OPEN_API_URL and TOKEN_RELAY_URL).

PHASE=signin: the three sign-ins with their refusals, then the account's
root with its extra drives.
PHASE=restarted: the account is back after a restart and lists again."""

import os
import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()
ACCOUNT = ("阿里云盘Open", "u-100")


def check(condition, message):
    if not condition:
        sys.exit(message)


if os.environ["PHASE"] == "signin":
    items = client.stream("APILoginAliyunDriveQRCode", pb.LoginAliyundriveQrCodeRequest(use_open_api=False))
    check([(i.status, i.message) for i in items] == [(4, "not implemented")], f"QR without open api: {items}")

    code, text = client.status("APILoginAliyundriveRefreshtoken",
                               pb.LoginAliyundriveRefreshtokenRequest(refresh_token="x", use_open_api=False))
    check((code, text) == ("UNIMPLEMENTED", "not implemented"), f"refresh token without open api: {code} {text}")

    reply = client.call("APILoginAliyundriveRefreshtoken",
                        pb.LoginAliyundriveRefreshtokenRequest(refresh_token="wrong", use_open_api=True))
    check(not reply.success and reply.error_message.startswith("PermissionDenied refresh token error"),
          f"a refused code: {reply}")
    check(client.accounts() == [], f"accounts after refusals: {client.accounts()}")

    code, text = client.status("APILoginAliyundriveOAuth",
                               pb.LoginAliyundriveOAuthRequest(refresh_token="nope", access_token="bad",
                                                               expires_in=7200))
    check(code != "OK", "refused tokens signed in")

    reply = client.call("APILoginAliyundriveOAuth",
                        pb.LoginAliyundriveOAuthRequest(refresh_token="rt-0", access_token="given",
                                                        expires_in=7200))
    check(reply.success, f"token sign-in: {reply}")
    check(client.accounts() == [ACCOUNT], f"accounts after the token sign-in: {client.accounts()}")

    items = client.stream("APILoginAliyunDriveQRCode", pb.LoginAliyundriveQrCodeRequest(use_open_api=True),
                          timeout=60)
    got = [(i.status, i.message) for i in items]
    check(len(got) == 3 and got[0][0] == 0 and got[0][1].endswith("/oauth/qrcode/sid%2F1")
          and got[1] == (2, "confirm on mobile app") and got[2] == (3, ""), f"QR items: {got}")
    # The same account signed in again stays one account.
    check(client.accounts() == [ACCOUNT], f"accounts after the QR sign-in: {client.accounts()}")
    check("阿里云盘Open" in client.listed_names("/"), f"root: {client.listed_names('/')}")
    listed = client.listed_names("/阿里云盘Open")
    check(listed == sorted(["备份盘", "资源库", "Docs", "hello.txt"]), f"account root: {listed}")
    check(client.listed_names("/阿里云盘Open/资源库") == ["film.mkv"], "resource drive")
else:
    check(client.accounts() == [ACCOUNT], f"accounts after the restart: {client.accounts()}")
    check(client.listed_names("/阿里云盘Open/Docs") == ["inner.txt"], "listing after the restart")
print("ok")
