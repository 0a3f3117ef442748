"""A reader in another process than the writer sees only whole packs: while
a writer process writes multi-layer packs from several threads, a reader that
refreshes in a loop (and new readers opened in between) never finds a pack
with fewer layers than it was written with."""
import json
import select
import subprocess
import sys

import numpy as np
from conftest import child_env

LAYERS = 8
LAYER_FLOATS = 4096  # 16 KiB a layer: a pack takes many writes of the segment
WRITER_THREADS = 3
GROWN_REFRESHES = 50  # refreshes that find new packs, before the reader stops
MAX_REFRESHES = 200_000  # bounds the loop should the writer stall
DEADLINE = 120  # seconds for each process's part: only a hang reaches it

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


# Refreshes a reader of argv[1] until it has seen the store grow
# GROWN_REFRESHES times, checking every pack it finds; prints the short packs
# and the growth seen. In a process of its own, so a hang meets a deadline.
READER = r"""
import json, sys
import _native

path, layers, grown_refreshes, max_refreshes = sys.argv[1], *map(int, sys.argv[2:5])


# Packs not checked before whose layer count is not `layers`.
def short_packs(engine, checked):
    short = []
    for pack_id in engine.list_packs_metadata()["pack_ids"].tolist():
        if pack_id in checked:
            continue
        checked.add(pack_id)
        count = len(engine.load_pack_by_id(pack_id)["layers"])
        if count != layers:
            short.append((pack_id, count))
    return short


reader = _native.Engine(path)
checked, short, opened_checked, grown = set(), [], set(), 0
for _ in range(max_refreshes):
    reader.refresh()
    known = len(checked)
    short += short_packs(reader, checked)
    if len(checked) > known:
        grown += 1
        if grown % 10 == 0:
            # A reader's open while the writer lives reads as far as a refresh.
            short += short_packs(_native.Engine(path), opened_checked)
        if grown == grown_refreshes:
            break
print(json.dumps({"short": short, "grown": grown}))
"""


def read_line_within(stream, timeout):
    """The next line of a child's output pipe, or "" when none came in time."""
    if not select.select([stream], [], [], timeout)[0]:
        return ""
    return stream.readline()


def test_a_refreshing_reader_never_sees_part_of_a_pack(tmp_path):
    path = str(tmp_path / "e")
    stop_file = tmp_path / "stop"
    env = child_env()
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, str(stop_file), str(WRITER_THREADS), str(LAYERS), str(LAYER_FLOATS)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert read_line_within(writer.stdout, DEADLINE).strip() == "ready", "the writer did not start"
        reader = subprocess.run(
            [sys.executable, "-c", READER, path, str(LAYERS), str(GROWN_REFRESHES), str(MAX_REFRESHES)],
            capture_output=True, text=True, env=env, timeout=DEADLINE)
    finally:
        stop_file.touch()
        try:
            _, errors = writer.communicate(timeout=DEADLINE)
        finally:
            if writer.poll() is None:
                writer.kill()
                writer.wait()
    assert writer.returncode == 0, errors
    assert reader.returncode == 0, reader.stderr
    seen = json.loads(reader.stdout)
    assert not seen["short"]
    # The reader saw the store grow while it refreshed.
    assert seen["grown"] > 1
