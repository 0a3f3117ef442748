"""Read latency beside background maintenance on a zero sweep interval, the
hardest setting a caller can choose: the maintenance thread takes the engine
exclusively for a sweep (advance governance time, evict, fire due actions),
lets go and asks again at once. Reads wait for at most the sweep in progress,
so their worst wait should sit near one sweep step.

Printed side by side for one store (default 100,000 packs, 128-float keys,
one small layer each): the read latencies (median, 99th percentile, worst)
with no maintenance, then with maintenance sweeping back to back, the
duration of one sweep (sweep_now, the floor a read can wait behind), and the
ratios of the worst read to that sweep.

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/maintenance_read_latency_bench.py [--packs 100000]
"""
import argparse
import shutil
import statistics
import tempfile
import time

import numpy as np

import _native

KEY_DIM = 128
LAYER_FLOATS = 16
WRITE_BATCH = 10_000
HOUR = 3600.0


def fill(engine, rng, packs):
    payload = [(0, np.zeros(LAYER_FLOATS, dtype=np.float32))]
    for first in range(0, packs, WRITE_BATCH):
        count = min(WRITE_BATCH, packs - first)
        keys = rng.standard_normal((count, KEY_DIM), dtype=np.float32)
        engine.mem_write_batch_packs([(1, key, payload, 50.0, None) for key in keys])
    engine.flush()


def read_latencies(engine, queries):
    waits = []
    for query in queries:
        started = time.perf_counter()
        engine.mem_read_pack(query, 10)
        waits.append(time.perf_counter() - started)
    return waits


def summary(waits):
    ordered = sorted(waits)
    return statistics.median(ordered), ordered[int(0.99 * (len(ordered) - 1))], ordered[-1]


def ms(seconds):
    return f"{seconds * 1e3:9.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packs", type=int, default=100_000)
    parser.add_argument("--reads", type=int, default=500)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    queries = rng.standard_normal((args.reads, KEY_DIM), dtype=np.float32)
    root = tempfile.mkdtemp(prefix="cdw-maintenance-bench-", dir="/tmp")
    try:
        engine = _native.Engine(f"{root}/e")
        fill(engine, rng, args.packs)
        # eviction_threshold 0 evicts nothing, so every sweep walks the
        # same store; hours_per_tick 0 keeps importance where it is.
        sweeps = []
        for _ in range(20):
            started = time.perf_counter()
            engine.sweep_now(hours=0.0, eviction_threshold=0.0)
            sweeps.append(time.perf_counter() - started)
        sweep = statistics.median(sweeps)

        read_latencies(engine, queries[: min(50, len(queries))])  # warm up
        alone = summary(read_latencies(engine, queries))

        engine.start_maintenance(sweep_interval_secs=0.0, compaction_interval_secs=HOUR, eviction_threshold=0.0,
                                 hours_per_tick=0.0)
        try:
            before = engine.maintenance_status()["sweep_count"]
            beside = summary(read_latencies(engine, queries))
            swept = engine.maintenance_status()["sweep_count"] - before
        finally:
            engine.stop_maintenance()

        print(f"{args.packs} packs, {args.reads} reads (k=10) each way; one sweep (sweep_now, median of 20): {ms(sweep)}")
        print(f"{'':32}{'median':>12}{'p99':>12}{'worst':>12}")
        print(f"{'reads, no maintenance':32}" + "".join(f"{ms(v):>12}" for v in alone))
        print(f"{'reads, sweeps back to back':32}" + "".join(f"{ms(v):>12}" for v in beside))
        print(f"sweeps run during the reads: {swept}")
        print(f"worst read beside maintenance / one sweep: {beside[2] / sweep:.2f}x; "
              f"/ worst read alone: {beside[2] / alone[2]:.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
