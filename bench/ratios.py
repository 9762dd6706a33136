"""Prints the speed ratio of each pair in a Google Benchmark JSON report:
BM_<Group>_Ours/<args> against BM_<Group>_Peer/<args>, as peer time / our
time (above 1: we are faster)."""
import json
import sys

report = json.load(open(sys.argv[1]))
times = {}
for bench in report["benchmarks"]:
    if bench.get("run_type", "iteration") != "iteration":
        continue
    base, _, args = bench["name"].partition("/")
    group, _, side = base.rpartition("_")
    times.setdefault((group, args), {})[side] = bench["real_time"]

for (group, args), sides in sorted(times.items()):
    if "Ours" in sides and "Peer" in sides:
        print(f"{group}/{args}: ratio {sides['Peer'] / sides['Ours']:.2f}")
