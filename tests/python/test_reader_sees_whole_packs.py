"""A reader in another process than the writer sees only whole packs: while
a writer process writes multi-layer packs from several threads, a reader that
refreshes in a loop (and new readers opened in between) never finds a pack
with fewer layers than it was written with."""
import os
import pathlib
import subprocess
import sys

import numpy as np

import _native

LAYERS = 8
LAYER_FLOATS = 4096  # 16 KiB a layer: a pack takes many writes of the segment
WRITER_THREADS = 3
GROWN_REFRESHES = 50  # refreshes that find new packs, before the reader stops
MAX_REFRESHES = 200_000  # bounds the loop should the writer stall
DEADLINE = 120  # seconds the writer may take to stop once asked: only a hang reaches it

WRITER = r"""
import os, sys, threading
import numpy as np
import _native

path, stop_file, threads, layers, floats = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
engine = _native.Engine(path)
engine.mem_write_pack(1, np.ones(16, np.float32), [(l, np.zeros(floats, np.float32)) for l in range(layers)], 10.0)
print("ready", flush=True)

def body(t):
    rng = np.random.default_rng(t)
    # Bounded, should the reader never ask it to stop.
    for i in range(20000):
        if os.path.exists(stop_file):
            return
        payloads = [(l, np.full(floats, float(l), np.float32)) for l in range(layers)]
        engine.mem_write_pack(1, rng.standard_normal(16).astype(np.float32), payloads, 10.0)

workers = [threading.Thread(target=body, args=(t,)) for t in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
"""


def short_packs(engine, checked):
    """Packs not checked before whose layer count is not LAYERS."""
    short = []
    for pack_id in engine.list_packs_metadata()["pack_ids"].tolist():
        if pack_id in checked:
            continue
        checked.add(pack_id)
        layers = len(engine.load_pack_by_id(pack_id)["layers"])
        if layers != LAYERS:
            short.append((pack_id, layers))
    return short


def test_a_refreshing_reader_never_sees_part_of_a_pack(tmp_path):
    path = str(tmp_path / "e")
    stop_file = tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(_native.__file__).parent))
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, str(stop_file), str(WRITER_THREADS), str(LAYERS), str(LAYER_FLOATS)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert writer.stdout.readline().strip() == "ready", writer.stderr.read()
        reader = _native.Engine(path)
        checked, short, opened_checked, grown = set(), [], set(), 0
        for _ in range(MAX_REFRESHES):
            reader.refresh()
            known = len(checked)
            short += short_packs(reader, checked)
            if len(checked) > known:
                grown += 1
                if grown % 10 == 0:
                    # A reader's open while the writer lives reads as far as a refresh.
                    short += short_packs(_native.Engine(path), opened_checked)
                if grown == GROWN_REFRESHES:
                    break
    finally:
        stop_file.touch()
        _, errors = writer.communicate(timeout=DEADLINE)
    assert writer.returncode == 0, errors
    assert not short
    # The reader saw the store grow while it refreshed.
    assert grown > 1
