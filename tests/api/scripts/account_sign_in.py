"""Signing the service in to the account service over the API.

SERVICE=none: nothing to sign in to; the calls that need a signed-in user
refuse. SERVICE=fake: a wrong password leaves the service signed out, the
right one signs it in once, and the account status is the service's."""

import os
import sys

import tavrin_pb2 as pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def status(method, request):
    return client.status(method, request)


signed_out = [
    ("GetOnlineDevices", api.empty(), ("PERMISSION_DENIED", "not logged in")),
    ("KickoutDevice", pb.DeviceRequest(device_id="a/../b"), ("PERMISSION_DENIED", "not logged in")),
    ("GetTavrin1UserData", api.empty(), ("PERMISSION_DENIED", "username and password are required")),
    ("GetAccountStatus", api.empty(), ("INTERNAL", "Quilmar not login")),
]

if os.environ["SERVICE"] == "none":
    for method, request, expected in signed_out:
        got = status(method, request)
        check(got == expected, f"{method} answered {got}")
    got = status("Login", pb.UserLoginRequest(user_name="ann", password="x"))
    check(got[0] != "OK", f"a sign-in without a service answered {got}")
else:
    for method, request, expected in signed_out:
        got = status(method, request)
        check(got == expected, f"{method} before the sign-in answered {got}")
    got = status("Login", pb.UserLoginRequest(user_name="ann", password="wrong"))
    check(got[0] != "OK", f"a wrong password answered {got}")
    check(status("GetAccountStatus", api.empty()) == ("INTERNAL", "Quilmar not login"),
          "a wrong password left the service signed in")

    reply = client.call("Login", pb.UserLoginRequest(user_name="ann", password="ann-password"))
    check(reply.success and reply.error_message == "", f"the sign-in answered {reply}")
    reply = client.call("Login", pb.UserLoginRequest(user_name="ann", password="ann-password"))
    check(not reply.success and reply.error_message == "already login", f"a second sign-in: {reply}")
    account = client.call("GetAccountStatus", api.empty())
    check((account.user_name, account.email_confirmed) == ("ann", "true"), f"status: {account}")
print("account sign-in ok")
