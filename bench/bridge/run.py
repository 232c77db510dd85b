#!/usr/bin/env python3
"""Round trips of the command bridge beside a raw script message echo in the
same page, in one throwaway desktop.

The host build zelkchat-bench-bridge carries, beside the bridge, a script
message handler with reply that echoes its argument. Its page times, after a
warm-up, rounds of 1,000 sequential and 1,000 concurrent calls, taking turns
between invoke("plugin:app|version") (answered on the main thread) and
window.webkit.messageHandlers.echo.postMessage, and posts them to a loopback
server. Each run's ratio is the median of its bridge rounds over the median
of its echo rounds; the verdict is the median of those ratios over the runs.

bridge_native_cost measures the host's handling of a request alone, and
bare_webview_ext a bare web-process extension's channel (a function that
sends user messages to the UI process, the bridge's own transport without
the bridge) taking turns with the raw echo in one page.

Usage: bench/bridge/run.py BUILD_DIR [RUNS, default 5] [--json FILE]"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
import benchlib  # noqa: E402
from benchlib import Beacon, Desktop, median, ratio  # noqa: E402

RESULT_TIMEOUT_S = 120.0
SEQUENTIAL_TARGET = 1.05
CONCURRENT_TARGET = 0.25


def one_run(desktop, beacon, exe, log):
    beacon.drain()
    proc = desktop.launch(exe, log=log)
    try:
        _, _, _, body = beacon.wait("/result", RESULT_TIMEOUT_S)
    finally:
        benchlib.stop(proc)
    result = json.loads(body)
    if "error" in result:
        raise RuntimeError(f"{exe}: {result['error']}")
    return result


def fmt(values):
    return "[" + ", ".join(f"{v:.1f}" for v in values) + "]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--json", help="also write every run's figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = {"bridge": os.path.join(build, "bench", "bridge", "zelkchat-bench-bridge")}
    if not os.access(programs["bridge"], os.X_OK):
        sys.exit(f"missing {programs['bridge']}: build the target zelkchat-bench-bridge first")
    # Optional: the web-process extension's bare channel beside the echo in one page.
    extension = os.path.join(build, "bench", "bridge", "bare_webview_ext")
    if os.access(extension, os.X_OK):
        programs["extension"] = extension

    results = {name: [] for name in programs}
    with Beacon(benchlib.bench_port(build)) as beacon, Desktop() as desktop:
        log_dir = os.path.join(desktop.root, "logs")
        os.makedirs(log_dir)
        for i in range(args.runs):
            for name in programs:
                run = one_run(desktop, beacon, programs[name], os.path.join(log_dir, f"{name}-{i}.log"))
                results[name].append(run)
                if name == "bridge":
                    if "echo_sequential_ms" not in run:
                        sys.exit(f"{programs[name]} has no echo beside the bridge")
                    print(f"  run {i}: bridge sequential {fmt(run['sequential_ms'])} concurrent "
                          f"{fmt(run['concurrent_ms'])}; echo sequential {fmt(run['echo_sequential_ms'])} "
                          f"concurrent {fmt(run['echo_concurrent_ms'])} ms; answer {run['sample']!r:.20}",
                          file=sys.stderr)

    bridge = results["bridge"]
    calls = bridge[0]["calls"]

    def pooled(key):
        return median([v for run in bridge for v in run[key]])

    def paired(key):
        return [ratio(median(run[key]), median(run["echo_" + key])) for run in bridge]

    print(f"\nround trips in one page, {calls} calls a round, medians over {args.runs} runs x "
          f"{len(bridge[0]['sequential_ms'])} rounds")
    print(f"{'':36} {'bridge':>10} {'raw echo':>10} {'ratio':>8}")
    ratios = {}
    for label, key in (("sequential, 1,000 calls (ms)", "sequential_ms"),
                       ("concurrent, 1,000 calls (ms)", "concurrent_ms")):
        b, e = pooled(key), pooled("echo_" + key)
        ratios[key] = paired(key)
        print(f"{label:36} {b:10.1f} {e:10.1f} {median(ratios[key]):8.3f}")
        print(f"{'  per call (ms)':36} {b / calls:10.4f} {e / calls:10.4f}")
    for key in ratios:
        print(f"per-run ratios, {key[:-3]}: {', '.join(f'{r:.3f}' for r in ratios[key])}")

    costs = [run["script_costs_us"] for run in bridge if "script_costs_us" in run]
    if costs:
        print("\nscript steps of one call, alone in the page's world (us, median):")
        for step in costs[0]:
            if step != "sink":
                print(f"  {step:34} {median([c[step] for c in costs]):8.2f}")
    turns = [run["extension_turns_ms"] for run in results.get("extension", []) if "extension_turns_ms" in run]
    if turns:
        e = median([t["echo"] for t in turns])
        x = median([t["extension"] for t in turns])
        print("\n1,000 sequential calls taking turns in one page of bare_webview_ext (ms, median):")
        print(f"  {'raw echo, the page world':34} {e:8.1f} {1:8.3f}")
        print(f"  {'web-process extension function':34} {x:8.1f} {ratio(x, e):8.3f}")
    native = os.path.join(build, "bench", "bridge", "bridge_native_cost")
    if os.access(native, os.X_OK):
        print()
        sys.stdout.flush()
        subprocess.run([native], check=False)

    seq, con = median(ratios["sequential_ms"]), median(ratios["concurrent_ms"])
    print(f"\nratio to the echo in the same page, median over the runs: sequential {seq:.3f} "
          f"(target <= {SEQUENTIAL_TARGET}), concurrent {con:.3f} (target <= {CONCURRENT_TARGET}): "
          f"{'met' if seq <= SEQUENTIAL_TARGET and con <= CONCURRENT_TARGET else 'MISSED'}")
    if args.json:
        benchlib.dump(args.json, results)


if __name__ == "__main__":
    main()
