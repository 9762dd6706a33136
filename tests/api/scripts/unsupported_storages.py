"""The storages this build does not serve, over the API.

PHASE=sign-ins: each of their sign-in methods refuses as documented, after
its request was read as for every method (an empty body is refused first).
PHASE=password: the account password changes."""

import http.client
import os
import sys
import urllib.parse

from tavrin_api import pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def tokens(message):
    return message(refresh_token="refresh-secret", access_token="access-secret", expires_in=3600)


if os.environ["PHASE"] == "sign-ins":
    refused = [
        ("APILoginBaiduPanOAuth", tokens(pb.LoginBaiduPanOAuthRequest), "百度网盘"),
        ("APILoginOneDriveOAuth", tokens(pb.LoginOneDriveOAuthRequest), "OneDrive"),
        ("ApiLoginGoogleDriveOAuth", tokens(pb.LoginGoogleDriveOAuthRequest), "GoogleDrive"),
        ("ApiLoginXunleiOAuth", tokens(pb.LoginXunleiOAuthRequest), "迅雷云盘"),
        ("ApiLoginXunleiOpenOAuth", tokens(pb.LoginXunleiOpenOAuthRequest), "迅雷云盘open"),
    ]
    for method, request, storage in refused:
        got = client.status(method, request)
        expected = ("UNIMPLEMENTED", f"{method} is not supported for {storage}")
        check(got == expected, f"{method} answered {got}")

    reply = client.call("ApiLoginGoogleDriveRefreshToken",
                        pb.LoginGoogleDriveRefreshTokenRequest(client_id="id", client_secret="secret",
                                                               refresh_token="refresh-secret"))
    check(not reply.success, f"the refresh-token sign-in succeeded: {reply}")
    check(reply.error_message ==
          "Unsupported ApiLoginGoogleDriveRefreshToken is not supported for GoogleDrive",
          f"the refresh-token sign-in answered {reply}")

    # A body without a message is refused before any handler runs.
    for method in [name for name, _, _ in refused] + ["ApiLoginGoogleDriveRefreshToken"]:
        connection = http.client.HTTPConnection("127.0.0.1", api.PORT, timeout=30)
        headers = {"content-type": "application/grpc-web+proto", "x-grpc-web": "1"}
        headers.update(dict(api.auth_metadata()))
        connection.request("POST", f"/{api.SERVICE}/{method}", b"", headers)
        response = connection.getresponse()
        response.read()
        answer = {k.lower(): v for k, v in response.getheaders()}
        connection.close()
        got = (answer.get("grpc-status"), urllib.parse.unquote(answer.get("grpc-message", "")))
        check(got == ("13", "Missing request message."), f"{method} with an empty body answered {got}")

    # No account was added.
    listed = client.call("GetAllCloudApis", api.empty())
    check(len(listed.cloud_apis) == 0, f"accounts appeared: {listed}")
else:
    reply = client.call("ChangePassword", pb.ChangePasswordRequest(old_password="ann-password",
                                                                  new_password="new-password"))
    check(reply.success, f"the password change answered {reply}")
print("unsupported storages ok")
