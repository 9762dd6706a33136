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
    tree_changes.py create-and-rename PARENT NAME SOURCE
        at once: one client creates PARENT/NAME and writes it, another
        renames PARENT/SOURCE to NAME with RenameFiles
    tree_changes.py delete-and-create PATH [SOURCE]
        at once: one client deletes PATH (DeleteFile), another creates it
        anew (a /dav PUT), or renames SOURCE over it (RenameFile)
    tree_changes.py reader-during-put FILE DAV_PATH OLD GROWTH
        a reader opens FILE on the drive and reads its start; a /dav PUT
        of DAV_PATH (the same file) gives it new content GROWTH bytes longer
        (shorter when negative); the reader reads on to the end and tells
        whether it got OLD's bytes or the new ones, and so does a reader
        that opens FILE after the PUT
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


def at_once(*calls):
    """Runs the calls at once, each on a connection of its own; their codes."""
    barrier = threading.Barrier(len(calls))
    outcomes = [None] * len(calls)

    def run(index):
        barrier.wait()
        outcomes[index] = calls[index]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"codes": outcomes}


def api_code(client, method, request):
    import grpc
    try:
        client.call(method, request)
        return 0
    except grpc.RpcError as error:
        return code_of(error)


def create_and_rename(parent, name, source):
    import grpc
    api, pb, _ = api_client()
    creator, renamer = api.Client(), api.Client()

    def create():
        try:
            handle = creator.call("CreateFile", pb.CreateFileRequest(parent_path=parent, file_name=name)).value
        except grpc.RpcError as error:
            return code_of(error)
        body = b"created\n" * 200
        return api_code(creator, "WriteToFile", pb.WriteFileRequest(file_handle=handle, start_pos=0, length=len(body),
                                                                     buffer=body, close_file=True))

    def rename():
        item = pb.RenameFileRequest(the_file_path=parent + "/" + source, new_name=name)
        return api_code(renamer, "RenameFiles", pb.RenameFilesRequest(rename_files=[item]))

    return at_once(create, rename)


def delete_and_create(path, source=None):
    import subprocess
    api, pb, _ = api_client()
    deleter, renamer = api.Client(), api.Client()
    url = "http://127.0.0.1:%d/dav%s" % (api.service_port(), path)

    def delete():
        return api_code(deleter, "DeleteFile", pb.FileRequest(path=path))

    def put():
        run = subprocess.run(["curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                              "--data-binary", "created anew\n", "-u", "user:" + api.device_token(), url],
                             capture_output=True, timeout=120)
        return int(run.stdout or b"0")

    def rename_over():
        request = pb.RenameFileRequest(the_file_path=source, new_name=path.rsplit("/", 1)[1])
        return api_code(renamer, "RenameFile", request)

    return at_once(delete, put if source is None else rename_over)


def reader_during_put(path, dav_path, old_path, growth):
    import subprocess
    import tempfile
    api, _, _ = api_client()
    with open(path, "rb") as reader:
        old = reader.read(64 << 10)
        new = bytes((i * 11) % 251 for i in range(os.path.getsize(path) + growth))
        with tempfile.NamedTemporaryFile() as body:
            body.write(new)
            body.flush()
            run = subprocess.run(["curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "-T", body.name,
                                  "-u", "user:" + api.device_token(),
                                  "http://127.0.0.1:%d/dav%s" % (api.service_port(), dav_path)],
                                 capture_output=True, timeout=300)
        got = old + reader.read()
    with open(path, "rb") as reader:
        fresh = reader.read()
    with open(old_path, "rb") as expected:
        was = expected.read()

    def version(data):
        return "new" if data == new else "old" if data == was else "a mix"
    return {"put": int(run.stdout or b"0"), "size": len(got), "got": version(got), "fresh": version(fresh),
            "fresh_size": len(fresh)}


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
    elif command == "create-and-rename":
        result = create_and_rename(arguments[1], arguments[2], arguments[3])
    elif command == "delete-and-create":
        result = delete_and_create(*arguments[1:3])
    elif command == "reader-during-put":
        result = reader_during_put(arguments[1], arguments[2], arguments[3], int(arguments[4]))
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
