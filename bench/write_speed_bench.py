"""Writes at real sizes, each figure beside its floor measured in the same run.

  - one pack of a 32-layer cache chunk (256 tokens x 8 KV heads x 128, K and
    V: 64 MiB of float32) per tier, written alone (mem_write_pack) and as a
    batch (mem_write_batch_packs), in a directory on the disk ($CDW_BENCH_DIR,
    default /tmp) and in one in memory (/dev/shm), against a write+fdatasync
    of as many bytes as the engine stored for it, in the same directory;
  - small packs (4 layers x 16 tokens x 8 heads x 128, K and V) from 1 and 8
    threads on one handle, against 1 and 8 threads each appending the same
    stored bytes per pack to a file of its own with one fdatasync per pack;
  - delete_owner of an owner of 3,000 packs, against one append+fdatasync of
    its deletion records (8 bytes per pack and 8 for the group's head).

The machine is shared and noisy: the ratios mean more than the times, and
every figure is the median of a few rounds.

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/write_speed_bench.py
"""
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import _native

KEY_DIM = 128
BIG_LAYERS, BIG_LAYER_FLOATS = 32, 2 * 256 * 8 * 128  # 2 MiB per layer, 64 MiB per pack
SMALL_LAYERS, SMALL_LAYER_FLOATS = 4, 2 * 16 * 8 * 128  # 128 KiB per layer
SMALL_PACKS_PER_THREAD = 60
DELETE_PACKS = 3_000
ROUNDS = 5
TIERS = (("Draft", 10.0), ("Validated", 70.0), ("Core", 95.0))


def segment_bytes(directory):
    return sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory)
               if name.startswith("segment_"))


def write_sync_seconds(directory, nbytes, name="floor.bin"):
    """One write of nbytes into a new file, then fdatasync: the floor of storing them."""
    data = os.urandom(min(nbytes, 1 << 20)) * (nbytes // (1 << 20)) + os.urandom(nbytes % (1 << 20))
    path = os.path.join(directory, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        started = time.perf_counter()
        os.write(fd, data)
        os.fdatasync(fd)
        return time.perf_counter() - started
    finally:
        os.close(fd)
        os.unlink(path)


def big_pack(rng):
    key = rng.standard_normal(KEY_DIM).astype(np.float32)
    layers = [(layer, rng.standard_normal(BIG_LAYER_FLOATS).astype(np.float32)) for layer in range(BIG_LAYERS)]
    return key, layers


def bench_big(base, label):
    rng = np.random.default_rng(7)
    key, layers = big_pack(rng)
    print(f"\n64 MiB pack ({BIG_LAYERS} layers x 2 MiB float32), {label} ({base})")
    print(f"{'tier':10} {'call':8} {'engine ms':>10} {'floor ms':>9} {'ratio':>6}  stored MiB")
    for tier, salience in TIERS:
        for call in ("single", "batched"):
            directory = tempfile.mkdtemp(prefix="cdw-write-bench-", dir=base)
            try:
                engine = _native.Engine(directory, vamana_threshold=1 << 40)
                ours, floors, stored = [], [], 0
                for _ in range(ROUNDS):
                    before = segment_bytes(directory)
                    started = time.perf_counter()
                    if call == "single":
                        engine.mem_write_pack(1, key, layers, salience)
                    else:
                        engine.mem_write_batch_packs([(1, key, layers, salience, None)])
                    ours.append(time.perf_counter() - started)
                    stored = segment_bytes(directory) - before
                    floors.append(write_sync_seconds(directory, stored))
                del engine
                a, b = statistics.median(ours), statistics.median(floors)
                print(f"{tier:10} {call:8} {a * 1e3:10.1f} {b * 1e3:9.1f} {a / b:6.2f}  {stored / 2**20:.1f}")
            finally:
                shutil.rmtree(directory, ignore_errors=True)


def small_pack(rng):
    key = rng.standard_normal(KEY_DIM).astype(np.float32)
    layers = [(layer, rng.standard_normal(SMALL_LAYER_FLOATS).astype(np.float32)) for layer in range(SMALL_LAYERS)]
    return key, layers


def run_threads(threads, work):
    barrier = threading.Barrier(threads + 1)
    def body(t):
        barrier.wait()
        work(t)
    pool = [threading.Thread(target=body, args=(t,)) for t in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    for thread in pool:
        thread.join()
    return time.perf_counter() - started


def bench_small(base):
    rng = np.random.default_rng(11)
    packs = [small_pack(rng) for _ in range(8)]
    print(f"\nsmall packs ({SMALL_LAYERS} layers x 128 KiB float32), Draft, one handle ({base})")
    print(f"{'threads':8} {'engine packs/s':>15} {'floor packs/s':>14} {'ratio':>6}")
    for threads in (1, 8):
        ours, floors = [], []
        for _ in range(3):
            directory = tempfile.mkdtemp(prefix="cdw-write-bench-", dir=base)
            try:
                engine = _native.Engine(directory, vamana_threshold=1 << 40)
                engine.mem_write_pack(1, *packs[0], 10.0)  # the key dimension and the segment exist
                before = segment_bytes(directory)
                def write(t):
                    key, layers = packs[t % len(packs)]
                    for _ in range(SMALL_PACKS_PER_THREAD):
                        engine.mem_write_pack(t + 1, key, layers, 10.0)
                elapsed = run_threads(threads, write)
                total = threads * SMALL_PACKS_PER_THREAD
                ours.append(total / elapsed)
                per_pack = (segment_bytes(directory) - before) // total
                del engine
                chunk = os.urandom(per_pack)
                fds = [os.open(os.path.join(directory, f"floor{t}.bin"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                               0o644) for t in range(threads)]
                def floor(t):
                    for _ in range(SMALL_PACKS_PER_THREAD):
                        os.write(fds[t], chunk)
                        os.fdatasync(fds[t])
                try:
                    floors.append(total / run_threads(threads, floor))
                finally:
                    for fd in fds:
                        os.close(fd)
            finally:
                shutil.rmtree(directory, ignore_errors=True)
        a, b = statistics.median(ours), statistics.median(floors)
        print(f"{threads:<8} {a:15.0f} {b:14.0f} {a / b:6.2f}")


def bench_delete(base):
    rng = np.random.default_rng(13)
    key = rng.standard_normal(KEY_DIM).astype(np.float32)
    layers = [(0, rng.standard_normal(64).astype(np.float32))]
    print(f"\ndelete_owner of {DELETE_PACKS} packs ({base})")
    print(f"{'engine ms':>10} {'floor ms':>9} {'ratio':>6}")
    ours, floors = [], []
    for _ in range(3):
        directory = tempfile.mkdtemp(prefix="cdw-write-bench-", dir=base)
        try:
            engine = _native.Engine(directory, vamana_threshold=1 << 40)
            for start in range(0, DELETE_PACKS, 500):
                engine.mem_write_batch_packs([(5, key, layers, 10.0, None)] * min(500, DELETE_PACKS - start))
            engine.mem_write_pack(6, key, layers, 10.0)
            started = time.perf_counter()
            engine.delete_owner(5)
            ours.append(time.perf_counter() - started)
            del engine
            floors.append(write_sync_seconds(directory, 8 * (DELETE_PACKS + 1)))
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    a, b = statistics.median(ours), statistics.median(floors)
    print(f"{a * 1e3:10.2f} {b * 1e3:9.2f} {a / b:6.1f}")


def main():
    disk = os.environ.get("CDW_BENCH_DIR", "/tmp")
    memory = "/dev/shm"
    parts = sys.argv[1:] or ["big", "small", "delete"]
    if "big" in parts:
        bench_big(disk, "disk")
        bench_big(memory, "memory")
    if "small" in parts:
        bench_small(disk)
    if "delete" in parts:
        bench_delete(disk)


if __name__ == "__main__":
    main()
