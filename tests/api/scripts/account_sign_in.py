"""Signing the service in to the account service over the API.

SERVICE=none: nothing to sign in to; the calls that need a signed-in user
refuse. SERVICE=fake: a wrong password leaves the service signed out, the
right one signs it in once, the account status is the service's, and the
user's devices are listed and kicked out."""

import os
import sys

from tavrin_api import pb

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

    # The signed-in user's devices, and a kick-out whose id cannot reach
    # another request of the service.
    devices = client.call("GetOnlineDevices", api.empty()).devices
    listed = sorted((d.device_id, d.device_name, d.os_type, d.ip_address, d.last_update_time.seconds)
                    for d in devices)
    check(listed == [("dev 1/x?y", "laptop", "linux", "192.0.2.7", 1700000000),
                     ("dev-2", "phone", "linux", "192.0.2.7", 1700000000)], f"devices: {listed}")
    client.call("KickoutDevice", pb.DeviceRequest(device_id="dev 1/x?y"))
    left = [d.device_id for d in client.call("GetOnlineDevices", api.empty()).devices]
    check(left == ["dev-2"], f"devices after the kick-out: {left}")

    reply = client.call("ChangePassword", pb.ChangePasswordRequest(old_password="ann-passwore",
                                                                  new_password="n"))
    check((reply.success, reply.error_message) == (False, "invalid old password"), f"{reply}")
    got = status("ChangeEmail", pb.ChangeEmailRequest(new_email="x@y", password=""))
    check(got == ("PERMISSION_DENIED", "password is empty"), f"ChangeEmail without password: {got}")
    got = status("ChangeEmail", pb.ChangeEmailRequest(new_email="x@y", password="ann-passwore"))
    check(got == ("PERMISSION_DENIED", "password is wrong"), f"ChangeEmail with a wrong password: {got}")

    # A reset code the service refuses leaves the device signed in.
    got = status("ResetAccount", pb.ResetAccountRequest(reset_code="wrong/../code", new_password="n"))
    check(got[0] != "OK", f"a refused reset answered {got}")
    check(client.call("GetAccountStatus", api.empty()).user_name == "ann",
          "a refused reset signed the device out")

    # Signing out without the account service revokes the caller's token only.
    def token():
        return client.call("GetToken", pb.GetTokenRequest(user_name="ann", password="ann-password")).token
    first, second = token(), token()
    leaving, staying = api.Client(first), api.Client(second)
    check(leaving.call("Logout", pb.UserLogoutRequest(logout_from_quilmar=False)).success, "logout")
    check(leaving.status("GetAccountStatus", api.empty())[0] == "UNAUTHENTICATED",
          "the token that signed out still works")
    check(staying.call("GetAccountStatus", api.empty()).user_name == "ann", "another token was revoked")
    check(client.call("Logout", pb.UserLogoutRequest(logout_from_quilmar=False)).success, "device logout")
    check(staying.call("GetAccountStatus", api.empty()).user_name == "ann",
          "the device token's logout revoked an issued token")

    # Signing out of the account service revokes every token.
    client.call("Logout", pb.UserLogoutRequest(logout_from_quilmar=True))
    check(staying.status("GetAccountStatus", api.empty())[0] == "UNAUTHENTICATED",
          "a token outlived the sign-out")
    check(status("GetAccountStatus", api.empty()) == ("INTERNAL", "Quilmar not login"),
          "still signed in after the sign-out")
print("account sign-in ok")
