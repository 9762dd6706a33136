"""CreateFile calls into /local that the client gives up (a short deadline,
or a cancel) keep no slot of the token's cap of 512 and no handle the
client could not know: the cap never runs out while they are given up, and
afterwards every slot but those of handles still open opens a file."""

import random
import time

import grpc

from tavrin_api import Client, expect, pb

CAP = 512
client = Client()
random.seed(7)


def open_handles():
    table = client.call("GetOpenFileTable", pb.GetOpenFileTableRequest(include_dir=False))
    return sorted(table.open_files.values())


given_up = 0
create = client.stub.CreateFile
for turn in range(4):
    for i in range(300):
        request = pb.CreateFileRequest(parent_path="/local", file_name=f"given-up-{turn}-{i}.bin")
        deadline = random.choice([None, 0.002, 0.005, 0.01, 0.03])
        call = create.future(request, metadata=client.metadata, timeout=deadline or 60)
        if deadline is None:
            time.sleep(random.choice([0, 0.001, 0.003]))
            call.cancel()
        try:
            fh = call.result().value
            client.call("CloseFile", pb.CloseFileRequest(file_handle=fh))
        except grpc.FutureCancelledError:
            given_up += 1
        except grpc.RpcError as error:
            expect(error.code() in (grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED),
                   f"a CreateFile failed: {error.code()} {error.details()}")
            given_up += 1
expect(given_up > 0, "no CreateFile was given up")

# A reply the server sent in full just before the client's deadline passed
# is lost on the client's side alone: that handle stays open, counted in
# its owner's cap, until the idle time. Every other given-up call has given
# its handle and its slot back.
left_open = len([name for name in open_handles() if "given-up-" in name])
handles = []
for i in range(CAP - left_open):
    try:
        handles.append(client.call("CreateFile", pb.CreateFileRequest(parent_path="/local",
                                                                         file_name=f"after-{i}.bin")).value)
    except grpc.RpcError as error:
        expect(False, f"CreateFile {i + 1} of {CAP - left_open} after {given_up} given-up calls "
                      f"({left_open} of their handles open): {error.code()} {error.details()}")
for fh in handles:
    client.call("CloseFile", pb.CloseFileRequest(file_handle=fh))
print(f"ok: {given_up} given up, {left_open} of their handles left open")
