#!/bin/sh
# gRPC calls: our API server (the grpc_calls_driver benchmark) beside a
# reference server built on libgrpc++ (grpc_peer/reference_server.cpp), both
# serving the same unary method (GetSystemInfo) and the same server stream
# (GetSubFiles, 10 messages of 20 files) with the same replies, driven by
# the same libgrpc++ client (grpc_peer/load_client.cpp) in the same run on
# loopback. Prints calls per second and p99 latency of both sides and the
# ratios (above 1: we are better; goal: calls at least 0.8 of the reference).
# Both servers run on the same half of the processors, the load client on
# the other (bench/lib/cpu_split.sh).
# BUILD_DIR names the build folder holding grpc_calls_driver; the reference
# programs are built into $BUILD_DIR/grpc_peer (needs libgrpc++-dev,
# protobuf-compiler-grpc and pkg-config).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/cpu_split.sh"
split_cpus
build=${BUILD_DIR:-$here/../build}
driver="$build/grpc_calls_driver"
seconds=${BENCH_SECONDS:-5}
concurrency=${BENCH_GRPC_CONCURRENCY:-32}
channels=${BENCH_GRPC_CHANNELS:-2}

for tool in protoc grpc_cpp_plugin pkg-config c++; do
    command -v "$tool" >/dev/null 2>&1 || { echo "grpc_calls: $tool is missing, skipped"; exit 0; }
done
pkg-config --exists grpc++ || { echo "grpc_calls: libgrpc++-dev is missing, skipped"; exit 0; }
[ -x "$driver" ] || { echo "grpc_calls: $driver is missing, skipped"; exit 0; }

# The reference programs, rebuilt when their sources or the API changed.
peer="$build/grpc_peer"
mkdir -p "$peer"
stale=no
for src in "$here/grpc_peer/"*.cpp "$here/grpc_peer/"*.hpp "$here/../proto/tavrin.proto"; do
    for out in "$peer/reference_server" "$peer/load_client"; do
        [ -x "$out" ] && [ "$out" -nt "$src" ] || stale=yes
    done
done
if [ "$stale" = yes ]; then
    echo "grpc_calls: building the reference server and the load client"
    protoc -I "$here/../proto" --cpp_out="$peer" --grpc_out="$peer" \
        --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" "$here/../proto/tavrin.proto"
    flags="-std=c++17 -O2 -I$peer -I$here/grpc_peer $(pkg-config --cflags grpc++ protobuf)"
    libs="$(pkg-config --libs grpc++ protobuf) -lpthread"
    # shellcheck disable=SC2086
    c++ $flags -c "$peer/tavrin.pb.cc" -o "$peer/tavrin.pb.o"
    # shellcheck disable=SC2086
    c++ $flags -c "$peer/tavrin.grpc.pb.cc" -o "$peer/tavrin.grpc.pb.o"
    for name in reference_server load_client; do
        # shellcheck disable=SC2086
        c++ $flags "$here/grpc_peer/$name.cpp" "$peer/tavrin.pb.o" "$peer/tavrin.grpc.pb.o" $libs \
            -o "$peer/$name"
    done
fi

work=$(mktemp -d)
peer_pid=
cleanup() {
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

peer_port=$(free_port)
$server_pin "$peer/reference_server" "$peer_port" &
peer_pid=$!
i=0
until /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $peer_port), 1)" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "grpc_calls: the reference server never listened"; exit 1; }
    sleep 0.1
done

load="$seconds $concurrency $channels"
# Rounds taking turns between the two servers (both kept running, the idle
# one costs nothing); each figure is the median of its rounds, so that a
# busy moment of the machine does not fall on one side only.
rounds=${BENCH_GRPC_ROUNDS:-3}
mkdir -p "$work/home"
ours_port=$(free_port)
r=0
while [ $r -lt "$rounds" ]; do
    r=$((r + 1))
    $client_pin "$peer/load_client" "127.0.0.1:$peer_port" unary $load > "$work/peer_unary.$r.txt"
    $client_pin "$peer/load_client" "127.0.0.1:$peer_port" stream $load > "$work/peer_stream.$r.txt"
    TAVRIN_HOME="$work/home" TAVRIN_BENCH_GRPC_CLIENT="$client_pin $peer/load_client" \
        TAVRIN_BENCH_GRPC_PORT="$ours_port" TAVRIN_BENCH_GRPC_LOAD="$load" $server_pin "$driver" \
        --benchmark_format=json --benchmark_out="$work/ours.$r.json" --benchmark_out_format=json >/dev/null
done

/usr/bin/python3 - "$work" "$rounds" "$load" <<'PY'
import json, statistics, sys

def figures(line):
    return {k: float(v) for k, v in (w.split("=", 1) for w in line.split())}

def median(runs):
    return {k: statistics.median(run[k] for run in runs) for k in runs[0]}

work, rounds = sys.argv[1], int(sys.argv[2])
ours_runs = {"GrpcUnary": [], "GrpcStream": []}
peer_runs = {"GrpcUnary": [], "GrpcStream": []}
for r in range(1, rounds + 1):
    for b in json.load(open(f"{work}/ours.{r}.json"))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("grpc_calls: our side failed: " + b.get("error_message", ""))
        ours_runs[b["name"].split("_")[1]].append({k: float(b[k]) for k in
                                                    ("calls_per_second", "p50_ms", "p99_ms", "failures")})
    peer_runs["GrpcUnary"].append(figures(open(f"{work}/peer_unary.{r}.txt").read()))
    peer_runs["GrpcStream"].append(figures(open(f"{work}/peer_stream.{r}.txt").read()))
ours = {group: median(runs) for group, runs in ours_runs.items()}
peer = {group: median(runs) for group, runs in peer_runs.items()}
seconds, concurrency, channels = sys.argv[3].split()
print(f"{concurrency} calls in flight over {channels} connections, {seconds} s per side and round, "
      f"medians of {rounds} rounds")
for group, title in (("GrpcUnary", "unary GetSystemInfo"), ("GrpcStream", "stream GetSubFiles (10 messages)")):
    o, p = ours[group], peer[group]
    for side, f in (("ours", o), ("grpc++", p)):
        print(f"{title:34} {side:7} {f['calls_per_second']:10.1f} calls/s  p50 {f['p50_ms']:7.3f} ms"
              f"  p99 {f['p99_ms']:7.3f} ms  failures {int(f['failures'])}")
    calls = o["calls_per_second"] / p["calls_per_second"] if p["calls_per_second"] else 0
    p99 = p["p99_ms"] / o["p99_ms"] if o["p99_ms"] else 0
    print(f"{title:34} ratio   calls {calls:.2f} (goal >= 0.8)  p99 reference/ours {p99:.2f}")
PY
