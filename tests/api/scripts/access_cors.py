"""CORS on the API path as a browser meets it: preflights are answered
before any check, answers and refusals carry the web server's headers."""

from google.protobuf import empty_pb2

from tavrin_api import SERVICE, empty, expect, http_request, web_call

ORIGIN = "https://app.example"

for method in ("GetRunningInfo", "GetToken"):
    status, headers, body = http_request("OPTIONS", f"/{SERVICE}/{method}", {
        "origin": ORIGIN, "access-control-request-method": "POST",
        "access-control-request-headers": "x-grpc-web,content-type,authorization"})
    expect(status == 200 and not body, f"preflight of {method}: {status} {body!r}")
    for name in ("access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"):
        expect(headers.get(name) == "*", f"preflight of {method}: {name} = {headers.get(name)!r}")
    expect("grpc-status" not in headers, f"preflight of {method} reached the API: {headers}")

for text in (False, True):
    answer = web_call("GetRunningInfo", empty(), empty_pb2.Empty, text=text, extra_headers={"origin": ORIGIN})
    expect(answer.status != 16, f"with the device token: {answer.status} {answer.message}")
    expect(answer.headers.get("access-control-allow-origin") == "*", f"answer: {answer.headers}")
    expect(answer.headers.get("access-control-expose-headers") == "*", f"answer: {answer.headers}")
    expect(answer.headers.get("content-type", "").startswith("application/grpc-web"), f"answer: {answer.headers}")

    # A refusal is a plain gRPC answer with the outer CORS headers only.
    refused = web_call("GetRunningInfo", empty(), empty_pb2.Empty, token=None, text=text,
                       extra_headers={"origin": ORIGIN})
    expect((refused.http_status, refused.status, refused.message) == (200, 16, "No valid auth token"),
           f"refusal: {refused.http_status} {refused.status} {refused.message}")
    expect(refused.headers.get("content-type") == "application/grpc", f"refusal: {refused.headers}")
    expect(refused.headers.get("access-control-allow-origin") == "*", f"refusal: {refused.headers}")
    expect(not refused.replies, "refusal with a body")
print("ok")
