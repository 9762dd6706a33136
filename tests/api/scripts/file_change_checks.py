"""What the file-change scripts share: failing with a message, status
expectations, the share's files and waiting for the uploads that arrive in
the background."""

import os
import sys
import time

SHARE = os.environ["SHARE"]


def check(condition, message):
    if not condition:
        print("FAILED:", message)
        sys.exit(1)


def expect_status(client, method, request, code, text=None, prefix=None, suffix=None):
    """The call fails with `code`; its text is `text`, or starts with
    `prefix` and ends with `suffix`."""
    got_code, got_text = client.status(method, request)
    check(got_code == code, f"{method}: code {got_code} ({got_text!r}), expected {code}")
    if text is not None:
        check(got_text == text, f"{method}: text {got_text!r}, expected {text!r}")
    if prefix is not None:
        check(got_text.startswith(prefix), f"{method}: text {got_text!r} lacks {prefix!r}")
    if suffix is not None:
        check(got_text.endswith(suffix), f"{method}: text {got_text!r} lacks {suffix!r}")


def share_path(relative):
    return os.path.join(SHARE, relative)


def share_content(relative):
    try:
        with open(share_path(relative), "rb") as handle:
            return handle.read()
    except OSError:
        return None


def wait_until(condition, what):
    """Uploads and folder copies finish after their call has answered: wait
    for them (the limit only keeps a broken run from hanging)."""
    deadline = time.monotonic() + 120
    while not condition():
        check(time.monotonic() < deadline, f"never happened: {what}")
        time.sleep(0.1)
