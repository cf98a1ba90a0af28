#!/usr/bin/python3
"""Runs every benchmark of bench/ against its comparisons, then writes bench/REPORT.md and the
plots with bench/report.py.

Every benchmark runs whole passes: each pass runs all of them once, one after the other, so that
each ratio is taken within one run of one benchmark. A figure in the report is the median over
the passes (and the ratio the median of the per-pass ratios, with their range). Passes are
repeated up to --repeats times while the next one still fits in the time budget, counted from
--started (the start of `make bench`, build included). The benchmarks marked first-pass-only
(the growth series and the read scaling series, which load up to 100,000 packs) run in the first
pass alone; each point of the scaling series is already the median of many alternating rounds.

Every benchmark is given --json=PATH and writes its figures there as records that name their
table and row (bench/bench_records.py). This script keeps in --logs (default build/bench-logs)
each run's records, its raw output (NAME.PASS.txt, stderr in NAME.PASS.stderr.txt) and
meta.json, which lists the runs; bench/report.py reads them back, now or later.
--from-logs rewrites the report from what an earlier run kept.

Usage: bench/run_all.py [--build build] [--repeats 3] [--budget 840] [--started EPOCH]
                        [--quick] [--from-logs] [--logs DIR] [--out DIR]
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import time

import report

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
PY = "/usr/bin/python3"
BENCH_TIMEOUT = 300  # seconds; a benchmark that takes longer is stopped and reported as failed


def benches(build, quick):
    """(name, command, first pass only) of every benchmark, in the order a pass runs them."""
    b = os.path.join(build, "bench")
    scale = "0.2" if quick else "1"

    def py(script, *args):
        return [PY, os.path.join(BENCH_DIR, script), *args]

    scaling = (["--sizes", "1000,3000,10000", "--batches", "1,4,16,64,256", "--reads", "100"]
               if quick else [])
    return [
        ("storage_bench", [f"{b}/storage_bench"], False),
        ("engine_write", [f"{b}/engine_bench", "write"], False),
        ("engine_batch", [f"{b}/engine_bench", "batch"], False),
        ("engine_read", [f"{b}/engine_bench", "read", scale], False),
        ("engine_open", [f"{b}/engine_bench", "open", scale], False),
        ("engine_open_growth", [f"{b}/engine_bench", "open_growth", scale], True),
        ("open_refresh", py("open_refresh_bench.py",
                            *(["--packs", "5000", "--rounds", "3"] if quick else [])), False),
        *[(f"open_refresh_growth_{packs // 1000}k",
           py("open_refresh_bench.py", "--packs", str(packs), "--layers", "4", "--width", "1024",
              "--rounds", "3", "--growth-rows"), True)
          for packs in ((10_000,) if quick else (10_000, 50_000, 100_000))],
        ("slb_bench", [f"{b}/slb_bench", "--benchmark_filter=VsFloor"], False),
        ("flat_index_bench", [f"{b}/flat_index_bench", "--benchmark_filter=VsFloor"], False),
        ("vamana_bench", [f"{b}/vamana_bench"], False),
        ("vamana_compare", py("vamana_compare.py", f"{b}/vamana_file_bench"), False),
        ("per_token_compare", py("per_token_compare.py", f"{b}/per_token_bench"), False),
        ("python_pack_bench", py("python_pack_bench.py", *(
            ["--packs", "2000", "--reads", "200", "--writes", "50"] if quick else [])), False),
        ("python_call_bench", py("python_call_bench.py"), False),
        ("delete_bench", py("delete_bench.py", *(
            ["--sizes", "2000,10000,20000", "--bulk-size", "10000", "--sample", "300"]
            if quick else [])), False),
        ("schedule_save_bench", py("schedule_save_bench.py",
                                   *(["--rounds", "3"] if quick else [])), False),
        ("retrieval_compare", py("retrieval_compare.py", b), False),
        ("scaling_read", py("scaling_bench.py", "--only", "read", *scaling), True),
        ("scaling_write", py("scaling_bench.py", "--only", "write", *scaling), False),
    ]


def run_one(name, cmd, logs, pass_no, env):
    """Runs one benchmark and keeps its output; returns its entry of meta.json's runs."""
    log, out = f"{name}.{pass_no}.txt", f"{name}.{pass_no}.json"
    cmd = cmd + [f"--json={os.path.join(logs, out)}"]
    t0 = time.monotonic()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=ROOT,
                              timeout=BENCH_TIMEOUT)
        returncode, stdout, stderr = proc.returncode, proc.stdout, proc.stderr
    except subprocess.TimeoutExpired as exc:
        returncode, stdout = -9, exc.stdout or ""
        stdout = stdout.decode() if isinstance(stdout, bytes) else stdout
        stderr = f"killed after {BENCH_TIMEOUT} s\n"
    seconds = time.monotonic() - t0
    with open(os.path.join(logs, log), "w") as f:
        f.write(f"$ {' '.join(cmd)}\n# exit {returncode} after {seconds:.1f} s\n{stdout}")
    if stderr:
        with open(os.path.join(logs, f"{name}.{pass_no}.stderr.txt"), "w") as f:
            f.write(stderr)
    run = {"name": name, "pass": pass_no, "seconds": seconds, "exit": returncode, "log": log,
           "out": None}
    if returncode != 0:
        print(f"  {name}: FAILED (exit {returncode}), see {os.path.join(logs, log)}", flush=True)
        return run
    try:  # missing or changed records: report it, keep the other benchmarks
        data = report.load_output(os.path.join(logs, out))
    except Exception as exc:
        print(f"  {name}: output not understood ({exc!r}), see {os.path.join(logs, log)}",
              flush=True)
        return run
    figures = "series" if "series" in data else f"{len(data['records'])} figures"
    print(f"  {name}: {seconds:.1f} s, {figures}", flush=True)
    return dict(run, out=out)


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


def git_head():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, check=True,
                              capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def load_average():
    return ", ".join(f"{x:.1f}" for x in os.getloadavg())


def run_passes(args, build, logs):
    """Runs the passes and returns meta.json's content."""
    started = args.started or time.time()
    t_bench = time.time()
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
               QMR_BENCH_DIR=os.path.join(build, "bench-scratch"))
    env["PYTHONPATH"] += os.pathsep + BENCH_DIR
    meta = {"commit": git_head(), "machine": machine(), "load_start": load_average(),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "runs": []}
    for name in os.listdir(logs):  # outputs of an earlier run would mix with this one's
        if name.endswith((".txt", ".json")):
            os.remove(os.path.join(logs, name))
    specs = benches(build, args.quick)
    repeats = 1 if args.quick else args.repeats
    passes = 0
    while passes < repeats:
        t_pass = time.time()
        passes += 1
        print(f"pass {passes}:", flush=True)
        first_pass_only_seconds = 0.0
        for name, cmd, first_pass_only in specs:
            if passes > 1 and first_pass_only:
                continue
            run = run_one(name, cmd, logs, passes, env)
            meta["runs"].append(run)
            if first_pass_only:
                first_pass_only_seconds += run["seconds"]
        # Another pass costs about as much as this one, less what runs in the first only.
        pass_cost = time.time() - t_pass - first_pass_only_seconds
        if time.time() - started + pass_cost * 1.15 > args.budget:
            break
    meta.update(passes=passes, bench_seconds=time.time() - t_bench,
                total_seconds=time.time() - started, load_end=load_average())
    with open(os.path.join(logs, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    return meta


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--budget", type=float, default=840, help="seconds for all of make bench")
    ap.add_argument("--started", type=float, default=None, help="epoch seconds it started")
    ap.add_argument("--logs", default=None)
    ap.add_argument("--out", default=BENCH_DIR, help="where REPORT.md and the plots go")
    ap.add_argument("--quick", action="store_true", help="smaller stores, one pass")
    ap.add_argument("--from-logs", action="store_true",
                    help="rewrite the report from the outputs kept in --logs, running nothing")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    logs = os.path.abspath(args.logs or os.path.join(build, "bench-logs"))
    os.makedirs(logs, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    if args.from_logs:
        with open(os.path.join(logs, "meta.json")) as f:
            meta = json.load(f)
    else:
        meta = run_passes(args, build, logs)
    path = report.write_report(logs, args.out)
    print(f"{meta['passes']} pass(es); wrote {path}", flush=True)
    return 1 if any(run["out"] is None for run in meta["runs"]) else 0


if __name__ == "__main__":
    sys.exit(main())
