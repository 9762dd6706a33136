"""Clients of the running service for the API tests: python3-grpcio over
HTTP/2 and a gRPC-web client over HTTP/1.1 (http.client), both sending the
bearer token that the test chooses."""

import base64
import http.client
import os
import struct
import urllib.parse

import grpc

import tavrin_pb2
import tavrin_pb2_grpc

PORT = int(os.environ["TAVRIN_PORT"])
HOME = os.environ["TAVRIN_HOME"]
DEVICE_TOKEN = os.environ.get("TAVRIN_TOKEN", "")
SERVICE = "tavrin.TavrinFileSrv"

_USE_DEVICE_TOKEN = object()


def auth_metadata(token=_USE_DEVICE_TOKEN):
    """The authorization header for `token` (the device token by default;
    None sends no header)."""
    if token is _USE_DEVICE_TOKEN:
        token = DEVICE_TOKEN
    if token is None:
        return ()
    return (("authorization", "Bearer " + token),)


class Client:
    """A gRPC stub whose calls carry one token (the device token by
    default, None for none)."""

    def __init__(self, token=_USE_DEVICE_TOKEN, address=None):
        self.channel = grpc.insecure_channel(address or f"127.0.0.1:{PORT}")
        self.stub = tavrin_pb2_grpc.TavrinFileSrvStub(self.channel)
        self.metadata = auth_metadata(token)

    def call(self, method, request, timeout=30, metadata=()):
        """The reply of a unary or client-streaming call; raises
        grpc.RpcError on a status."""
        return getattr(self.stub, method)(request, metadata=self.metadata + tuple(metadata),
                                          timeout=timeout)

    def stream(self, method, request, timeout=30):
        """Every reply of a server-streaming call, as a list."""
        return list(getattr(self.stub, method)(request, metadata=self.metadata, timeout=timeout))

    def accounts(self):
        """(storage name, user name) of every account, sorted."""
        reply = self.call("GetAllCloudApis", empty())
        return sorted((item.name, item.user_name) for item in reply.cloud_apis)

    def listed_names(self, path, timeout=60):
        """The sorted names in the folder, listed afresh from its storage."""
        request = tavrin_pb2.ListSubFileRequest(path=path, force_refresh=True)
        return sorted(item.name for reply in self.stream("GetSubFiles", request, timeout)
                      for item in reply.cloud_files)

    def status(self, method, request, timeout=30, streaming=False):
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
    from google.protobuf import empty_pb2
    return empty_pb2.Empty()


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


def http_request(method, path, headers=None, host="127.0.0.1"):
    """One plain HTTP/1.1 request: (status, lower-cased headers, body)."""
    connection = http.client.HTTPConnection(host, PORT, timeout=30)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body
