"""TestUpdate on a folder of the updates folder (BOMB) whose package
unpacks to far more than 100 times its size: the installation fails and
says why."""

import os
import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()
code, text = client.status("TestUpdate", pb.FileRequest(path=os.environ["BOMB"]))
if code == "OK" or "unpacks to more than it may" not in text:
    sys.exit(f"TestUpdate of the oversized package answered {code} {text}")
print("update archive bomb ok")
