"""A reader's refresh beside a fresh open of the same store, in one run.

A writer holds a store of N packs (default 300,000: small packs, a 128-float
key and one 64-float layer, written in batches); a reader in the same
process refreshes after each change and a fresh handle opens the same files:
refresh after no change, +1 pack, +1,000 packs, a delete, deletes of nine
owners of sixteen, and the compaction that then moves the live rest of
every older segment.
Prints each refresh in seconds beside the fresh open and their ratio, then
the peak resident size of a reader (opened while the writer lives) beside
a writer's, each opened in a child process of its own.

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/refresh_bench.py [N]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _native

KEY_DIM = 128
BATCH = 5_000
SEGMENT_SIZE = 16 << 20


def packs(rng, count, first):
    keys = rng.standard_normal((count, KEY_DIM)).astype(np.float32)
    return [(1 + (first + i) % 16, keys[i], [(0, np.full(64, 1.0, np.float32))], 10.0, None) for i in range(count)]


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def peak_rss_mib(path):
    """Peak resident size of a child that opens the store (a reader while
    this process's writer lives, else the writer)."""
    script = ("import resource, sys, _native; e = _native.Engine(sys.argv[1]); "
              "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_native.__file__))
    out = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, env=env, timeout=900)
    assert out.returncode == 0, out.stderr
    return int(out.stdout) / 1024


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    base = tempfile.mkdtemp(prefix="cdw-refresh-bench-", dir=os.environ.get("CDW_BENCH_DIR", "/tmp"))
    path = os.path.join(base, "e")
    try:
        rng = np.random.default_rng(5)
        writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
        ids = []
        for first in range(0, n, BATCH):
            ids += writer.mem_write_batch_packs(packs(rng, min(BATCH, n - first), first))
        reader = _native.Engine(path, segment_size=SEGMENT_SIZE)
        print(f"refresh vs fresh open, {n:,} packs ({path})")
        print(f"{'change':14} {'refresh s':>10} {'open s':>8} {'ratio':>8}")
        changes = [
            ("no change", lambda: None),
            ("+1", lambda: writer.mem_write_pack(*packs(rng, 1, n)[0])),
            ("+1,000", lambda: writer.mem_write_batch_packs(packs(rng, 1000, n))),
            ("a delete", lambda: writer.delete_pack(ids[7])),
            # Nine owners of sixteen: every older segment falls below half
            # live, so the compaction that follows moves the rest of them.
            ("9/16 owners", lambda: [writer.delete_owner(owner) for owner in range(3, 12)]),
            ("a compaction", lambda: moved.append(writer.compact()["cells_moved"])),
        ]
        moved = []
        for name, change in changes:
            change()
            refresh = timed(reader.refresh)
            opened = timed(lambda: _native.Engine(path, segment_size=SEGMENT_SIZE))
            print(f"{name:14} {refresh:10.5f} {opened:8.3f} {refresh / opened:8.5f}")
        print(f"(the compaction moved {moved[0]:,} cells)")
        del reader
        reader_mib = peak_rss_mib(path)
        del writer
        writer_mib = peak_rss_mib(path)
        print(f"\npeak resident MiB after open: reader {reader_mib:.0f} (writer alive), writer {writer_mib:.0f}, "
              f"ratio {reader_mib / writer_mib:.2f}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
