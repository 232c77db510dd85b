#!/usr/bin/env python3
"""Round trips of the command bridge beside a raw script message echo, in one
throwaway desktop.

The host build zelkchat-bench-bridge and the bare window bare_webview_echo
load the same page from the same store. The page times, after a warm-up,
rounds of 1,000 sequential and 1,000 concurrent calls (in the host
invoke("plugin:app|version"), answered on the main thread; in the bare window
window.webkit.messageHandlers.echo.postMessage) and posts them to a loopback
server. The programs take turns; every figure is a median over all rounds,
and the verdict uses the ratio of the bridge to the echo of the same run.

Separate programs run at separate moments, so their ratio carries the
machine's drift. bridge_native_cost measures the host's handling of a
request alone, and bare_webview_ext a bare web-process extension's channel
(a function that sends user messages to the UI process, the bridge's own
transport without the bridge) taking turns with the raw echo in one page.

Usage: bench/bridge/run.py BUILD_DIR [RUNS] [--json FILE]"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
import benchlib  # noqa: E402
from benchlib import Beacon, Desktop, median, ratio  # noqa: E402

RESULT_TIMEOUT_S = 120.0
SEQUENTIAL_TARGET = 1.1
CONCURRENT_TARGET = 0.3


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--json", help="also write every run's figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = {
        "bridge": os.path.join(build, "bench", "bridge", "zelkchat-bench-bridge"),
        "echo": os.path.join(build, "bench", "bridge", "bare_webview_echo"),
    }
    kinds = {"bridge": "bridge", "echo": "echo"}
    for exe in programs.values():
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the targets zelkchat-bench-bridge and bare_webview_echo first")

    # Optional: the web-process extension's channel beside the echo in one page.
    extension = os.path.join(build, "bench", "bridge", "bare_webview_ext")
    if os.access(extension, os.X_OK):
        programs["extension"] = extension
        kinds["extension"] = "echo"

    results = {name: [] for name in programs}
    with Beacon(benchlib.bench_port(build)) as beacon, Desktop() as desktop:
        log_dir = os.path.join(desktop.root, "logs")
        os.makedirs(log_dir)
        for i in range(args.runs):
            order = [name for name in ("bridge", "echo", "extension") if name in programs]
            if i % 2:
                order.reverse()
            for name in order:
                run = one_run(desktop, beacon, programs[name], os.path.join(log_dir, f"{name}-{i}.log"))
                if run["kind"] != kinds[name]:
                    sys.exit(f"{programs[name]} measured the {run['kind']} channel")
                results[name].append(run)
                print(f"  run {i} {name}: sequential {['%.1f' % v for v in run['sequential_ms']]} ms, "
                      f"concurrent {['%.1f' % v for v in run['concurrent_ms']]} ms, answer {run['sample']!r:.40}",
                      file=sys.stderr)

    calls = results["bridge"][0]["calls"]

    def med(name, key):
        return median([v for run in results[name] for v in run[key]])

    print(f"\nround trips, {calls} calls a round, medians over {args.runs} runs x "
          f"{len(results['bridge'][0]['sequential_ms'])} rounds")
    print(f"{'':36} {'bridge':>10} {'raw echo':>10} {'ratio':>8}")
    for label, key in (("sequential, 1,000 calls (ms)", "sequential_ms"), ("concurrent, 1,000 calls (ms)", "concurrent_ms")):
        b, e = med("bridge", key), med("echo", key)
        print(f"{label:36} {b:10.1f} {e:10.1f} {ratio(b, e):8.3f}")
        print(f"{'  per call (ms)':36} {b / calls:10.4f} {e / calls:10.4f}")
    costs = [run["script_costs_us"] for run in results["echo"] if "script_costs_us" in run]
    if costs:
        print("\nthe bridge scripts' steps for one call, same world, no native code (us, median):")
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

    # The programs run one after another, and a shared machine's speed
    # drifts between them; the ratio of the bridge and the echo of the same
    # run, taken over the runs, follows that drift better than the ratio of
    # the pooled medians.
    def paired(key):
        return median([ratio(median(b[key]), median(e[key])) for b, e in zip(results["bridge"], results["echo"])])

    seq_ratio, con_ratio = paired("sequential_ms"), paired("concurrent_ms")
    per_call = med("bridge", "sequential_ms") / calls
    print(f"\nratio to the echo of the same run, median over the runs: sequential {seq_ratio:.3f} "
          f"(target <= {SEQUENTIAL_TARGET}), concurrent {con_ratio:.3f} (target <= {CONCURRENT_TARGET}): "
          f"{'met' if seq_ratio <= SEQUENTIAL_TARGET and con_ratio <= CONCURRENT_TARGET else 'MISSED'}")
    print(f"sequential call {per_call:.4f} ms (target < 0.3 ms): {'met' if per_call < 0.3 else 'MISSED'}")
    if args.json:
        benchlib.dump(args.json, results)


if __name__ == "__main__":
    main()
