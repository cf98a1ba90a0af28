#!/usr/bin/python3
"""What a plain single-vector pack read misses, and what the same key as a one-token encoded key
costs instead, on one store.

The engine holds N packs (default 20,000, the shape of python_pack_bench.py: a 128-float
retrieval key, 8 layers of 1,024 floats and a short text each). The queries are stored keys
plus noise, their targets spread over the whole store. Each query is read twice, the two reads
taking turns: `mem_read_pack(q, 10, None)` with the plain key, which the recent-key buffer
answers once it holds 10 keys, and `mem_read_pack(one_token_key(q), 10, None)`, which the
per-token stage answers over every stored key. Pack reads leave the buffer as it is, so neither
read changes what the other sees.

Reports the median and p99 latency of each read, their ratio, and the recall@10 of each against
the exact top 10 by inner product over all stored keys. --json writes the records
(bench_records.py).

Usage: PYTHONPATH=build/python bench/one_token_read_bench.py [--packs N] [--reads R]
                                                             [--dir PARENT] [--json PATH]
"""

import argparse
import os
import shutil
import tempfile

import numpy as np

from bench_records import Records, shape_line
from python_pack_bench import K, KEY_DIM, FlatIndex, pack_data, pack_request, summary, timed
from quellmar import Engine, one_token_key

f32 = np.float32
WARMUP = 20
BATCH = 500
PLAIN, ONE_TOKEN = "plain key", "one-token key"


def measure(engine, keys, pool, rng, reads):
    """Loads the packs, then reads each query both ways. Returns each read's latencies
    (microseconds) and the number of exact top-10 packs it found."""
    n = len(keys)
    for start in range(0, n, BATCH):
        engine.mem_write_batch_packs(
            [pack_request(keys, pool, i) for i in range(start, min(n, start + BATCH))])
    status = engine.status()
    print(f"{n} packs; {status['slb_occupancy']} keys in the recent-key buffer; "
          f"{status['pipeline_stages']} index stages")

    exact = FlatIndex(n)
    exact.add(keys)
    targets = rng.integers(0, n, WARMUP + reads)
    queries = keys[targets] + 0.05 * rng.standard_normal((len(targets), KEY_DIM), dtype=f32)
    sides = {PLAIN: lambda q: engine.mem_read_pack(q, K, None),
             ONE_TOKEN: lambda q: engine.mem_read_pack(one_token_key(q), K, None)}
    times = {name: [] for name in sides}
    found = {name: 0 for name in sides}
    for i, q in enumerate(queries):
        truth = {int(r) + 1 for r in exact.search(q, K)[0]}  # pack ids count from 1
        for name, read in sides.items():
            us, hits = timed(lambda: read(q))
            if i >= WARMUP:
                times[name].append(us)
                found[name] += len(truth & {h["pack_id"] for h in hits})
    return times, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packs", type=int, default=20_000)
    ap.add_argument("--reads", type=int, default=300)
    ap.add_argument("--dir", default=None, help="parent of the benchmark's directory")
    ap.add_argument("--json", default=None, help="write the records here")
    args = ap.parse_args()

    rng = np.random.default_rng(2024)
    keys, pool = pack_data(rng, args.packs)
    root = tempfile.mkdtemp(prefix="qm_one_token_bench_", dir=args.dir)
    try:
        times, found = measure(Engine(os.path.join(root, "engine")), keys, pool, rng, args.reads)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    recall = {name: found[name] / (K * args.reads) for name in found}
    plain, p99 = summary(times[PLAIN])
    one, one_p99 = summary(times[ONE_TOKEN])
    print(f"mem_read_pack(k={K}) over {args.packs} packs, {args.reads} queries (microseconds)")
    print(shape_line(PLAIN, plain, p99=p99) + f" | recall@10 {recall[PLAIN]:.3f}")
    print(shape_line(ONE_TOKEN, one, p99=one_p99, cmp=PLAIN, cmp_median=plain)
          + f" | recall@10 {recall[ONE_TOKEN]:.3f}")
    records = Records("one_token_read_bench", args.json, "Pack reads end to end")
    records.add(f"mem_read_pack k=10, {args.packs:,} packs, one-token key", one, p99=one_p99,
                vs=PLAIN, vs_median=plain, vs_p99=p99,
                extra={"recall_ours": recall[ONE_TOKEN], "recall_cmp": recall[PLAIN]})
    records.write()


if __name__ == "__main__":
    main()
