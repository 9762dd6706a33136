"""Wrong tokens are paced per source address: 80 clients flooding wrong
tokens from 127.0.0.2 are refused, while a client on 127.0.0.3 still has
its wrong tokens answered as wrong, and every call with the valid device
token is answered."""

import threading

from tavrin_api import empty, expect, web_call, pb

FLOODERS = 80
# Each flooder stops after this many calls at most, should the main thread fail.
MOST_CALLS = 60
stop = threading.Event()
lock = threading.Lock()
counts = {"refused": 0, "wrong": 0, "other": 0}
first_refusal = threading.Event()


def flood(index):
    for _ in range(MOST_CALLS):
        if stop.is_set():
            return
        answer = web_call("GetRunningInfo", empty(), pb.RunningInfoResult, token=f"made-up-{index}",
                          source="127.0.0.2")
        key = {14: "refused", 16: "wrong"}.get(answer.status, "other")
        with lock:
            counts[key] += 1
        if key == "refused":
            first_refusal.set()


threads = [threading.Thread(target=flood, args=(i,)) for i in range(FLOODERS)]
for thread in threads:
    thread.start()
try:
    expect(first_refusal.wait(120), f"the flood was never refused: {counts}")
    # While the flood goes on: the valid token, from the flood's own
    # interface address and from another, is answered every time.
    for source in ["127.0.0.1", "127.0.0.3"] * 5:
        answer = web_call("GetRunningInfo", empty(), pb.RunningInfoResult, source=source)
        expect(answer.status == 0, f"valid token from {source} during the flood: {answer.status} {answer.message}")
    # Another source's wrong tokens are its own: answered as wrong, not refused.
    for _ in range(5):
        answer = web_call("GetRunningInfo", empty(), pb.RunningInfoResult, token="wrong", source="127.0.0.3")
        expect((answer.status, answer.message) == (16, "Invalid auth token"),
               f"127.0.0.3 during the flood: {answer.status} {answer.message}")
    with lock:
        expect(not stop.is_set(), "the flood ended early")
finally:
    stop.set()
    for thread in threads:
        thread.join()
expect(counts["refused"] > 0 and counts["other"] == 0, f"flood answers: {counts}")
print("ok", counts)
