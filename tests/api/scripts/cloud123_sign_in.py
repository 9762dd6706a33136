"""A 123pan account over the API against the fake platform.

PHASE=add: refused tokens register nothing; the tokens ACCESS_TOKEN and
REFRESH_TOKEN add the account "123云盘" under its uid with its nickname, and
its folders list under "/123云盘".
PHASE=restarted: the account is back with its nickname and its files."""

import os
import sys
import time

from tavrin_api import pb

import tavrin_api as api

client = api.Client()
account = ("123云盘", "1234567")


def check(condition, message):
    if not condition:
        sys.exit(message)


def accounts():
    reply = client.call("GetAllCloudApis", api.empty())
    return sorted((item.name, item.user_name, item.nick_name) for item in reply.cloud_apis)


def wait_for_nickname():
    for _ in range(100):
        if accounts() == [account + ("tester",)]:
            return
        time.sleep(0.1)
    sys.exit(f"accounts: {accounts()}")


if os.environ["PHASE"] == "add":
    code, text = client.status("ApiLogin123panOAuth", pb.Login123panOAuthRequest(
        access_token="wrong", refresh_token="wrong too", expires_in=3600))
    check(code != "OK", "refused tokens signed in")
    check(accounts() == [], f"a refused sign-in registered {accounts()}")

    reply = client.call("ApiLogin123panOAuth", pb.Login123panOAuthRequest(
        access_token=os.environ["ACCESS_TOKEN"], refresh_token=os.environ["REFRESH_TOKEN"],
        expires_in=3600))
    check(reply.success and reply.error_message == "", f"sign-in answered {reply}")
    wait_for_nickname()
    check("123云盘" in client.listed_names("/"), f"root: {client.listed_names('/')}")
else:
    wait_for_nickname()

check(client.listed_names("/123云盘") == ["docs"], f"account folder: {client.listed_names('/123云盘')}")
check(client.listed_names("/123云盘/docs") == ["hello.txt"], f"docs: {client.listed_names('/123云盘/docs')}")
