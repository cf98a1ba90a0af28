#!/usr/bin/python3
"""Opening and refreshing a store from Python, against reading all of its files once, and a
reader's refresh after 1% more packs against what a user would build instead, in alternating
rounds of one run.

The store holds N packs (default 20,000: a 128-float key, 2 layers of 256 floats, a short text;
--layers and --width change the layers), written by batches. Each round times, in turns: one read
of every byte of the store's files (the floor), `Engine(path)` on the unchanged store, `refresh()`
of an open engine on the unchanged store, `refresh()` after a second engine on the same directory
wrote 100 more packs in one batch (the reader then sees them), and `refresh()` after it wrote 1%
more. The comparison of the last holds the same packs in SQLite (WAL journal, synchronous=FULL; a
table of packs with key and text, one of layer payloads as float32 blobs) and an inner-product
index over the keys (FAISS IndexFlatIP when installed, `scripts/setup.sh --bench`, else NumPy): a
writer connection stores the same 1% in one transaction, and the reader's catch-up, timed, selects
the new packs (id, owner, key, text) and adds their keys to its index. The 1% refresh is also set
against the unchanged reopen of the same round (target at most 0.25 of it).

Usage: PYTHONPATH=build/python bench/open_refresh_bench.py [--packs N] [--rounds R] [--layers L]
                                                          [--width W] [--growth-rows]
                                                          [--dir PARENT] [--json PATH]
(--json writes the figures as rows of the report, bench_records.py; with --growth-rows only those
of the series over store sizes: the reopen and the 1% refresh)
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import tempfile

import numpy as np

from bench_records import Records, shape_line
from python_pack_bench import KEY_DIM, OWNER, FaissIndex, FlatIndex, faiss, percentile, text_of, \
    timed
from quellmar._native import Engine


def read_all(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(root, name), "rb", buffering=0) as f:
                while chunk := f.read(1 << 20):
                    total += len(chunk)
    return total


def packs(rng, pool, first, n):
    keys = rng.standard_normal((n, KEY_DIM), dtype=np.float32)
    return [(OWNER, keys[i], [(j, pool[(first + i) % 64, j]) for j in range(pool.shape[1])], 10.0,
             text_of(first + i)) for i in range(n)]


class SqliteSide:
    """The comparison: SQLite for the packs, a writer and a reader connection, and the reader's
    key index, which its catch-up feeds with the packs it has not seen."""

    def __init__(self, path):
        self.writer = self.connect(path)
        self.writer.execute("PRAGMA journal_mode=WAL")
        self.writer.execute("CREATE TABLE packs (pack_id INTEGER PRIMARY KEY, owner INTEGER, "
                            "key BLOB, text TEXT)")
        self.writer.execute("CREATE TABLE layers (pack_id INTEGER, layer_idx INTEGER, data BLOB, "
                            "PRIMARY KEY (pack_id, layer_idx)) WITHOUT ROWID")
        self.reader = self.connect(path)
        self.index = FaissIndex(0) if faiss is not None else FlatIndex(1 << 16)
        self.seen = 0
        self.next_id = 1

    @staticmethod
    def connect(path):
        con = sqlite3.connect(path, isolation_level=None)
        con.execute("PRAGMA synchronous=FULL")
        return con

    def write(self, batch):
        ids = range(self.next_id, self.next_id + len(batch))
        self.next_id += len(batch)
        cur = self.writer.cursor()
        cur.execute("BEGIN")
        cur.executemany("INSERT INTO packs VALUES (?, ?, ?, ?)",
                        [(p, o, k.tobytes(), t) for p, (o, k, _, _, t) in zip(ids, batch)])
        cur.executemany("INSERT INTO layers VALUES (?, ?, ?)",
                        [(p, j, data.tobytes()) for p, (_, _, layers, _, _) in zip(ids, batch)
                         for j, data in layers])
        cur.execute("COMMIT")

    def catch_up(self):
        rows = self.reader.execute("SELECT pack_id, owner, key, text FROM packs WHERE pack_id > ? "
                                   "ORDER BY pack_id", (self.seen,)).fetchall()
        if rows:
            self.index.add(np.stack([np.frombuffer(r[2], np.float32) for r in rows]))
            self.seen = rows[-1][0]
        return len(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packs", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--width", type=int, default=256)
    ap.add_argument("--growth-rows", action="store_true",
                    help="record only the reopen and the 1%% refresh")
    ap.add_argument("--dir", default=None, help="parent of the benchmark's directory")
    ap.add_argument("--json", default=None, help="write the records here")
    args = ap.parse_args()
    rng = np.random.default_rng(99)
    pool = rng.standard_normal((64, args.layers, args.width), dtype=np.float32)
    more = max(1, args.packs // 100)
    root = tempfile.mkdtemp(prefix="qm_open_bench_", dir=args.dir)
    path = os.path.join(root, "engine")
    try:
        sqlite_side = SqliteSide(os.path.join(root, "compare.db"))
        writer = Engine(path)
        for start in range(0, args.packs, 1000):
            batch = packs(rng, pool, start, min(1000, args.packs - start))
            writer.mem_write_batch_packs(batch)
            sqlite_side.write(batch)
        sqlite_side.catch_up()
        del writer
        Engine(path)  # the first open after the writes saves what later opens reuse
        reader = Engine(path)
        samples = {"floor": [], "open": [], "refresh": [], "refresh_new": [], "refresh_more": [],
                   "sqlite_more": []}
        written = args.packs
        for r in range(args.rounds + 1):  # the first round warms up
            Engine(path)  # a graph left out of date by the last round is updated and saved
            floor_us, _ = timed(lambda: read_all(path))
            open_us, _ = timed(lambda: Engine(path))
            refresh_us, _ = timed(reader.refresh)
            other = Engine(path)
            other.mem_write_batch_packs(packs(rng, pool, written, 100))
            written += 100
            new_us, _ = timed(reader.refresh)
            batch = packs(rng, pool, written, more)
            other.mem_write_batch_packs(batch)
            written += more
            del other
            sqlite_side.write(packs(rng, pool, written - more - 100, 100))
            sqlite_side.write(batch)
            # The two catch-ups take turns in going first.
            steps = [lambda: timed(reader.refresh), lambda: timed(sqlite_side.catch_up)]
            if r % 2:
                sqlite_us, caught = steps[1]()
                more_us, _ = steps[0]()
            else:
                more_us, _ = steps[0]()
                sqlite_us, caught = steps[1]()
            if reader.pack_count() != written or caught != 100 + more:
                raise SystemExit(f"refresh saw {reader.pack_count()} packs, not {written}")
            if r:
                for name, us in zip(samples, (floor_us, open_us, refresh_us, new_us, more_us,
                                              sqlite_us)):
                    samples[name].append(us)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in samples.items()}
    records = Records("open_refresh_bench", args.json, "Open and refresh")
    shape = ("" if (args.layers, args.width) == (2, 256)
             else f", {args.layers} layers x {args.width:,}")
    prefix = f"{args.packs:,} packs{shape} (Python), "
    print(f"open and refresh of {args.packs} packs (key {KEY_DIM}, {args.layers} layers x "
          f"{args.width}, short text), {args.rounds} rounds, from Python:")
    for name, label in (("open", "Engine(path), unchanged"), ("refresh", "refresh(), unchanged"),
                        ("refresh_new", "refresh() after 100 new packs")):
        print(shape_line(label, med[name] / 1e3, "ms", p99=percentile(samples[name], 99) / 1e3,
                         cmp="floor", cmp_median=med["floor"] / 1e3))
        if name == "open" or not args.growth_rows:
            records.add(prefix + label, med[name], p99=percentile(samples[name], 99),
                        vs="read of every file byte", vs_median=med["floor"])
    # The ratios of the 1% refresh are the medians of the per-round ratios.
    label = f"refresh() after {more:,} more packs (1%)"
    compare = "faiss+sqlite" if faiss is not None else "numpy+sqlite"
    for vs, vs_label, target in (("open", "Engine(path), unchanged", "<= 0.25"),
                                 ("sqlite_more", f"{compare} catch-up", None)):
        ratio = statistics.median(a / b for a, b in zip(samples["refresh_more"], samples[vs]))
        print(shape_line(label, med["refresh_more"] / 1e3, "ms",
                         p99=percentile(samples["refresh_more"], 99) / 1e3, cmp=vs_label,
                         cmp_median=med[vs] / 1e3, target=target))
        records.add(prefix + label, med["refresh_more"],
                    p99=percentile(samples["refresh_more"], 99), vs=vs_label, vs_median=med[vs],
                    vs_p99=percentile(samples[vs], 99), ratio=ratio, target=target)
    records.write()


if __name__ == "__main__":
    main()
