"""The engine at scale: stores of 100k and 1M packs (128-float dense keys, one
small layer per pack, written in large batches), each figure beside its
floor or peer in the same run:

  - opening the store: the first open after the writes (the graph index is
    built anew, as its node count changed) and the next one (the graph file
    is current), against hnswlib's 8-thread build of the same keys (M=16,
    ef_construction=200) and a sequential read of the store's files (cat to
    /dev/null), both from the page cache and with the files' pages evicted
    (posix_fadvise DONTNEED on each file: only this store's pages go, not
    the machine's page cache);
  - the first open after adding 1,000 and then 10,000 packs (the saved
    graph brought forward) against the open again and against an open that
    builds the graph from nothing;
  - resident bytes per pack: the growth of VmRSS while the store fills,
    divided by the packs, and the growth over the second half of the fill
    divided by the packs of that half (what each further pack costs, without
    the fixed part: the interpreter's and the allocator's working memory for
    one batch in flight);
  - dense read k=10, median latency against an exact NumPy top-k (keys @ q
    and argpartition) and FAISS's flat inner-product index, with recall@10
    against the exact answer; and read throughput on 8 threads against 1.
    The NumPy figure moves with the BLAS library NumPy finds (printed at the
    start): a threaded one scans the keys on every core, the reference one
    on one, several times slower;
  - once, at the end: the layout converters against NumPy, batched writes
    against write+fdatasync, and a 2k-token pack read against torch.load
    (bench/python_layout_bench.py and bench/python_bench.py).

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/scale_bench.py [--sizes 100000,1000000] [--reads-only]

--reads-only fills each store without the graph index (its threshold set
past the store's size) and prints only the resident bytes and the read
rows: the dense read at 1M in minutes, not the graph builds' half hour.
"""
import argparse
import concurrent.futures
import gc
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_bench  # noqa: E402
import python_layout_bench  # noqa: E402

KEY_DIM = 128
LAYER_FLOATS = 16
WRITE_BATCH = 10_000
QUERIES = 300
THROUGHPUT_QUERIES = 2_000
READ_THREADS = 8
HNSW_M, HNSW_EF_CONSTRUCTION, HNSW_THREADS = 16, 200, 8


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def unit_rows(rng, n):
    rows = rng.standard_normal((n, KEY_DIM), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def fill(path, keys, graph=True):
    """Writes one pack per key in batches (without the graph index unless
    `graph`); (seconds, engine, resident bytes per pack over the whole fill,
    and over its second half)."""
    payload = [(0, np.zeros(LAYER_FLOATS, dtype=np.float32))]
    half = len(keys) // 2 // WRITE_BATCH * WRITE_BATCH
    gc.collect()
    rss_before = rss_bytes()
    rss_half = None
    engine = _native.Engine(path) if graph else _native.Engine(path, vamana_threshold=len(keys) + 1)
    started = time.perf_counter()
    for first in range(0, len(keys), WRITE_BATCH):
        if first == half:
            gc.collect()
            rss_half = rss_bytes()
        batch = keys[first:first + WRITE_BATCH]
        ids = engine.mem_write_batch_packs([(1, key, payload, 50.0, None) for key in batch])
        assert ids[0] == first + 1  # pack id i + 1 holds keys[i]
    seconds = time.perf_counter() - started
    gc.collect()
    rss_after = rss_bytes()
    second_half = (rss_after - rss_half) / (len(keys) - half) if rss_half is not None and half > 0 else float("nan")
    return seconds, engine, (rss_after - rss_before) / len(keys), second_half


def store_files(path):
    return [os.path.join(root, name) for root, _, names in os.walk(path) for name in names]


def evict(files):
    for name in files:
        fd = os.open(name, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def sequential_read_seconds(files):
    started = time.perf_counter()
    subprocess.run(["cat", *files], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def hnswlib_build_seconds(keys):
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="ip", dim=KEY_DIM)
    index.init_index(max_elements=len(keys), M=HNSW_M, ef_construction=HNSW_EF_CONSTRUCTION)
    seconds, _ = timed(lambda: index.add_items(keys, np.arange(len(keys)), num_threads=HNSW_THREADS))
    return seconds


def row(label, ours, peer, unit, note):
    print(f"  {label:<40} {ours:>12,.3f} {unit:<4} {note:<36} {peer:>12,.3f} {unit:<4} ratio {ours / peer:6.2f}",
          flush=True)


def bench_opens(path):
    """Times both opens and prints them beside the sequential read; returns
    them for the hnswlib rows, printed last as the build takes longest."""
    seconds_first, engine = timed(lambda: _native.Engine(path))
    del engine
    gc.collect()
    seconds_again, engine = timed(lambda: _native.Engine(path))
    del engine
    gc.collect()

    files = store_files(path)
    size = sum(os.path.getsize(name) for name in files)
    warm = sequential_read_seconds(files)
    evict(files)
    cold = sequential_read_seconds(files)
    print(f"  store: {len(files)} files, {size / 2 ** 20:,.1f} MiB; opens from the page cache")
    opens = (("first open after writes (graph built)", seconds_first),
             ("open again (graph file current)", seconds_again))
    for label, ours in opens:
        row(label, ours, warm, "s", "cat of the files, page cache")
        row(label, ours, cold, "s", "cat of the files, pages evicted")
    return opens


def add_packs(path, rng, count):
    payload = [(0, np.zeros(LAYER_FLOATS, dtype=np.float32))]
    engine = _native.Engine(path)
    keys = unit_rows(rng, count)
    for first in range(0, count, WRITE_BATCH):
        engine.mem_write_batch_packs([(1, key, payload, 50.0, None) for key in keys[first:first + WRITE_BATCH]])
    del engine
    gc.collect()


def open_seconds(path):
    seconds, engine = timed(lambda: _native.Engine(path))
    del engine
    gc.collect()
    return seconds


def bench_opens_after_adding(path, rng):
    """The first open after a few packs were added (the saved graph brought
    forward) beside the open again (graph file current) and a build of the
    graph from nothing (the file removed) over the same store."""
    after = []
    for added in (1_000, 10_000):
        add_packs(path, rng, added)
        first = open_seconds(path)
        again = open_seconds(path)
        after.append((added, first, again))
    os.remove(os.path.join(path, "vamana.idx"))
    full = open_seconds(path)
    for added, first, again in after:
        label = f"first open after +{added:,} packs"
        row(label, first, again, "s", "open again (graph file current)")
        row(label, first, full, "s", "open building the graph anew")


def bench_hnswlib(opens, keys):
    hnsw = hnswlib_build_seconds(keys)
    if hnsw is None:
        print("  hnswlib build: skipped (python3-hnswlib is not installed)")
        return
    for label, ours in opens:
        row(label, ours, hnsw, "s", f"hnswlib build, {HNSW_THREADS} threads")


def numpy_blas():
    """The BLAS library NumPy's matrix products run on, as mapped into this
    process (an exact top-k's speed depends on it more than on anything of
    ours: a threaded BLAS scans the keys on every core, the reference one on
    one core), and the thread count asked of it, if any."""
    np.ones((2, 2), dtype=np.float32) @ np.ones(2, dtype=np.float32)
    libraries = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "blas" in os.path.basename(path).lower():
                libraries.add(os.path.realpath(path))
    threads = [f"{name}={os.environ[name]}" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")
               if name in os.environ]
    return ", ".join(sorted(libraries)) or "none found", ", ".join(threads) or "threads not set"


def exact_top(keys, query, k=10):
    scores = keys @ query
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top])]


def bench_reads(engine, keys, rng):
    targets = rng.integers(0, len(keys), QUERIES)
    queries = keys[targets] + 0.3 * unit_rows(rng, QUERIES)
    for query in queries[:20]:
        engine.mem_read_pack(query, 10)  # warm the caches and the first-use paths

    ours, exact, recalls = [], [], []
    for query in queries:
        seconds, packs = timed(lambda: engine.mem_read_pack(query, 10))
        ours.append(seconds)
        seconds, top = timed(lambda: exact_top(keys, query))
        exact.append(seconds)
        found = {p["pack_id"] - 1 for p in packs}
        recalls.append(len(found & set(top.tolist())) / 10)
    ours_us = statistics.median(ours) * 1e6
    exact_us = statistics.median(exact) * 1e6
    print(f"  dense read k=10 p50 {ours_us:>10,.1f} us   NumPy exact {exact_us:>10,.1f} us   "
          f"ratio {ours_us / exact_us:5.2f}   recall@10 {statistics.mean(recalls):.3f}")

    try:
        import faiss
    except ImportError:
        print("  FAISS flat: skipped (python3-faiss is not installed)")
    else:
        flat = faiss.IndexFlatIP(KEY_DIM)
        flat.add(keys)
        faiss_times = []
        for query in queries:
            seconds, _ = timed(lambda: flat.search(query[None, :], 10))
            faiss_times.append(seconds)
        faiss_us = statistics.median(faiss_times) * 1e6
        print(f"  dense read k=10 p50 {ours_us:>10,.1f} us   FAISS flat  {faiss_us:>10,.1f} us   "
              f"ratio {ours_us / faiss_us:5.2f}   (FAISS on {faiss.omp_get_max_threads()} OpenMP threads)")
        del flat

    many = keys[rng.integers(0, len(keys), THROUGHPUT_QUERIES)] + 0.3 * unit_rows(rng, THROUGHPUT_QUERIES)

    def throughput(threads):
        chunks = np.array_split(many, threads)

        def run(chunk):
            for query in chunk:
                engine.mem_read_pack(query, 10)

        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            started = time.perf_counter()
            list(pool.map(run, chunks))
            return THROUGHPUT_QUERIES / (time.perf_counter() - started)

    one = throughput(1)
    eight = throughput(READ_THREADS)
    print(f"  read throughput {READ_THREADS} threads {eight:>10,.0f} reads/s   1 thread {one:>10,.0f} reads/s   "
          f"ratio {eight / one:5.2f}")


def bench_size(size, rng, root, reads_only=False):
    print(f"\n{size:,} packs: key {KEY_DIM} floats, one layer of {LAYER_FLOATS} floats, {WRITE_BATCH:,} per batch")
    keys = unit_rows(rng, size)
    path = os.path.join(root, f"store-{size}")
    fill_seconds, engine, per_pack, per_further_pack = fill(path, keys, graph=not reads_only)
    print(f"  filled in {fill_seconds:,.1f} s ({size / fill_seconds:,.0f} packs/s); "
          f"resident {per_pack:,.0f} bytes per pack (VmRSS growth / packs), "
          f"{per_further_pack:,.0f} per pack over the second half")
    if reads_only:
        bench_reads(engine, keys, rng)
        del engine
        gc.collect()
        shutil.rmtree(path)
        return
    del engine
    gc.collect()
    opens = bench_opens(path)
    engine = _native.Engine(path)
    bench_reads(engine, keys, rng)
    del engine
    gc.collect()
    bench_opens_after_adding(path, rng)
    shutil.rmtree(path)
    bench_hnswlib(opens, keys)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000", help="pack counts, comma-separated")
    parser.add_argument("--dir", default=None, help="where the stores are written (a temporary directory)")
    parser.add_argument("--reads-only", action="store_true",
                        help="no graph index, no opens and no peers' builds: the fill and the read rows only")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    rng = np.random.default_rng(17)
    print(f"_native {_native.__version__}, Python {sys.version.split()[0]}, NumPy {np.__version__}, "
          f"{os.cpu_count()} processors")
    blas, blas_threads = numpy_blas()
    print(f"NumPy's BLAS: {blas} ({blas_threads})")
    with tempfile.TemporaryDirectory(dir=args.dir) as root:
        for size in sizes:
            bench_size(size, rng, root, args.reads_only)
    if args.reads_only:
        return

    print("\nlayout converters against NumPy")
    python_layout_bench.run(5)
    print("\nwrites and a large pack read (bench/python_bench.py)")
    python_bench.bench_writes(rng)
    python_bench.bench_large_pack_read(rng)


if __name__ == "__main__":
    main()
