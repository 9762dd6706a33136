"""Clients that change one name of the tree at once, or give up half-way,
for tree_changes_test.cpp. Each command prints one JSON object.

    tree_changes.py replace-reader FOLDER ROUNDS
        a reader re-opens FOLDER/target while the file is replaced ROUNDS
        times by os.replace of a freshly written FOLDER/target.tmp
    tree_changes.py creates PARENT NAME CLIENTS
        CLIENTS API clients create PARENT/NAME at once, each writing its own
        bytes and closing the file
    tree_changes.py moves DEST SOURCE...
        one MoveFile per source into DEST at once (no conflict policy)
    tree_changes.py copy METHOD_JSON
        one CopyFile call
    tree_changes.py cancelled-move SOURCE DEST_FOLDER POLICY SECONDS
        a MoveFile that the client gives up after SECONDS
    tree_changes.py cancelled-rename PATH NEW_NAME SECONDS
        a RenameFile that the client gives up after SECONDS
The API calls use the data folder of $TAVRIN_HOME."""

import json
import os
import sys
import threading
import time


def replace_reader(folder, rounds):
    target = os.path.join(folder, "target")
    temporary = os.path.join(folder, "target.tmp")
    state = {"reads": 0, "missing": 0, "wrong": 0, "stop": False}

    def read_all():
        while not state["stop"]:
            try:
                with open(target, "rb") as handle:
                    data = handle.read()
                state["reads"] += 1
                if not data.startswith(b"version "):
                    state["wrong"] += 1
            except FileNotFoundError:
                state["missing"] += 1

    reader = threading.Thread(target=read_all)
    reader.start()
    for round_number in range(rounds):
        with open(temporary, "wb") as handle:
            handle.write(b"version %d\n" % round_number + b"x" * 4000)
        os.replace(temporary, target)
        # A pause the way a program saves now and then, so that the reader
        # opens the file between the replacements as well as during them.
        time.sleep(0.05)
    state["stop"] = True
    reader.join()
    del state["stop"]
    return state


def api_client():
    import tavrin_api as api
    return api, api.pb, api.Client()


def code_of(error):
    return error.code().value[0]


def creates(parent, name, clients):
    import grpc
    api, pb, _ = api_client()
    barrier = threading.Barrier(clients)
    outcomes = [None] * clients
    # A connection each, as separate programs would have.
    connections = [api.Client() for _ in range(clients)]

    def create(index):
        client = connections[index]
        barrier.wait()
        try:
            handle = client.call("CreateFile", pb.CreateFileRequest(parent_path=parent, file_name=name)).value
            body = ("writer %d\n" % index).encode() * 200
            client.call("WriteToFile", pb.WriteFileRequest(file_handle=handle, start_pos=0, length=len(body),
                                                           buffer=body, close_file=True))
            outcomes[index] = 0
        except grpc.RpcError as error:
            outcomes[index] = code_of(error)

    threads = [threading.Thread(target=create, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"codes": outcomes}


def moves(dest, sources):
    import grpc
    api, pb, _ = api_client()
    barrier = threading.Barrier(len(sources))
    outcomes = [None] * len(sources)
    connections = [api.Client() for _ in sources]

    def move(index):
        client = connections[index]
        barrier.wait()
        try:
            client.call("MoveFile", pb.MoveFileRequest(the_file_paths=[sources[index]], dest_path=dest))
            outcomes[index] = 0
        except grpc.RpcError as error:
            outcomes[index] = code_of(error)

    threads = [threading.Thread(target=move, args=(i,)) for i in range(len(sources))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"codes": outcomes}


def copy(request):
    import grpc
    from google.protobuf import json_format
    api, pb, client = api_client()
    try:
        client.call("CopyFile", json_format.Parse(request, pb.CopyFileRequest()))
        return {"code": 0, "details": ""}
    except grpc.RpcError as error:
        return {"code": code_of(error), "details": error.details() or ""}


def given_up(method, request, seconds):
    import grpc
    api, pb, client = api_client()
    try:
        client.call(method, request, timeout=seconds)
        return {"code": 0}
    except grpc.RpcError as error:
        return {"code": code_of(error)}


def main(arguments):
    command = arguments[0]
    if command == "replace-reader":
        result = replace_reader(arguments[1], int(arguments[2]))
    elif command == "creates":
        result = creates(arguments[1], arguments[2], int(arguments[3]))
    elif command == "moves":
        result = moves(arguments[1], arguments[2:])
    elif command == "copy":
        result = copy(arguments[1])
    elif command == "cancelled-move":
        _, pb, _ = api_client()
        policy = {"none": None, "overwrite": pb.MoveFileRequest.Overwrite}[arguments[3]]
        request = pb.MoveFileRequest(the_file_paths=[arguments[1]], dest_path=arguments[2])
        if policy is not None:
            request.conflict_policy = policy
        result = given_up("MoveFile", request, float(arguments[4]))
    elif command == "cancelled-rename":
        _, pb, _ = api_client()
        request = pb.RenameFileRequest(the_file_path=arguments[1], new_name=arguments[2])
        result = given_up("RenameFile", request, float(arguments[3]))
    else:
        sys.exit("unknown command " + command)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1:])
