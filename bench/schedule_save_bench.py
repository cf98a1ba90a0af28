#!/usr/bin/python3
"""The cost of a scheduled-action change from Python against the number of scheduled entries.

Each store's `scheduled_actions.json` is written with N entries before the engine opens it (a
store of many entries is then had without N saves). Every change rewrites the whole file, so a
call costs what the file holds: `schedule_evict_draft` (adds an entry, then saves) and
`cancel_scheduled` of the entry just added (removes it, then saves), which leaves N entries for
the next round. The sizes take turns round by round, so a busy machine slows them alike; each
figure is the median over the rounds, set against the same call with the fewest entries in the
same run (target: 20,000 entries at most 30 times 1,000).

Usage: PYTHONPATH=build/python bench/schedule_save_bench.py [--sizes 1000,10000,20000]
           [--rounds 9] [--dir PARENT] [--json PATH]
"""

import argparse
import json
import os
import shutil
import statistics
import tempfile

from bench_records import Records, shape_line
from python_pack_bench import percentile, timed
from quellmar._native import Engine

FIRES_AT = 4_000_000_000  # seconds since the epoch: far ahead, so that nothing fires
TARGET = {20_000: "<= 30"}


def schedule_file(n):
    entries = [{"id": i, "fires_at_unix_nanos": (FIRES_AT + i) * 1_000_000_000,
                "action": {"EvictDraft": {"owner": i % 7, "threshold": 15.5}}}
               for i in range(1, n + 1)]
    return json.dumps({"next_id": n + 1, "entries": entries}, indent=2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,20000")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--dir", default=None, help="parent of the benchmark's directories")
    ap.add_argument("--json", default=None, help="write the records here")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    root = tempfile.mkdtemp(prefix="qm_schedule_bench_", dir=args.dir)
    samples = {(n, call): [] for n in sizes for call in ("schedule", "cancel")}
    try:
        engines = {}
        for n in sizes:
            path = os.path.join(root, f"engine_{n}")
            os.makedirs(path)
            with open(os.path.join(path, "scheduled_actions.json"), "w") as f:
                f.write(schedule_file(n))
            engines[n] = Engine(path)
            if len(engines[n].list_scheduled()) != n:
                raise SystemExit(f"the store of {n} entries opened with another count")
        for r in range(args.rounds + 1):  # the first round warms up
            for n in sizes:
                e = engines[n]
                add_us, sid = timed(lambda: e.schedule_evict_draft(FIRES_AT, 3, 10.0))
                cancel_us, removed = timed(lambda: e.cancel_scheduled(sid))
                if not removed:
                    raise SystemExit(f"entry {sid} was not cancelled")
                if r:
                    samples[(n, "schedule")].append(add_us)
                    samples[(n, "cancel")].append(cancel_us)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    records = Records("schedule_save_bench", args.json, "Scheduled actions")
    base = sizes[0]
    print(f"scheduled-action changes from Python, {args.rounds} rounds, against {base:,} entries:")
    for call, name in (("schedule", "schedule_evict_draft"), ("cancel", "cancel_scheduled")):
        base_med = statistics.median(samples[(base, call)])
        for n in sizes:
            s = samples[(n, call)]
            med, p99 = statistics.median(s), percentile(s, 99)
            label = f"{name}, {n:,} entries"
            if n == base:
                print(shape_line(label, med, p99=p99))
                records.add(label, med, p99=p99)
                continue
            target = TARGET.get(n) if call == "schedule" else None
            print(shape_line(label, med, p99=p99, cmp=f"{base:,} entries", cmp_median=base_med,
                             target=target))
            records.add(label, med, p99=p99, vs=f"{name}, {base:,} entries", vs_median=base_med,
                        target=target)
    records.write()


if __name__ == "__main__":
    main()
