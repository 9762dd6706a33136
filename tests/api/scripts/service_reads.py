"""What the running service hands out besides the API: a file over its
/dav share, and the text of its logs."""

import os
import subprocess

from tavrin_api import data_folder, device_token, service_port


def over_dav(path):
    """The bytes of the tree's file at `path` over /dav, None when refused."""
    url = f"http://127.0.0.1:{service_port()}/dav{path}"
    run = subprocess.run(["curl", "-s", "-g", "-f", "-u", f"user:{device_token()}", url],
                         capture_output=True, timeout=120)
    return run.stdout if run.returncode == 0 else None


def log_text():
    """Every log file of the service's data folder, as one text."""
    text = ""
    for folder, _, names in os.walk(os.path.join(data_folder(), "log")):
        for name in names:
            with open(os.path.join(folder, name), "r", encoding="utf-8", errors="replace") as handle:
                text += handle.read()
    return text
