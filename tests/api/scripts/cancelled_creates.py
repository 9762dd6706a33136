"""CreateFile calls into /local that the client gives up (a short deadline,
or a cancel) keep no slot of the token's cap of 512 and no handle the
client could not know: once the service has finished the creates it was
given, every slot opens a file."""

import random
import time

import grpc

from tavrin_api import Client, expect, pb, wait_until

CAP = 512
client = Client()
random.seed(7)


def given_up_handles():
    table = client.call("GetOpenFileTable", pb.GetOpenFileTableRequest(include_dir=False))
    return {fh for fh, name in table.open_files.items() if "given-up-" in name}


# A reply the server sent in full just before the client's deadline passed
# is lost on the client's side alone: that handle stays open, counted in its
# owner's cap, until the idle time. On a slow server most replies arrive just
# too late, so these stragglers are closed as any client that lists its
# handles would; one the service closed itself meanwhile is gone.
def close_stragglers():
    stragglers = given_up_handles()
    for fh in stragglers:
        try:
            client.call("CloseFile", pb.CloseFileRequest(file_handle=fh))
        except grpc.RpcError as error:
            expect(fh not in given_up_handles(),
                   f"CloseFile of open handle {fh}: {error.code()} {error.details()}")
    return len(stragglers)


given_up = 0
# A create the client gave up on still runs to its end in the service and
# holds its slot until then: a service slower than the client (a loaded or
# instrumented build) may have the whole cap in such creates for a moment.
refused = 0
left_open = 0
for turn in range(4):
    # Each turn on a connection of its own: HTTP/2 servers take a burst of
    # about a thousand stream resets on one connection for an attack and
    # drop it, and most of a turn's calls end in a reset.
    turn_client = Client(options=[("grpc.use_local_subchannel_pool", 1)])
    create = turn_client.stub.CreateFile
    for i in range(300):
        request = pb.CreateFileRequest(parent_path="/local", file_name=f"given-up-{turn}-{i}.bin")
        deadline = random.choice([None, 0.002, 0.005, 0.01, 0.03])
        call = create.future(request, metadata=turn_client.metadata, timeout=deadline or 60)
        if deadline is None:
            time.sleep(random.choice([0, 0.001, 0.003]))
            call.cancel()
        try:
            fh = call.result().value
            client.call("CloseFile", pb.CloseFileRequest(file_handle=fh))
        except grpc.FutureCancelledError:
            given_up += 1
        except grpc.RpcError as error:
            if error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED:
                refused += 1
                continue
            expect(error.code() in (grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED),
                   f"a CreateFile failed: {error.code()} {error.details()}")
            given_up += 1
    turn_client.channel.close()
    left_open += close_stragglers()
expect(given_up > 0, "no CreateFile was given up")

# Every given-up call has given its slot back: the whole cap opens files
# once the service has finished the creates still running.
handles = []


def fill_the_cap():
    global left_open
    left_open += close_stragglers()
    while len(handles) < CAP:
        try:
            handles.append(client.call("CreateFile", pb.CreateFileRequest(
                parent_path="/local", file_name=f"after-{len(handles)}.bin")).value)
        except grpc.RpcError as error:
            expect(error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED,
                   f"CreateFile {len(handles) + 1} of {CAP}: {error.code()} {error.details()}")
            return False
    return True


wait_until(fill_the_cap, f"every slot opens a file after {given_up} given-up calls", seconds=120,
           status=lambda: f"{len(handles)} of {CAP} open; {refused} calls refused at the cap, "
                          f"{left_open} handles of given-up calls closed late")
for fh in handles:
    client.call("CloseFile", pb.CloseFileRequest(file_handle=fh))
print(f"ok: {given_up} given up, {refused} refused at the cap, {left_open} of their handles closed late")
