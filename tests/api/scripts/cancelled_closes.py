"""WriteToFile calls that close their file, each given up by its client
after a deadline of its own (a range from a few milliseconds on), on the
account at ACCOUNT whose files are stored in the folder STORAGE. Whatever
the moment of the cancel, a file the tree lists with its content gets that
content to the storage, and after a restart (PHASE "after") the tree lists
exactly what the storage holds."""

import os

import grpc

from tavrin_api import Client, expect, file_content, pb, wait_until

client = Client()
account = os.environ["ACCOUNT"]
storage = os.environ["STORAGE"]
phase = os.environ.get("PHASE", "write")
count = 40
folder = "cut"


def content(index):
    return bytes((index * 7 + i * 13) % 251 for i in range(1 << 18))


def listed():
    """name -> size of the files the tree lists in the folder."""
    request = pb.ListSubFileRequest(path=f"{account}/{folder}", force_refresh=True)
    return {item.name: item.size for reply in client.stream("GetSubFiles", request)
            for item in reply.cloud_files}


def mismatches():
    """The listed files whose stored bytes are not what the tree lists,
    and the stored ones the tree does not list."""
    wrong = []
    tree = listed()
    for name, size in sorted(tree.items()):
        index = int(name[1:3])
        stored = file_content(os.path.join(storage, folder, name))
        if size not in (0, len(content(index))) or stored != content(index)[:size]:
            wrong.append((name, size, None if stored is None else len(stored)))
    for name in sorted(os.listdir(os.path.join(storage, folder))):
        if name not in tree:
            wrong.append((name, "not listed"))
    return wrong


if phase == "write":
    added = client.call("CreateFolder", pb.CreateFolderRequest(parent_path=account, folder_name=folder))
    handles = []
    for index in range(count):
        name = f"c{index:02}.bin"
        fh = client.call("CreateFile", pb.CreateFileRequest(parent_path=f"{account}/{folder}",
                                                            file_name=name)).value
        handles.append(fh)
        data = content(index)
        request = pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data), buffer=data,
                                      close_file=True)
        try:
            client.call("WriteToFile", request, timeout=0.001 + 0.0005 * index)
        except grpc.RpcError as error:
            expect(error.code() == grpc.StatusCode.DEADLINE_EXCEEDED, f"WriteToFile {name}: {error}")
    # A handle whose close the cancel came before is closed here; one
    # already closed is gone.
    for fh in handles:
        code, details = client.status("CloseFile", pb.CloseFileRequest(file_handle=fh))
        expect(code in ("OK", "NOT_FOUND"), f"CloseFile {fh}: {code} {details}")
    expect(any(size > 0 for size in listed().values()), f"nothing was written: {listed()}")

wait_until(lambda: not mismatches(), "every listed file is stored as listed", seconds=180, status=mismatches)
print("ok")
