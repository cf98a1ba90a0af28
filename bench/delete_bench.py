#!/usr/bin/python3
"""Pack deletion from Python at several store sizes, against what a user would build instead.

Each store holds N packs (a 128-float retrieval key, 4 layers of 1,024 floats and a short text),
written by batches; the comparison holds the same packs in SQLite (WAL journal,
synchronous=FULL; a table of packs and one of layer payloads as float32 blobs, as in
python_pack_bench.py) and their keys in a FAISS IndexFlatIP under an IndexIDMap (NumPy when
faiss is not installed), addressed by pack id.

All the stores are loaded first. Then at each size the same randomly chosen packs are deleted one
by one on both sides, taking turns: `delete_pack(p)` against one SQLite transaction deleting the
pack's rows (commit = WAL fsync); the sizes take turns too, spread over the same stretch of time.
The index removals of the comparison are made at the end in one `remove_ids` call, its cheapest
form; its time is shared out evenly over the deletions. At --bulk-size, --bulk-fraction of the
packs are deleted (the whole run is also timed end to end); at the other sizes --sample packs.

Records (bench_records.py, with --json): the median and p99 of one deletion at each size against
the comparison's; at each larger size the median against ours at the smallest size (the growth,
target at most 1.5 at the bulk size); the bulk run's total against the comparison's (target at
most 2).

Usage: PYTHONPATH=build/python bench/delete_bench.py [--sizes 10000,50000,100000]
           [--bulk-size 50000] [--bulk-fraction 0.3] [--sample 1000] [--dir PARENT] [--json PATH]
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

from bench_records import Records, shape_line
from python_pack_bench import KEY_DIM, OWNER, SqliteStore, faiss, percentile, text_of
from quellmar._native import Engine

LAYERS, WIDTH = 4, 1024
BATCH = 500


class FaissIdIndex:
    """FAISS IndexFlatIP under an IndexIDMap: rows are addressed by pack id (from 1, in the order
    SqliteStore hands the ids out), so that removals name packs."""

    def __init__(self):
        self.index = faiss.IndexIDMap(faiss.IndexFlatIP(KEY_DIM))
        self.next_id = 1

    def add(self, keys):
        keys = np.ascontiguousarray(np.atleast_2d(keys))
        ids = np.arange(self.next_id, self.next_id + len(keys), dtype=np.int64)
        self.index.add_with_ids(keys, ids)
        self.next_id += len(keys)

    def remove(self, pack_ids):
        return self.index.remove_ids(np.asarray(pack_ids, dtype=np.int64))


class NumpyIdIndex:
    """The same over a NumPy key matrix with an id column."""

    def __init__(self):
        self.keys = np.empty((0, KEY_DIM), np.float32)
        self.ids = np.empty(0, np.int64)

    def add(self, keys):
        keys = np.atleast_2d(keys)
        first = int(self.ids[-1]) + 1 if len(self.ids) else 1
        self.keys = np.concatenate([self.keys, keys])
        self.ids = np.concatenate([self.ids, np.arange(first, first + len(keys), dtype=np.int64)])

    def remove(self, pack_ids):
        keep = ~np.isin(self.ids, np.asarray(pack_ids, dtype=np.int64))
        removed = len(self.ids) - int(keep.sum())
        self.keys, self.ids = self.keys[keep], self.ids[keep]
        return removed


COMPARISON = "SQLite + FAISS" if faiss is not None else "SQLite + NumPy"


def sqlite_delete(store, pack_id):
    cur = store.con.cursor()
    cur.execute("BEGIN")
    cur.execute("DELETE FROM packs WHERE pack_id = ?", (pack_id,))
    cur.execute("DELETE FROM layers WHERE pack_id = ?", (pack_id,))
    cur.execute("COMMIT")


def load(root, n, rng, pool):
    """An engine and a comparison store holding the same n packs."""
    os.makedirs(root)
    engine = Engine(os.path.join(root, "engine"))
    store = SqliteStore(os.path.join(root, "packs.db"),
                        FaissIdIndex() if faiss is not None else NumpyIdIndex())
    keys = rng.standard_normal((n, KEY_DIM), dtype=np.float32)
    for start in range(0, n, BATCH):
        idx = range(start, min(n, start + BATCH))
        engine.mem_write_batch_packs([
            (OWNER, keys[i], [(j, pool[i % 64, j]) for j in range(LAYERS)], 10.0, text_of(i))
            for i in idx])
        store.write_many(keys[start : start + len(idx)], [pool[i % 64] for i in idx],
                         [text_of(i) for i in idx])
    return engine, store


def run(root, plan, rng, pool):
    """plan: {store size: deletions}. Loads a store of each size on both sides, then deletes that
    many random packs of each one by one, ours and the comparison taking turns and the sizes
    spread over the same stretch of time (a size with fewer deletions deletes at evenly spaced
    steps), so that a busy machine slows them alike. Returns, per size, the times of each
    deletion of ours and of the comparison (its share of the batched index removal included)
    and both totals, in microseconds."""
    sides = {n: load(os.path.join(root, str(n)), n, rng, pool) for n in plan}
    victims = {n: [int(p) for p in rng.permutation(np.arange(1, n + 1))[:d]]
               for n, d in plan.items()}
    times = {n: ([], []) for n in plan}
    steps = max(plan.values())
    for step in range(steps):
        for n, deletes in plan.items():
            # Deletion i of this size falls on step floor(i * steps / deletes).
            i = -(-step * deletes // steps)
            if i >= deletes or i * steps // deletes != step:
                continue
            engine, store = sides[n]
            p = victims[n][i]
            t = time.perf_counter_ns()
            engine.delete_pack(p)
            times[n][0].append((time.perf_counter_ns() - t) / 1e3)
            t = time.perf_counter_ns()
            sqlite_delete(store, p)
            times[n][1].append((time.perf_counter_ns() - t) / 1e3)
    results = {}
    for n, deletes in plan.items():
        engine, store = sides[n]
        t = time.perf_counter_ns()
        removed = store.index.remove(victims[n])
        share = (time.perf_counter_ns() - t) / 1e3 / deletes
        if removed != deletes or engine.pack_count() != n - deletes:
            raise SystemExit(f"{n} packs: the index removed {removed}, the engine holds "
                             f"{engine.pack_count()}; {deletes} deletions")
        ours, theirs = times[n]
        theirs = [us + share for us in theirs]
        results[n] = (deletes, ours, theirs, sum(ours), sum(theirs))
        store.con.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,50000,100000")
    ap.add_argument("--bulk-size", type=int, default=50_000)
    ap.add_argument("--bulk-fraction", type=float, default=0.3)
    ap.add_argument("--sample", type=int, default=1000)
    ap.add_argument("--dir", default=None, help="parent of the benchmark's directories")
    ap.add_argument("--json", default=None, help="write the records here")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = np.random.default_rng(2024)
    pool = rng.standard_normal((64, LAYERS, WIDTH), dtype=np.float32)
    plan = {n: int(n * args.bulk_fraction) if n == args.bulk_size else min(args.sample, n)
            for n in sizes}
    root = tempfile.mkdtemp(prefix="qm_delete_bench_", dir=args.dir)
    try:
        results = run(root, plan, rng, pool)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    records = Records("delete_bench", args.json, "Deletes")
    print(f"delete_pack from Python (key {KEY_DIM}, {LAYERS} layers x {WIDTH}, short text) "
          f"against {COMPARISON} (WAL, synchronous=FULL; index removals in one batch):")
    base = sizes[0]
    base_median = statistics.median(results[base][1])
    for n in sizes:
        deletes, ours, theirs, ours_total, theirs_total = results[n]
        med, p99 = statistics.median(ours), percentile(ours, 99)
        cmp_med, cmp_p99 = statistics.median(theirs), percentile(theirs, 99)
        label = f"delete_pack, {n:,} packs, one deletion"
        print(shape_line(label, med, p99=p99, cmp=COMPARISON, cmp_median=cmp_med))
        records.add(label, med, p99=p99, vs=COMPARISON, vs_median=cmp_med, vs_p99=cmp_p99,
                    extra={"deletions": deletes})
        if n != base:
            target = "<= 1.5" if n == args.bulk_size else None
            print(shape_line(f"  growth against {base:,} packs", med, cmp=f"{base:,} packs",
                             cmp_median=base_median, target=target))
            records.add(f"delete_pack, {n:,} packs, one deletion", med, p99=p99,
                        vs=f"delete_pack, {base:,} packs", vs_median=base_median, target=target)
        if n == args.bulk_size:
            label = (f"{args.bulk_fraction:.0%} of {n:,} packs deleted one by one, "
                     "the whole run")
            print(shape_line(label, ours_total / 1e3, "ms", cmp=COMPARISON,
                             cmp_median=theirs_total / 1e3, target="<= 2"))
            records.add(label, ours_total, vs=COMPARISON, vs_median=theirs_total,
                        target="<= 2")
    records.write()


if __name__ == "__main__":
    main()
