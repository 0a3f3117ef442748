"""Text-store size and open memory after churn, beside the live texts.

A store is churned the way an agent's memory is over weeks: packs with texts
are written and most of them deleted again. Printed side by side in one run:
the text store's size before and after `compact` against the bytes of the
texts still live (the floor), and the memory a fresh process grows by to
open the churned store (before and after compaction) against opening a store
written with the live packs alone (the floor), with the ratios.

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/text_store_churn_bench.py [--packs 20000]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import _native

KEY_DIM = 8
BATCH = 1000


def payload():
    return [(0, np.zeros(4, dtype=np.float32))]


def text_of(pack_index, size):
    head = f"pack {pack_index} "
    return head + "x" * (size - len(head))


def write(engine, rng, owner, count, text_bytes):
    for first in range(0, count, BATCH):
        n = min(BATCH, count - first)
        keys = rng.standard_normal((n, KEY_DIM), dtype=np.float32)
        engine.mem_write_batch_packs([(owner, key, payload(), 50.0, text_of(first + i, text_bytes))
                                      for i, key in enumerate(keys)])


def open_growth_bytes(path):
    """What a fresh process's resident memory grows by to open `path` and hold it open."""
    code = (
        "import os, sys, _native\n"
        "def rss():\n"
        "    with open('/proc/self/statm') as f:\n"
        "        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
        "before = rss()\n"
        "engine = _native.Engine(sys.argv[1], vamana_threshold=10**9)\n"
        "print(rss() - before)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, path], check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


def text_store_size(path):
    return os.path.getsize(os.path.join(path, "text_store.bin"))


def row(label, ours, floor, unit):
    print(f"{label:<44} {ours / unit:>10.2f} {floor / unit:>10.2f} {ours / floor:>8.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packs", type=int, default=100000)
    parser.add_argument("--text-bytes", type=int, default=2048)
    parser.add_argument("--live-share", type=float, default=0.05)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    root = tempfile.mkdtemp(prefix="cdw_text_churn_")
    try:
        # Owner 1's packs stay; owner 2's, written among them, are deleted.
        live_count = max(1, int(args.packs * args.live_share))
        churned = os.path.join(root, "churned")
        engine = _native.Engine(churned, vamana_threshold=10**9)
        for round_ in range(10):
            write(engine, rng, 1, live_count // 10 + (round_ < live_count % 10), args.text_bytes)
            write(engine, rng, 2, (args.packs - live_count) // 10, args.text_bytes)
            engine.delete_owner(2)
        del engine
        live_bytes = live_count * args.text_bytes

        floor = os.path.join(root, "live_only")
        engine = _native.Engine(floor, vamana_threshold=10**9)
        write(engine, rng, 1, live_count, args.text_bytes)
        del engine

        size_before = text_store_size(churned)
        growth_before = open_growth_bytes(churned)
        engine = _native.Engine(churned, vamana_threshold=10**9)
        engine.compact()
        del engine
        size_after = text_store_size(churned)
        growth_after = open_growth_bytes(churned)
        growth_floor = open_growth_bytes(floor)

        mib = 1 << 20
        print(f"{args.packs} packs with {args.text_bytes}-byte texts, {live_count} live "
              f"({live_bytes / mib:.2f} MiB of live text)")
        print(f"{'':<44} {'ours MiB':>10} {'floor MiB':>10} {'ratio':>9}")
        row("text store size before compact vs live texts", size_before, live_bytes, mib)
        row("text store size after compact vs live texts", size_after, live_bytes, mib)
        row("open memory before compact vs live-only store", growth_before, growth_floor, mib)
        row("open memory after compact vs live-only store", growth_after, growth_floor, mib)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
