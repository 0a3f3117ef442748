"""End-to-end benchmark of the _native module, each figure beside its floor.

  - single pack writes per second, against a plain Python loop that appends
    the same bytes (the raw float32 key and payloads) to a file and fsyncs
    after each pack; the engine stores payloads quantised to 4 bits, so it
    writes several times fewer bytes than the floor does;
  - batched pack writes (mem_write_batch_packs), against one append and one
    fdatasync per batch of the batch's float32 bytes, and of as many bytes as
    the engine stored for the batch (the floor of the disk work it does);
  - read latency of mem_read_pack with k = 10 at 10k and 100k packs, against an
    exact NumPy top-k (one matrix-vector product and argpartition) over the
    same keys, with the recall of the engine's answer against that top-k;
  - reading back one large pack (4 layers of a 2k-token KV cache,
    [2, 8 heads, 2048 tokens, 128] float32 = 16 MiB per layer) with
    load_pack_by_id, against torch.load of the same float32 tensors saved
    with torch.save to the same disk, both from a warm page cache, for a
    Draft pack (4-bit payloads) and a Validated one (4-bit, then zstd).

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import _native

KEY_DIM = 128
LAYERS, LAYER_FLOATS = 8, 2 * 4 * 16 * 64  # 8 layers of (K, V) x 4 heads x 16 tokens x 64: 256 KiB per pack
SINGLE_WRITES = 200
BATCHES, BATCH_SIZE = 40, 50
READ_SIZES = (10_000, 100_000)
READ_QUERIES = 300
LOAD_BATCH = 2_000


def unit_rows(rng, n, dim=KEY_DIM):
    rows = rng.standard_normal((n, dim)).astype(np.float32)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def pack_payloads(rng):
    return [(layer, rng.standard_normal(LAYER_FLOATS).astype(np.float32)) for layer in range(LAYERS)]


def pack_bytes(key, layers):
    return key.tobytes() + b"".join(data.tobytes() for _, data in layers)


def fsync_loop(directory, chunks):
    """The floor: append each chunk to one file and fsync after each."""
    fd = os.open(os.path.join(directory, "floor.bin"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        started = time.perf_counter()
        for chunk in chunks:
            os.write(fd, chunk)
            os.fsync(fd)
        return time.perf_counter() - started
    finally:
        os.close(fd)


def row(label, ours, floor, unit, ratio_note):
    print(f"  {label:<34} {ours:>12,.1f} {unit:<9} floor {floor:>12,.1f} {unit:<9} ratio {ours / floor:5.2f} {ratio_note}")


def bench_writes(rng):
    keys = unit_rows(rng, SINGLE_WRITES)
    packs = [(keys[i], pack_payloads(rng)) for i in range(SINGLE_WRITES)]
    with tempfile.TemporaryDirectory() as directory:
        engine = _native.Engine(os.path.join(directory, "single"))
        started = time.perf_counter()
        for key, layers in packs:
            engine.mem_write_pack(1, key, layers, 50.0)
        ours = SINGLE_WRITES / (time.perf_counter() - started)
        floor = SINGLE_WRITES / fsync_loop(directory, [pack_bytes(key, layers) for key, layers in packs])
    row("single pack writes", ours, floor, "packs/s", "(of the write+fsync loop)")

    batches = [[(1, keys[(b * BATCH_SIZE + i) % SINGLE_WRITES], packs[i % SINGLE_WRITES][1], 50.0, None)
                for i in range(BATCH_SIZE)] for b in range(BATCHES)]
    ours, raw_floor, stored_floor = bench_batched_writes(batches)
    row(f"batched writes ({BATCH_SIZE} per call)", ours, raw_floor, "packs/s", "(of write+fdatasync of the floats)")
    row(f"batched writes ({BATCH_SIZE} per call)", ours, stored_floor, "packs/s",
        "(of write+fdatasync of the bytes stored)")


def bench_batched_writes(batches):
    """Packs per second of mem_write_batch_packs and of two floors, one
    write+fdatasync per batch of (a) the batch's float32 bytes and (b) as many
    bytes as the engine stored for it. The three take turns batch by batch, so
    a busy disk slows them alike; each figure is over the median round."""
    raw_chunks = [b"".join(pack_bytes(key, layers) for _, key, layers, _, _ in batch) for batch in batches]
    rounds = []
    with tempfile.TemporaryDirectory() as directory:
        store = os.path.join(directory, "batched")
        engine = _native.Engine(store)
        raw_fd = os.open(os.path.join(directory, "raw.bin"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        stored_fd = os.open(os.path.join(directory, "stored.bin"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            for batch, raw in zip(batches, raw_chunks):
                before = directory_bytes(store)
                started = time.perf_counter()
                engine.mem_write_batch_packs(batch)
                ours = time.perf_counter() - started
                stored = b"\0" * (directory_bytes(store) - before)
                rounds.append((ours, timed_append(raw_fd, raw), timed_append(stored_fd, stored)))
        finally:
            os.close(raw_fd)
            os.close(stored_fd)
    packs = len(batches[0])
    return [packs / statistics.median(r[i] for r in rounds) for i in range(3)]


def directory_bytes(directory):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(directory) for name in names)


def timed_append(fd, chunk):
    started = time.perf_counter()
    os.write(fd, chunk)
    os.fdatasync(fd)
    return time.perf_counter() - started


def recall(found, expected):
    return len(set(found) & set(expected)) / len(expected)


def bench_reads(rng):
    with tempfile.TemporaryDirectory() as directory:
        engine = _native.Engine(os.path.join(directory, "reads"))
        keys = np.empty((0, KEY_DIM), dtype=np.float32)
        small = np.zeros(16, dtype=np.float32)
        for size in READ_SIZES:
            started = time.perf_counter()
            while len(keys) < size:
                fresh = unit_rows(rng, min(LOAD_BATCH, size - len(keys)))
                ids = engine.mem_write_batch_packs([(1, key, [(0, small)], 50.0, None) for key in fresh])
                assert ids[0] == len(keys) + 1  # pack id i + 1 holds keys[i]
                keys = np.concatenate([keys, fresh])
            load_seconds = time.perf_counter() - started

            # Queries near stored keys, as an agent's follow-up questions would be.
            targets = rng.integers(0, size, READ_QUERIES)
            queries = keys[targets] + 0.3 * unit_rows(rng, READ_QUERIES)
            ours, exact, recalls = [], [], []
            for query in queries:
                started = time.perf_counter()
                packs = engine.mem_read_pack(query, 10)
                ours.append(time.perf_counter() - started)
                started = time.perf_counter()
                scores = keys @ query
                top = np.argpartition(-scores, 10)[:10]
                top = top[np.argsort(-scores[top])]
                exact.append(time.perf_counter() - started)
                recalls.append(recall([p["pack_id"] - 1 for p in packs], top.tolist()))
            ours_us = statistics.median(ours) * 1e6
            exact_us = statistics.median(exact) * 1e6
            print(f"  read k=10 at {size // 1000}k packs (median)       {ours_us:>9,.1f} us     "
                  f"NumPy exact {exact_us:>9,.1f} us     ratio {ours_us / exact_us:5.2f}   "
                  f"recall@10 {statistics.mean(recalls):.3f}   (loaded in {load_seconds:.1f} s)")


LARGE_LAYER_SHAPE = (2, 8, 2048, 128)  # (K, V) x heads x tokens x head dim
LARGE_LAYERS = 4
LARGE_READS = 15


def interleaved_medians_ms(calls, reps):
    """Median time of each call, the calls taking turns in every round so that
    a busy machine slows them alike."""
    for call in calls:
        call()  # warm: the page cache, the allocator, the first-use paths
    times = [[] for _ in calls]
    for _ in range(reps):
        for call, samples in zip(calls, times):
            started = time.perf_counter()
            call()
            samples.append(time.perf_counter() - started)
    return [statistics.median(samples) * 1e3 for samples in times]


def bench_large_pack_read(rng):
    try:
        import torch
    except ImportError:
        print("  large pack read: skipped (torch is not installed)")
        return
    layers = [rng.standard_normal(LARGE_LAYER_SHAPE).astype(np.float32) for _ in range(LARGE_LAYERS)]
    with tempfile.TemporaryDirectory() as directory:
        floor_path = os.path.join(directory, "layers.pt")
        torch.save([torch.from_numpy(layer) for layer in layers], floor_path)
        engine = _native.Engine(os.path.join(directory, "large"))
        payloads = [(i, layer.reshape(-1)) for i, layer in enumerate(layers)]
        tiers = {"Draft": 50.0, "Validated": 60.0}  # initial importance 55 and 65
        packs = {tier: engine.mem_write_pack(1, unit_rows(rng, 1)[0], payloads, salience)
                 for tier, salience in tiers.items()}
        loads = [lambda pack_id=pack_id: engine.load_pack_by_id(pack_id) for pack_id in packs.values()]
        floor, *ours = interleaved_medians_ms([lambda: torch.load(floor_path), *loads], LARGE_READS)
        for tier, ours_ms in zip(packs, ours):
            row(f"large pack read, {tier}", ours_ms, floor, "ms", "(of torch.load, median)")


def main():
    rng = np.random.default_rng(7)
    print(f"_native {_native.__version__}, Python {sys.version.split()[0]}, NumPy {np.__version__}")
    print(f"pack: key {KEY_DIM} floats + {LAYERS} layers x {LAYER_FLOATS} floats ({LAYERS * LAYER_FLOATS * 4 // 1024} KiB)")
    bench_writes(rng)
    bench_reads(rng)
    mib = LARGE_LAYERS * int(np.prod(LARGE_LAYER_SHAPE)) * 4 >> 20
    print(f"large pack: {LARGE_LAYERS} layers x {LARGE_LAYER_SHAPE} float32 ({mib} MiB)")
    bench_large_pack_read(rng)


if __name__ == "__main__":
    main()
