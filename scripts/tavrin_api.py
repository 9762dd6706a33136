"""Clients of a running Tavrin service: python3-grpcio over HTTP/2, a
gRPC-web client over HTTP/1.1 (http.client) and plain HTTP requests.

The messages are generated from proto/tavrin.proto with protoc when this
module is imported, so they always match the checkout. The service is the
one of the data folder ($TAVRIN_HOME, else ./data): its port comes from the
folder's config.toml and its device token from device_token.txt.

Importing this module raises MissingPackage (an ImportError) naming the
Debian package to install when python3-grpcio, python3-protobuf or protoc
is not there."""

import base64
import http.client
import os
import shutil
import struct
import subprocess
import tempfile
import time
import tomllib
import types
import urllib.parse


class MissingPackage(ImportError):
    """Something this client needs is not installed."""

    def __init__(self, what, package):
        super().__init__(f"{what} is not installed: install the Debian package {package} "
                         f"(sudo apt-get install {package}, or scripts/install-deps test)")
        self.package = package


try:
    import grpc
except ImportError as error:
    raise MissingPackage("python3-grpcio (the Python module grpc)", "python3-grpcio") from error
try:
    from google.protobuf import empty_pb2, json_format, symbol_database
except ImportError as error:
    raise MissingPackage("python3-protobuf (the Python module google.protobuf)",
                         "python3-protobuf") from error

PROTO = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                     "proto", "tavrin.proto")
SERVICE = "tavrin.TavrinFileSrv"
DEFAULT_PORT = 19798
# Longest wait for a unary call's reply.
DEFAULT_TIMEOUT = 30


def _generated_messages():
    """The module protoc generates from tavrin.proto, built in a temporary
    folder that is gone once it is loaded."""
    protoc = shutil.which("protoc")
    if protoc is None:
        raise MissingPackage("protoc (it generates the API messages from proto/tavrin.proto)",
                             "protobuf-compiler")
    with tempfile.TemporaryDirectory(prefix="tavrin-api-") as folder:
        run = subprocess.run([protoc, "-I", os.path.dirname(PROTO), f"--python_out={folder}", PROTO],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            if "google/protobuf/" in run.stderr:
                raise MissingPackage("the protobuf well-known types (google/protobuf/*.proto)",
                                     "libprotobuf-dev")
            raise ImportError(f"protoc could not compile {PROTO}:\n{run.stderr.strip()}")
        path = os.path.join(folder, "tavrin_pb2.py")
        with open(path, encoding="utf-8") as f:
            code = compile(f.read(), path, "exec")
    module = types.ModuleType("tavrin_pb2")
    exec(code, module.__dict__)
    return module


pb = _generated_messages()
_SERVICE_DESCRIPTOR = pb.DESCRIPTOR.services_by_name[SERVICE.split(".")[-1]]


CHECKOUT_DATA = os.path.join(os.path.dirname(os.path.dirname(PROTO)), "data")


def data_folder():
    """$TAVRIN_HOME, else ./data (where `make run` keeps it) when it holds a
    device token, else the data folder of this checkout (`make run` started
    in it), so that the command works from any folder."""
    home = os.environ.get("TAVRIN_HOME")
    if home:
        return home
    if os.path.exists(os.path.join("data", "device_token.txt")):
        return "data"
    return CHECKOUT_DATA


def device_token(home=None):
    """The whole content of the data folder's device_token.txt; None while
    the service has not made it yet."""
    try:
        with open(os.path.join(home or data_folder(), "device_token.txt"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def service_port(home=None):
    """The HTTP port of config.toml's [webconfig] table; the service's
    default when the file or the key is missing or the file does not parse
    (the service then starts on its defaults as well)."""
    try:
        with open(os.path.join(home or data_folder(), "config.toml"), "rb") as f:
            port = tomllib.load(f).get("webconfig", {}).get("http_port", DEFAULT_PORT)
    except (OSError, tomllib.TOMLDecodeError):
        return DEFAULT_PORT
    return port if isinstance(port, int) and 0 < port < 65536 else DEFAULT_PORT


HOME = data_folder()
PORT = service_port(HOME)
DEVICE_TOKEN = device_token(HOME) or ""

_USE_DEVICE_TOKEN = object()


def auth_metadata(token=_USE_DEVICE_TOKEN):
    """The authorization header for `token` (the device token by default;
    None sends no header)."""
    if token is _USE_DEVICE_TOKEN:
        token = DEVICE_TOKEN
    if token is None:
        return ()
    return (("authorization", "Bearer " + token),)


def method(name):
    """The descriptor of the API method `name`; None when there is none."""
    return _SERVICE_DESCRIPTOR.methods_by_name.get(name)


def method_names():
    return [m.name for m in _SERVICE_DESCRIPTOR.methods]


# How a request of a wrapper type is written: its bare JSON value.
_BARE_EXAMPLES = {"string": "a bare JSON string such as '\"text\"'", "bytes": "a bare JSON string in base64",
                  "bool": "a bare JSON true or false"}


def request_form(message):
    """How a request of `message` is written: its field names in braces, or
    for a wrapper type (google.protobuf.StringValue, ...) its bare value."""
    if message.file.package == "google.protobuf" and message.name != "Empty":
        kind = message.name[:-len("Value")].lower()
        return _BARE_EXAMPLES.get(kind, "a bare JSON number")
    return "{" + ", ".join(f.name for f in message.fields) + "}"


def method_summaries():
    """One line a method: its name, its request message with how it is
    written (the request's field names, or a wrapper's bare value), and its
    reply message; "stream" marks a streamed side."""
    lines = []
    for m in _SERVICE_DESCRIPTOR.methods:
        request = ("stream " if m.client_streaming else "") + m.input_type.full_name
        reply = ("stream " if m.server_streaming else "") + m.output_type.full_name
        lines.append(f"{m.name} {request} {request_form(m.input_type)} -> {reply}")
    return lines


def message_class(descriptor):
    """The generated class of a message descriptor (also of the well-known
    types such as google.protobuf.Empty)."""
    return symbol_database.Default().GetPrototype(descriptor)


class Stub:
    """One callable per API method, as a generated gRPC stub has them: each
    takes a request (or, client-streaming, an iterator of requests) and
    the usual grpc keywords (timeout, metadata)."""

    def __init__(self, channel):
        for m in _SERVICE_DESCRIPTOR.methods:
            kind = ("stream" if m.client_streaming else "unary") + "_" + \
                   ("stream" if m.server_streaming else "unary")
            callable_of = getattr(channel, kind)
            setattr(self, m.name, callable_of(
                f"/{SERVICE}/{m.name}",
                request_serializer=lambda request: request.SerializeToString(),
                response_deserializer=message_class(m.output_type).FromString))


class Client:
    """A stub whose calls carry one token (the device token by default,
    None for none)."""

    def __init__(self, token=_USE_DEVICE_TOKEN, address=None, options=None):
        self.channel = grpc.insecure_channel(address or f"127.0.0.1:{PORT}", options=options)
        self.stub = Stub(self.channel)
        self.metadata = auth_metadata(token)

    def call(self, method, request, timeout=DEFAULT_TIMEOUT, metadata=()):
        """The reply of a unary or client-streaming call; raises
        grpc.RpcError on a status."""
        return getattr(self.stub, method)(request, metadata=self.metadata + tuple(metadata),
                                          timeout=timeout)

    def replies(self, method, request, timeout=None):
        """The replies of a server-streaming call as they come."""
        return getattr(self.stub, method)(request, metadata=self.metadata, timeout=timeout)

    def stream(self, method, request, timeout=DEFAULT_TIMEOUT):
        """Every reply of a server-streaming call, as a list."""
        return list(self.replies(method, request, timeout))

    def accounts(self):
        """(storage name, user name) of every account, sorted."""
        reply = self.call("GetAllCloudApis", empty())
        return sorted((item.name, item.user_name) for item in reply.cloud_apis)

    def listed_names(self, path, timeout=60):
        """The sorted names in the folder, listed afresh from its storage."""
        request = pb.ListSubFileRequest(path=path, force_refresh=True)
        return sorted(item.name for reply in self.stream("GetSubFiles", request, timeout)
                      for item in reply.cloud_files)

    def status(self, method, request, timeout=DEFAULT_TIMEOUT, streaming=False):
        """(code name, details) of a call: ("OK", "") when it succeeds."""
        try:
            if streaming:
                self.stream(method, request, timeout)
            else:
                self.call(method, request, timeout)
            return ("OK", "")
        except grpc.RpcError as error:
            return (error.code().name, error.details() or "")


def empty():
    return empty_pb2.Empty()


def request_from_json(descriptor, value):
    """The request message of method `descriptor` from a JSON value as
    json.loads reads it: an object whose fields are named as in
    tavrin.proto (or in lowerCamelCase), the bare value for a wrapper type
    such as google.protobuf.StringValue. Raises ValueError with the
    reason."""
    message = descriptor.input_type
    request = message_class(message)()
    bare = message.file.package == "google.protobuf" and message.name != "Empty"
    if not bare and not isinstance(value, dict):
        raise ValueError("it is written as a JSON object")
    try:
        json_format.ParseDict(value, request)
    except (json_format.ParseError, TypeError, AttributeError) as error:
        # ParseDict reports some values of the wrong shape as a TypeError.
        raise ValueError(str(error)) from error
    return request


def reply_to_dict(reply):
    """A reply as JSON values, every field named as in tavrin.proto and
    shown also when it holds its default."""
    return json_format.MessageToDict(reply, preserving_proto_field_name=True,
                                     including_default_value_fields=True)


class WebAnswer:
    def __init__(self, http_status, headers, status, message, replies):
        self.http_status = http_status
        self.headers = headers
        self.status = status
        self.message = message
        self.replies = replies


def web_call(method, request, reply_type, token=_USE_DEVICE_TOKEN, text=False, extra_headers=None,
             host="127.0.0.1", source=None):
    """One gRPC-web call over HTTP/1.1: the HTTP status, the response
    headers, the gRPC status (from the trailer frame or, trailers-only,
    from the head), its message and the decoded replies. `source` is the
    local address to send from (another loopback address, say)."""
    body = request.SerializeToString()
    framed = struct.pack(">BI", 0, len(body)) + body
    headers = {"content-type": "application/grpc-web-text" if text else "application/grpc-web+proto",
               "x-grpc-web": "1"}
    headers.update(dict(auth_metadata(token)))
    headers.update(extra_headers or {})
    connection = http.client.HTTPConnection(host, PORT, timeout=30,
                                            source_address=(source, 0) if source else None)
    connection.request("POST", f"/{SERVICE}/{method}",
                       base64.b64encode(framed) if text else framed, headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    answer_headers = {k.lower(): v for k, v in response.getheaders()}
    if text:
        decoded = b""
        # Each frame may come as its own base64 block.
        rest = data
        while rest:
            end = rest.find(b"=")
            if end < 0:
                decoded += base64.b64decode(rest)
                break
            while end < len(rest) and rest[end:end + 1] == b"=":
                end += 1
            decoded += base64.b64decode(rest[:end])
            rest = rest[end:]
        data = decoded
    replies, trailers = [], {}
    pos = 0
    while pos + 5 <= len(data):
        flag, length = struct.unpack(">BI", data[pos:pos + 5])
        payload = data[pos + 5:pos + 5 + length]
        pos += 5 + length
        if flag & 0x80:
            for line in payload.decode().split("\r\n"):
                if ":" in line:
                    key, value = line.split(":", 1)
                    trailers[key.strip().lower()] = value.strip()
        else:
            reply = reply_type()
            reply.ParseFromString(payload)
            replies.append(reply)
    fields = trailers if "grpc-status" in trailers else answer_headers
    status = int(fields.get("grpc-status", "-1"))
    message = urllib.parse.unquote(fields.get("grpc-message", ""))
    return WebAnswer(response.status, answer_headers, status, message, replies)


def expect(condition, message):
    """Ends the script with `message` when `condition` is false."""
    if not condition:
        print("FAILED:", message)
        raise SystemExit(1)


def wait_until(condition, what, seconds=60, status=None):
    """Polls `condition` every 0.2 s until it holds; once `seconds` have
    passed without it, ends the script with `what`, or, where `status` is
    given, with "never happened: `what`; status: `status()`"."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            expect(False, what if status is None else f"never happened: {what}; status: {status()}")
        time.sleep(0.2)


def file_content(path):
    """The bytes of the file at `path`, None where it cannot be read."""
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return None


def is_mount(path):
    """Whether a file system is mounted at `path` in this process's view."""
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        return any(line.split()[4] == path for line in table)


def http_request(method, path, headers=None, host="127.0.0.1"):
    """One plain HTTP/1.1 request: (status, lower-cased headers, body)."""
    connection = http.client.HTTPConnection(host, PORT, timeout=30)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body
