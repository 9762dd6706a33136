"""Calls for gRPC services the server does not offer (health checking,
reflection), plain and gRPC-web, with and without the device token: each
is answered with gRPC status 12 (unimplemented) in gRPC's own form, so that
the standard tools report a missing service, not a broken transport. A
request of another kind on such a path keeps the web server's answer, and
the API still answers."""

import http.client

import grpc

from tavrin_api import PORT, Client, DEVICE_TOKEN, auth_metadata, empty, expect, http_request

raw = {"request_serializer": lambda data: data, "response_deserializer": lambda data: data}
channel = grpc.insecure_channel(f"127.0.0.1:{PORT}")
HEALTH = "/grpc.health.v1.Health/Check"
REFLECTION = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"


def unary_code(path, metadata):
    try:
        channel.unary_unary(path, **raw)(b"", timeout=30, metadata=metadata)
        return "OK"
    except grpc.RpcError as error:
        return error.code().name


def streaming_code(path, metadata):
    try:
        list(channel.stream_stream(path, **raw)(iter([b"\x12\x00"]), timeout=30, metadata=metadata))
        return "OK"
    except grpc.RpcError as error:
        return error.code().name


for metadata in ((), auth_metadata(DEVICE_TOKEN)):
    code = unary_code(HEALTH, metadata)
    expect(code == "UNIMPLEMENTED", f"health check with {len(metadata)} token(s): {code}")
    code = streaming_code(REFLECTION, metadata)
    expect(code == "UNIMPLEMENTED", f"reflection with {len(metadata)} token(s): {code}")

for content_type in ("application/grpc-web+proto", "application/grpc-web-text", "application/grpc"):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    connection.request("POST", HEALTH, body=b"\x00\x00\x00\x00\x00",
                       headers={"content-type": content_type, "x-grpc-web": "1"})
    response = connection.getresponse()
    response.read()
    expect(response.status == 200 and response.getheader("grpc-status") == "12",
           f"{content_type}: {response.status} grpc-status {response.getheader('grpc-status')!r}")
    connection.close()

# Not gRPC: the web server's answer to a POST of its files.
for content_type in ("text/plain", "application/grpcx"):
    status, headers, _ = http_request("POST", HEALTH, {"content-type": content_type})
    expect(status == 405 and "grpc-status" not in headers, f"a {content_type} POST: {status} {headers}")

expect(Client().call("GetRunningInfo", empty()) is not None, "the API no longer answers")
print("ok")
