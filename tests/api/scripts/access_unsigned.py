"""A device without a sign-in: its earlier issued tokens were revoked at
start-up, GetToken has no account to check against, and the sign-in
methods are open."""

import os

from tavrin_api import DEVICE_TOKEN, Client, empty, expect, web_call, pb
from google.protobuf import empty_pb2

OLD_TOKEN = os.environ["OLD_TOKEN"]
AUTH_TEXTS = ("No valid auth token", "Invalid auth token", "invalid auth string")

answer = Client(OLD_TOKEN).status("GetRunningInfo", empty())
expect(answer == ("UNAUTHENTICATED", "Invalid auth token"), f"token of the earlier run: {answer}")
answer = Client(DEVICE_TOKEN).status("GetRunningInfo", empty())
expect(answer[1] not in AUTH_TEXTS, f"device token: {answer}")

answer = Client(None).status("GetToken", pb.GetTokenRequest(user_name="a", password="b"))
expect(answer == ("INTERNAL", "Quilmar not login"), f"GetToken: {answer}")

for method, request in (("Login", pb.UserLoginRequest(user_name="someone", password="x")),
                        ("ResetAccount", pb.ResetAccountRequest(reset_code="1", new_password="x"))):
    answer = Client(None).status(method, request)
    expect(answer[1] not in AUTH_TEXTS, f"{method} without a token: {answer}")
    web = web_call(method, request, empty_pb2.Empty, token=None)
    expect(web.message not in AUTH_TEXTS, f"{method} over gRPC-web without a token: {web.status} {web.message}")
print("ok")
