"""The account-management methods that succeed, against the fake account
service: each answers OK and leaves the local state the method promises
(the requests the service received are checked by the test)."""

from tavrin_api import Client, empty, expect, pb

client = Client()
not_signed_in = ("INTERNAL", "Quilmar not login")


def signed_in():
    return client.status("GetAccountStatus", empty()) == ("OK", "")


def login():
    reply = client.call("Login", pb.UserLoginRequest(user_name="ann", password="ann-password"))
    expect(reply.success, f"sign-in: {reply}")


def issued_token():
    return client.call("GetToken", pb.GetTokenRequest(user_name="ann", password="ann-password")).token


registered = client.call("Register", pb.UserRegisterRequest(user_name="newbie@example.org", password="pässword"))
expect(registered.success and not registered.error_message, f"Register: {registered}")
expect(client.status("GetAccountStatus", empty()) == not_signed_in, "registering signed in")
expect(client.status("SendResetAccountEmail", pb.SendResetAccountEmailRequest(email="ann@example.org"))
       == ("OK", ""), "SendResetAccountEmail")

login()
expect(client.status("SendConfirmEmail", empty()) == ("OK", ""), "SendConfirmEmail")
expect(client.status("ConfirmEmail", pb.ConfirmEmailRequest(confirm_code="c0de")) == ("OK", ""), "ConfirmEmail")
expect(signed_in(), "ConfirmEmail signed out")

# The e-mail change and the reset sign out and revoke the tokens issued.
for method, request in [
    ("ChangeEmail", pb.ChangeEmailRequest(new_email="ann@new.example.org", password="ann-password")),
    ("ResetAccount", pb.ResetAccountRequest(reset_code="r3set", new_password="fresh")),
]:
    if not signed_in():
        login()
    token = issued_token()
    expect(Client(token=token).status("GetMachineId", empty()) == ("OK", ""), f"{method}: the token works first")
    got = client.status(method, request)
    expect(got == ("OK", ""), f"{method}: {got}")
    expect(client.status("GetAccountStatus", empty()) == not_signed_in, f"{method} left the service signed in")
    after = Client(token=token).status("GetMachineId", empty())
    expect(after[0] == "UNAUTHENTICATED", f"{method} left an issued token working: {after}")
print("ok")
