"""What a read and the store's memory cost once packs come and go, each figure
beside its floor or peer in the same run (128-float dense keys, one 16-float
layer per pack, the graph index at its default threshold):

  - a top-10 dense read after deleting 99% of 200,000 packs, on the handle
    that deleted them, against the same directory reopened (and an exact
    NumPy top-k over the live keys);
  - resident memory under churn at 200,000 live packs (delete half, compact,
    write half again, 8 cycles), with the graph index against the same churn
    with it off (its threshold past the store's size), each in a process of
    its own;
  - a top-10 read of a query near 5,000 view keys of one pack, in a store of
    20,000 packs, against an exact NumPy top-k over all the keys (keys @ q
    and argpartition), and a read of a query far from them.

The NumPy floor runs in a process of its own, so that the engine's idle
pool threads do not compete with its BLAS threads.

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/live_store_bench.py [--packs 200000] [--cycles 8]
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _native

KEY_DIM = 128
LAYER_FLOATS = 16
WRITE_BATCH = 10_000
QUERIES = 300
NEVER = 1 << 62  # a graph threshold no store here reaches


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def unit_rows(rng, n):
    rows = rng.standard_normal((n, KEY_DIM)).astype(np.float32)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def write(engine, keys, owner):
    layer = np.ones(LAYER_FLOATS, np.float32)
    for start in range(0, len(keys), WRITE_BATCH):
        engine.mem_write_batch_packs([(owner, k, [(0, layer)], 1.0, None) for k in keys[start:start + WRITE_BATCH]])
    engine.flush_buffer()


def median_ms(call, queries):
    times = []
    for q in queries:
        start = time.perf_counter()
        call(q)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


NUMPY_CHILD = """
import statistics, sys, time
import numpy as np
keys, queries = np.load(sys.argv[1]), np.load(sys.argv[2])
def exact_top(keys, query, k=10):
    scores = keys @ query
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top])]
times = []
for q in queries:
    start = time.perf_counter()
    exact_top(keys, q)
    times.append(time.perf_counter() - start)
print(statistics.median(times) * 1e3)
"""


def numpy_floor_ms(root, keys, queries):
    """The exact NumPy top-k in a process of its own: in this one, the
    engine's pool threads, idle between reads, would share the processors
    with NumPy's BLAS threads and slow them by several times."""
    key_file, query_file = os.path.join(root, "keys.npy"), os.path.join(root, "queries.npy")
    np.save(key_file, np.ascontiguousarray(keys))
    np.save(query_file, np.asarray(queries, np.float32))
    child = subprocess.run([sys.executable, "-c", NUMPY_CHILD, key_file, query_file], capture_output=True, text=True,
                           check=True)
    return float(child.stdout)


def row(label, ours, peer, peer_label, unit):
    print(f"  {label:<44} ours {ours:10.3f} {unit}   {peer_label} {peer:10.3f} {unit}   ratio {ours / peer:6.2f}")


def bench_deletes(root, packs, rng):
    path = os.path.join(root, "deletes")
    keys = unit_rows(rng, packs)
    live = packs // 100
    engine = _native.Engine(path)
    # The live 1% under one owner, spread through the store.
    owners = np.full(packs, 2)
    owners[rng.choice(packs, live, replace=False)] = 1
    layer = np.ones(LAYER_FLOATS, np.float32)
    for start in range(0, packs, WRITE_BATCH):
        engine.mem_write_batch_packs([(int(o), k, [(0, layer)], 1.0, None)
                                      for o, k in zip(owners[start:start + WRITE_BATCH], keys[start:start + WRITE_BATCH])])
    engine.flush_buffer()
    graph = engine.has_vamana()
    queries = unit_rows(rng, QUERIES)
    full = median_ms(lambda q: engine.mem_read_pack(q, 10), queries)
    engine.delete_owner(2)
    gc.collect()
    after = median_ms(lambda q: engine.mem_read_pack(q, 10), queries)
    engine = None
    gc.collect()
    reopened = _native.Engine(path)
    again = median_ms(lambda q: reopened.mem_read_pack(q, 10), queries)
    live_keys = keys[owners == 1]
    floor = numpy_floor_ms(root, live_keys, queries)
    print(f"read k=10 after deleting 99% of {packs:,} packs (graph index: {graph}; "
          f"{full:.3f} ms before the deletes):")
    row("deleting handle vs the directory reopened", after, again, "reopened", "ms")
    row("deleting handle vs NumPy over the live keys", after, floor, "numpy", "ms")
    reopened = None
    shutil.rmtree(path)


def churn(root, packs, cycles, threshold, seed):
    """One process's churn; prints its RSS after each cycle as JSON."""
    rng = np.random.default_rng(seed)
    path = os.path.join(root, f"churn-{threshold}")
    engine = _native.Engine(path, vamana_threshold=threshold)  # None: the default
    half = packs // 2
    write(engine, unit_rows(rng, half), 1)
    write(engine, unit_rows(rng, half), 2)
    graph = engine.has_vamana()
    resident = [rss_bytes()]
    for cycle in range(cycles):
        engine.delete_owner(cycle + 1)
        engine.compact()
        write(engine, unit_rows(rng, half), cycle + 3)
        gc.collect()
        resident.append(rss_bytes())
    print(json.dumps({"graph": graph, "rss": resident}))
    engine = None
    shutil.rmtree(path)


def bench_churn(root, packs, cycles):
    results = {}
    for name, threshold in (("graph on", 0), ("graph off", NEVER)):
        # 0 asks the child for the default threshold.
        args = [sys.executable, __file__, "--churn-child", str(threshold), "--packs", str(packs),
                "--cycles", str(cycles), "--root", root]
        child = subprocess.run(args, capture_output=True, text=True, check=True)
        results[name] = json.loads(child.stdout.strip().splitlines()[-1])
    on, off = results["graph on"], results["graph off"]
    print(f"resident memory under churn at {packs:,} live packs (delete half, compact, write half; "
          f"graph index built: {on['graph']} with it, {off['graph']} without):")
    for cycle, (a, b) in enumerate(zip(on["rss"], off["rss"])):
        row(f"after cycle {cycle}" if cycle else "after the first fill", a / 2**20, b / 2**20, "graph off", "MiB")


def bench_view_keys(root, packs, views, rng):
    path = os.path.join(root, "views")
    engine = _native.Engine(path)
    keys = unit_rows(rng, packs)
    write(engine, keys, 1)
    near = unit_rows(rng, 1)[0]
    view_keys = near + 0.05 * unit_rows(rng, views)
    view_keys = (view_keys / np.linalg.norm(view_keys, axis=1, keepdims=True)).astype(np.float32)
    engine.add_view_keys(1, list(view_keys))
    all_keys = np.concatenate([keys, view_keys])
    near_queries = [(near + 0.02 * q).astype(np.float32) for q in unit_rows(rng, QUERIES // 3)]
    far_queries = unit_rows(rng, QUERIES // 3)
    found = engine.mem_read_pack(near_queries[0], 10)
    assert len({p["pack_id"] for p in found}) == 10
    ours = median_ms(lambda q: engine.mem_read_pack(q, 10), near_queries)
    other = median_ms(lambda q: engine.mem_read_pack(q, 10), far_queries)
    floor = numpy_floor_ms(root, all_keys, near_queries)
    print(f"read k=10 near {views:,} view keys of one pack, {packs:,} packs ({len(all_keys):,} keys):")
    row("query near the view keys vs NumPy", ours, floor, "numpy", "ms")
    row("query far from them vs NumPy", other, floor, "numpy", "ms")
    engine = None
    shutil.rmtree(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packs", type=int, default=200_000)
    parser.add_argument("--cycles", type=int, default=8)
    parser.add_argument("--views", type=int, default=5_000)
    parser.add_argument("--only", choices=["deletes", "churn", "views"])
    parser.add_argument("--churn-child", type=int)
    parser.add_argument("--root")
    args = parser.parse_args()
    if args.churn_child is not None:
        churn(args.root, args.packs, args.cycles, args.churn_child or None, 7)
        return
    rng = np.random.default_rng(40)
    root = tempfile.mkdtemp(prefix="cdw_live_bench_")
    try:
        if args.only in (None, "deletes"):
            bench_deletes(root, args.packs, rng)
        if args.only in (None, "churn"):
            bench_churn(root, args.packs, args.cycles)
        if args.only in (None, "views"):
            bench_view_keys(root, 20_000, args.views, rng)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
