"""Tokens at the API of a signed-in device, over gRPC and gRPC-web: which
calls pass, with which refusal the others end, and the tokens GetToken
issues."""

import os
import threading
import time

from google.protobuf import empty_pb2

from tavrin_api import DEVICE_TOKEN, Client, empty, expect, web_call, pb

OLD_TOKEN = os.environ["OLD_TOKEN"]
EXPIRED_TOKEN = os.environ["EXPIRED_TOKEN"]
USER = os.environ["ACCOUNT_USER"]
PASSWORD = os.environ["ACCOUNT_PASSWORD"]
AUTH_TEXTS = ("No valid auth token", "Invalid auth token", "invalid auth string")


def grpc_status(token, method="GetRunningInfo", request=None):
    return Client(token).status(method, request or empty())


def web_status(token, method="GetRunningInfo", request=None, reply=empty_pb2.Empty, extra=None):
    answer = web_call(method, request or empty(), reply, token=token, extra_headers=extra)
    return answer.status, answer.message


GRPC_CODES = {"UNAUTHENTICATED": 16, "UNIMPLEMENTED": 12, "OK": 0, "UNAVAILABLE": 14, "INTERNAL": 13}


def both(token, method="GetRunningInfo", request=None):
    """(code, message) over gRPC and over gRPC-web."""
    code, message = grpc_status(token, method, request)
    return [(GRPC_CODES.get(code, code), message), web_status(token, method, request)]


refused = {
    None: (16, "No valid auth token"),
    "wrong-token": (16, "Invalid auth token"),
    EXPIRED_TOKEN: (16, "Invalid auth token"),
    DEVICE_TOKEN[:-1]: (16, "Invalid auth token"),
    DEVICE_TOKEN + "x": (16, "Invalid auth token"),
}
for method in ("GetRunningInfo", "GetMountPoints"):
    for token, expected in refused.items():
        for answer in both(token, method):
            expect(answer == expected, f"{method} with {token!r}: {answer}, expected {expected}")
    for token in (DEVICE_TOKEN, OLD_TOKEN):
        for code, message in both(token, method):
            expect(code != 16, f"{method} with an accepted token refused: {code} {message}")
# A path that names no method is checked like any other.
for token, expected in ((None, (16, "No valid auth token")), ("wrong-token", (16, "Invalid auth token")),
                        (DEVICE_TOKEN, (12, ""))):
    answer = web_status(token, "NoSuchMethod")
    expect(answer[0] == expected[0] and (not expected[1] or answer[1] == expected[1]),
           f"NoSuchMethod with {token!r}: {answer}")

# The header's own form.
forms = {
    "bearer " + DEVICE_TOKEN: "Invalid auth token",
    "Token " + DEVICE_TOKEN: "Invalid auth token",
    "Bearer " + DEVICE_TOKEN + "\xe9": "invalid auth string",
}
for value, text in forms.items():
    status, message = web_status(None, extra={"authorization": value})
    expect((status, message) == (16, text), f"authorization {value!r}: {status} {message}")

# Open methods answer without a token; the account-moving ones do not on a
# signed-in device.
for code, message in both(None, "GetSystemInfo"):
    expect(message not in AUTH_TEXTS, f"GetSystemInfo without a token: {code} {message}")
answer = web_status(None, "ValidatePassword")
expect(answer[0] == 12, f"ValidatePassword: {answer}")
for method, request in (("Register", pb.UserRegisterRequest()),
                        ("SendResetAccountEmail", pb.SendResetAccountEmailRequest())):
    code, message = grpc_status(None, method, request)
    expect(message not in AUTH_TEXTS, f"{method} without a token was refused: {code} {message}")
for method, request in (("Login", pb.UserLoginRequest(user_name="intruder", password="x")),
                        ("ResetAccount", pb.ResetAccountRequest(reset_code="1", new_password="x"))):
    for answer in both(None, method, request):
        expect(answer == (16, "No valid auth token"), f"{method} of a signed-in device: {answer}")

# GetToken: the user name's ASCII case does not matter, the password's does.
wrong = Client(None).status("GetToken", pb.GetTokenRequest(user_name=USER, password=PASSWORD.upper()))
expect(wrong == ("UNAUTHENTICATED", "Bad username or password"), f"wrong password: {wrong}")
issued = []
for name in (USER.upper(), USER):
    before = time.time()
    reply = Client(None).call("GetToken", pb.GetTokenRequest(user_name=name, password=PASSWORD))
    expect(reply.success and len(reply.token) == 36, f"GetToken: {reply}")
    lifetime = reply.expiration.seconds - before
    expect(abs(lifetime - 36500 * 86400) < 120, f"expiry {lifetime} s after the call")
    issued.append(reply.token)
expect(issued[0] != issued[1], "two calls gave one token")
for token in issued:
    for code, message in both(token):
        expect(code != 16, f"issued token refused: {code} {message}")

# Guesses in parallel are all refused; none slips through, and a valid
# token is still served afterwards.
answers = []
def guess(n):
    answers.append(grpc_status(f"guess-{n:04d}"))
threads = [threading.Thread(target=guess, args=(n,)) for n in range(30)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for answer in answers:
    expect(answer in (("UNAUTHENTICATED", "Invalid auth token"),
                      ("UNAVAILABLE", "too many invalid auth tokens, please try again later")),
           f"a guess: {answer}")
while True:
    answer = grpc_status(DEVICE_TOKEN)
    if answer[0] != "UNAVAILABLE":
        break
    time.sleep(0.5)
expect(answer[0] != "UNAUTHENTICATED", f"device token after the guesses: {answer}")
print("ok")
