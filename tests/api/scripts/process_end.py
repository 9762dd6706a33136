"""Ends the serving process through the API: METHOD is RestartService
(expected to end the process under the open call) or ShutdownService
(expected to reply at once, then end the process)."""

import os
import sys

import tavrin_api as api

method = os.environ["METHOD"]
code, details = api.Client().status(method, api.empty(), timeout=120)
expected = "OK" if method == "ShutdownService" else "UNAVAILABLE"
if code != expected:
    sys.exit(f"{method} answered {code} {details!r}, expected {expected}")
print("ended")
