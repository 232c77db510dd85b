#!/usr/bin/env python3
"""Start-up and memory of the host beside a bare GTK + WebKitGTK window that
loads the same page from the same store, in one throwaway desktop.

Each run spawns the program, takes the page's DOMContentLoaded moment (the
page reports performance.timeOrigin + performance.now() to a loopback
server), lets the page settle, reads Rss and Pss of the program and of its
web processes, and ends it. The two programs take turns, the first of each
pair alternating; the first pair is a warm-up and is not counted.

A build configured with -DZELKCHAT_STARTUP_TIMELINE=ON also records the
moments of each program's start-up (src/common/startup_timeline.hpp); the
runner prints them for the median run of each, in ms after the spawn,
beside the page's own DOMContentLoaded and first contentful paint.

With --other EXE a second host build (another checkout's
bench/startup/zelkchat-bench, with its zelkchat-web-extension folder beside
it) takes its turn in every round too, the order of the three rotating, and
the runner prints its median and this host's ratio to it: the way to compare
two builds on a machine whose speed drifts.

Usage: bench/startup/run.py BUILD_DIR [RUNS] [--json FILE] [--other EXE]
(BUILD_DIR holds bench/startup/zelkchat-bench and bench/startup/bare_webview.)"""
import argparse
import os
import sys
import time

import benchlib
from benchlib import Beacon, Desktop, median, mib, ratio

SETTLE_S = 1.0
LOAD_TIMEOUT_S = 30.0
TARGET_RATIO = 1.00


def read_timeline(path, spawned):
    """[(stage, ms after the spawn)] in the order written, each stage's first time only."""
    marks = []
    seen = set()
    try:
        with open(path) as f:
            for line in f:
                at, _, stage = line.rstrip("\n").partition(" ")
                if stage not in seen:
                    seen.add(stage)
                    marks.append((stage, float(at) - spawned))
    except OSError:
        pass
    return marks


def one_run(desktop, beacon, exe, log):
    beacon.drain()
    timeline = log + ".timeline"
    spawned = time.time() * 1000.0
    proc = desktop.launch(exe, extra_env={"ZELKCHAT_TIMELINE_FILE": timeline}, log=log)
    paint = None
    try:
        arrived, _, query, _ = beacon.wait("/loaded", LOAD_TIMEOUT_S)
        loaded = float(query["t"])
        time.sleep(SETTLE_S)
        if proc.poll() is not None:
            raise RuntimeError(f"{exe} ended early with {proc.returncode}; see {log}")
        memory = benchlib.memory_report(proc.pid)
        try:
            paint = float(beacon.wait("/paint", 0.2)[2]["t"]) - spawned
        except TimeoutError:
            pass  # an engine without paint timing
    finally:
        benchlib.stop(proc)
    marks = [("process spawned (runner)", 0.0)] + read_timeline(timeline, spawned)
    marks.append(("DOMContentLoaded (page)", loaded - spawned))
    if paint is not None:
        marks.append(("first contentful paint (page)", paint))
    return {"startup_ms": loaded - spawned, "arrival_ms": arrived - spawned, "timeline": marks, **memory}


def median_run(runs):
    return sorted(runs, key=lambda r: r["startup_ms"])[(len(runs) - 1) // 2]


def print_timeline(results):
    """The stages of each program's median run side by side, in the host's order."""
    host, bare = (dict(median_run(results[name])["timeline"]) for name in ("host", "bare"))
    stages = sorted(host, key=host.get) + sorted((s for s in bare if s not in host), key=bare.get)
    if "main" not in host:
        print("\n(no start-up timeline: configure with -DZELKCHAT_STARTUP_TIMELINE=ON and rebuild)")
        return
    print("\nstart-up timeline of the median run, ms after the spawn")
    print(f"{'':52} {'host':>8} {'bare':>8}")
    for stage in stages:
        cells = [f"{m[stage]:8.1f}" if stage in m else f"{'-':>8}" for m in (host, bare)]
        print(f"  {stage:50} {cells[0]} {cells[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("runs", nargs="?", type=int, default=7)
    parser.add_argument("--json", help="also write every run's figures to this file")
    parser.add_argument("--other", help="another host build to take turns with, for comparing two builds")
    args = parser.parse_args()
    if args.runs < 5:
        parser.error("at least 5 runs of each program")
    build = os.path.abspath(args.build)
    programs = {
        "host": os.path.join(build, "bench", "startup", "zelkchat-bench"),
        "bare": os.path.join(build, "bench", "startup", "bare_webview"),
    }
    if args.other:
        programs["other"] = os.path.abspath(args.other)
    for exe in programs.values():
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the targets zelkchat-bench and bare_webview first")

    results = {name: [] for name in programs}
    with Beacon(benchlib.bench_port(build)) as beacon, Desktop() as desktop:
        log_dir = os.path.join(desktop.root, "logs")
        os.makedirs(log_dir)
        names = list(programs)
        for i in range(args.runs + 1):
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                run = one_run(desktop, beacon, programs[name], os.path.join(log_dir, f"{name}-{i}.log"))
                if i > 0:
                    results[name].append(run)
                print(f"  run {i}{' (warm-up)' if i == 0 else ''} {name}: {run['startup_ms']:.1f} ms, "
                      f"PSS {mib(run['pss']):.1f} + web {mib(run['web_pss']):.1f} MiB "
                      f"({', '.join(run['web_names'])})", file=sys.stderr)

    def med(name, key):
        return median([r[key] for r in results[name]])

    rows = [
        ("start-up to DOMContentLoaded, median (ms)", "startup_ms", 1.0),
        ("same, as the report arrived (ms)", "arrival_ms", 1.0),
        ("host process RSS (MiB)", "rss", 1 / 1024),
        ("host process PSS (MiB)", "pss", 1 / 1024),
        ("web processes RSS (MiB)", "web_rss", 1 / 1024),
        ("web processes PSS (MiB)", "web_pss", 1 / 1024),
    ]
    print(f"\nstart-up and memory, {args.runs} runs each (medians)")
    print(f"{'':44} {'host':>10} {'bare':>10} {'ratio':>8} {'diff':>9}")
    for label, key, scale in rows:
        h, b = med("host", key) * scale, med("bare", key) * scale
        print(f"{label:44} {h:10.1f} {b:10.1f} {ratio(h, b):8.3f} {h - b:+9.1f}")
    h_pss, b_pss = med("host", "pss") + med("host", "web_pss"), med("bare", "pss") + med("bare", "web_pss")
    print(f"{'all processes PSS (MiB)':44} {mib(h_pss):10.1f} {mib(b_pss):10.1f} "
          f"{ratio(h_pss, b_pss):8.3f} {mib(h_pss - b_pss):+9.1f}")

    if args.other:
        o = med("other", "startup_ms")
        print(f"{'the other build: start-up (ms)':44} {o:10.1f}; this host / other "
              f"{ratio(med('host', 'startup_ms'), o):.3f}, other / bare {ratio(o, med('bare', 'startup_ms')):.3f}")
    startup_ratio = ratio(med("host", "startup_ms"), med("bare", "startup_ms"))
    pss_diff = mib(med("host", "pss") - med("bare", "pss"))
    print_timeline(results)
    print(f"\nstart-up ratio {startup_ratio:.3f} (target <= {TARGET_RATIO:.2f}): "
          f"{'met' if startup_ratio <= TARGET_RATIO else 'MISSED'}")
    print(f"host PSS over bare {pss_diff:+.1f} MiB (target <= 5 MiB): {'met' if pss_diff <= 5 else 'MISSED'}")
    if args.json:
        benchlib.dump(args.json, results)


if __name__ == "__main__":
    main()
