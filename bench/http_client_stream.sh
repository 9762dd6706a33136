#!/bin/sh
# Streaming a 1 GiB file from a local nginx: our HTTP client (the
# http_stream_driver benchmark) beside `curl -o /dev/null` of the same URL,
# in the same run on loopback. Prints both throughputs, ours/curl (goal:
# at least 0.9) and the peak resident memory of our side (goal: below 64 MiB).
# BUILD_DIR names the build folder holding http_stream_driver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/nginx_peer.sh"
build=${BUILD_DIR:-$here/../build}
driver="$build/http_stream_driver"
runs=${BENCH_RUNS:-3}

prepare_nginx_bench http_client_stream "$driver"
head -c 1073741824 /dev/zero > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
start_nginx_peer http_client_stream 1 64
url="http://127.0.0.1:$port/big.bin"

# curl: the best of the runs, in bytes per second.
best_curl=0
i=0
while [ $i -lt "$runs" ]; do
    speed=$(curl -s -o /dev/null -w '%{speed_download}' "$url")
    best_curl=$(/usr/bin/python3 -c "print(max(float('$best_curl'), float('$speed')))")
    i=$((i + 1))
done

TAVRIN_HOME="$work/home" TAVRIN_BENCH_STREAM_URL="$url" "$driver" \
    --benchmark_repetitions="$runs" --benchmark_format=json --benchmark_out="$work/ours.json" \
    --benchmark_out_format=json >/dev/null

/usr/bin/python3 - "$work/ours.json" "$best_curl" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
runs = [b for b in report["benchmarks"] if b.get("run_type") == "iteration" and not b.get("error_occurred")]
if not runs:
    errors = [b.get("error_message", "") for b in report["benchmarks"]]
    sys.exit("http_client_stream: our client failed: " + "; ".join(errors))
ours = max(b["bytes_per_second"] for b in runs)
peak = max(b["peak_rss_mib"] for b in runs)
curl = float(sys.argv[2])
mib = 1024 * 1024
print(f"curl -o /dev/null: {curl / mib:.0f} MiB/s")
print(f"our client:        {ours / mib:.0f} MiB/s, peak memory {peak:.1f} MiB (goal < 64)")
print(f"ratio ours/curl:   {ours / curl:.2f} (goal >= 0.9)")
PY
