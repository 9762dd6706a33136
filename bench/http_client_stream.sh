#!/bin/sh
# Streaming a 1 GiB file from a local nginx: our HTTP client (the
# http_stream_driver benchmark) beside `curl -o /dev/null` of the same URL,
# in the same run on loopback, in turns (BENCH_RUNS, 5 by default) that
# alternate which side goes first, so that a busy moment of a shared machine
# falls on both. Prints both medians, ours/curl (the median of the turns'
# ratios, goal at least 0.9) with its spread (the lowest and highest turn)
# and the peak resident memory of our side (goal: below 64 MiB).
# BUILD_DIR names the build folder holding http_stream_driver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/nginx_peer.sh"
build=${BUILD_DIR:-$here/../build}
driver="$build/http_stream_driver"
runs=${BENCH_RUNS:-5}

prepare_nginx_bench http_client_stream "$driver"
head -c 1073741824 /dev/zero > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
start_nginx_peer http_client_stream 1 64
url="http://127.0.0.1:$port/big.bin"

curl_run() {
    curl -s -o /dev/null -w '%{speed_download}\n' "$url" >> "$work/curl.txt"
}
ours_run() {
    TAVRIN_HOME="$work/home" TAVRIN_BENCH_STREAM_URL="$url" "$driver" \
        --benchmark_format=json --benchmark_out="$work/ours.$1.json" \
        --benchmark_out_format=json >/dev/null
}
# Untimed: the file into the page cache.
curl -s -o /dev/null "$url"
: > "$work/curl.txt"
i=0
while [ $i -lt "$runs" ]; do
    if [ $((i % 2)) -eq 0 ]; then curl_run; ours_run $i; else ours_run $i; curl_run; fi
    i=$((i + 1))
done

/usr/bin/python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
ours, peak = [], 0.0
for i in range(runs):
    report = json.load(open(f"{work}/ours.{i}.json"))
    done = [b for b in report["benchmarks"] if b.get("run_type") == "iteration" and not b.get("error_occurred")]
    if not done:
        errors = [b.get("error_message", "") for b in report["benchmarks"]]
        sys.exit("http_client_stream: our client failed: " + "; ".join(errors))
    ours.append(done[0]["bytes_per_second"])
    peak = max(peak, done[0]["peak_rss_mib"])
curls = [float(line) for line in open(f"{work}/curl.txt") if line.strip()]
ratios = [o / c for o, c in zip(ours, curls)]
med = statistics.median
mib = 1024 * 1024
print(f"({runs} turns, the first side alternating, medians)")
print(f"curl -o /dev/null: {med(curls) / mib:.0f} MiB/s")
print(f"our client:        {med(ours) / mib:.0f} MiB/s, peak memory {peak:.1f} MiB (goal < 64)")
print(f"ratio ours/curl:   {med(ratios):.2f} (turns {min(ratios):.2f}-{max(ratios):.2f}; goal >= 0.9)")
PY
