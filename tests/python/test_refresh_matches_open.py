"""After a change by the writer, a reader's refresh holds what a fresh open
of the same files holds: the packs, their layers and texts, the links, the
adapter entries and the scores of a read."""
import gc
import pathlib
import select
import signal
import subprocess
import sys

import numpy as np
import pytest
from conftest import child_env

import _native

DIM = 16
SEGMENT_SIZE = 16 * 1024  # small segments, so that a compaction has some to remove
QUERY = np.eye(DIM, dtype=np.float32)[0]


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def pack(seed, owner=1, text=None):
    return (owner, key(seed), [(layer, np.full(64, float(seed + layer), np.float32)) for layer in range(3)], 10.0,
            text)


def adapter(engine, adapter_id):
    engine.store_synapsis(adapter_id, 1, np.ones(2, np.float32), np.ones(2, np.float32), 1.0, 1, 2)


def populate(writer):
    # Batches of ten: a batch never spans segments.
    ids = [i for first in range(0, 200, 10) for i in writer.mem_write_batch_packs(
        [pack(seed, owner=1 if seed % 4 == 0 else 2, text=f"t{seed}") for seed in range(first, first + 10)])]
    writer.add_pack_edge(ids[0], ids[1], 1)
    adapter(writer, 1)
    return ids


def compaction(writer, ids):
    writer.delete_owner(2)
    assert writer.compact()["segments_compacted"] > 0


CHANGES = {
    "nothing": lambda w, ids: None,
    "+1 pack": lambda w, ids: w.mem_write_pack(*pack(1000)),
    "+1,000 packs": lambda w, ids: w.mem_write_batch_packs([pack(2000 + s, text="n") for s in range(1000)]),
    "a delete": lambda w, ids: w.delete_pack(ids[3]),
    "delete_owner": lambda w, ids: w.delete_owner(2),
    "a compaction": compaction,
    "an edge": lambda w, ids: w.add_pack_edge(ids[4], ids[5], 2),
    "a text": lambda w, ids: w.set_pack_text(ids[6], "changed"),
    "an adapter entry": lambda w, ids: adapter(w, 2),
}


def holdings(engine, with_read=True):
    """What a handle holds, as its calls return it; a read (which touches
    governance entries, kept across a refresh) only when asked."""
    packs = sorted(engine.list_packs_metadata()["pack_ids"].tolist())
    return {
        "packs": packs,
        "owners": engine.list_owners(),
        "layers": {p: len(engine.load_pack_by_id(p)["layers"]) for p in packs},
        "texts": {p: engine.pack_text(p) for p in packs},
        "links": {p: sorted(engine.pack_links(p)) for p in packs},
        "adapters": [(s["id"], s["owner"]) for owner in (1, 2) for s in engine.load_synapsis(owner)],
    } | ({"read": [(p["pack_id"], p["score"]) for p in engine.mem_read_pack(QUERY, 10)]} if with_read else {})


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_refresh_holds_what_a_fresh_open_holds(tmp_path, change):
    path = str(tmp_path / "e")
    writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
    ids = populate(writer)
    reader = _native.Engine(path, segment_size=SEGMENT_SIZE)
    before = holdings(reader, with_read=False)

    change(writer, ids)
    reader.refresh()
    fresh = _native.Engine(path, segment_size=SEGMENT_SIZE)
    assert holdings(reader) == holdings(fresh)
    assert (holdings(reader, with_read=False) == before) == (change is CHANGES["nothing"])


# A reader refreshes again and again, each refresh reading only what came
# after the last one: after every refresh it must hold what a fresh open
# holds. "refresh" marks where the reader refreshes; the other steps are
# changes by the writer, several of them missed between two refreshes.
STEPS = {
    "+1 pack": CHANGES["+1 pack"],
    "+20 packs": lambda w, ids: w.mem_write_batch_packs([pack(3000 + s, owner=2, text=f"m{s}") for s in range(20)]),
    "+1,000 packs": CHANGES["+1,000 packs"],
    "a delete of an indexed pack": lambda w, ids: w.delete_pack(ids[8]),
    "delete the newest packs": lambda w, ids: [w.delete_pack(p) for p in sorted(w.list_packs_metadata()["pack_ids"].tolist())[-5:]],
    "delete_owner": CHANGES["delete_owner"],
    "compact": lambda w, ids: w.compact(),
    # On packs of owner 1, which no step deletes.
    "an edge": lambda w, ids: w.add_pack_edge(ids[12], ids[16], 2),
    "a text": lambda w, ids: w.set_pack_text(ids[4], f"changed {len(w.list_packs_metadata()['pack_ids'])}"),
    "an adapter entry": lambda w, ids: adapter(w, 3),
}

SEQUENCES = {
    "every change, one refresh each": [s for name in STEPS for s in (name, "refresh")],
    "several changes missed between refreshes": [
        "+1 pack", "a text", "an edge", "an adapter entry", "a delete of an indexed pack", "refresh",
        "+1,000 packs", "+20 packs", "delete_owner", "a text", "refresh", "refresh"],
    "a compaction between refreshes": [
        "+20 packs", "refresh", "delete_owner", "+1 pack", "compact", "refresh", "+20 packs", "compact", "refresh"],
    "deletes of the newest packs": [
        "+20 packs", "refresh", "delete the newest packs", "refresh", "delete the newest packs", "+1 pack",
        "refresh"],
}


def check_sequence(path, writer, reader, ids, steps, **options):
    """Runs the steps; after each refresh the reader holds what a fresh open
    holds, and after the last one it reads what a fresh open reads (a read
    touches governance entries, which a refresh keeps, so the reader reads
    only once)."""
    last = len(steps) - 1 - steps[::-1].index("refresh")
    for at, step in enumerate(steps):
        if step == "refresh":
            reader.refresh()
            fresh = _native.Engine(path, segment_size=SEGMENT_SIZE, **options)
            assert holdings(reader, with_read=at == last) == holdings(fresh, with_read=at == last), at
        else:
            STEPS[step](writer, ids)


@pytest.mark.parametrize("steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_refreshes_in_a_row_hold_what_a_fresh_open_holds(tmp_path, steps):
    path = str(tmp_path / "e")
    writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
    ids = populate(writer)
    reader = _native.Engine(path, segment_size=SEGMENT_SIZE)
    check_sequence(path, writer, reader, ids, steps)


def test_refreshes_of_a_reader_opened_on_an_empty_store(tmp_path):
    """The first keys a refresh reads fix the key dimension (and make the
    lookaside cache anew)."""
    path = str(tmp_path / "e")
    writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
    reader = _native.Engine(path, segment_size=SEGMENT_SIZE)
    reader.refresh()
    ids = populate(writer)
    check_sequence(path, writer, reader, ids, ["refresh", "+20 packs", "refresh"])


def test_refreshes_across_the_graph_threshold(tmp_path):
    """The graph index is built once the store passes the threshold (kept
    low here), and then takes new cells and deletions refresh by refresh."""
    path = str(tmp_path / "e")
    options = {"vamana_threshold": 1200}
    writer = _native.Engine(path, segment_size=SEGMENT_SIZE, **options)
    ids = populate(writer)
    reader = _native.Engine(path, segment_size=SEGMENT_SIZE, **options)
    assert not reader.status()["vamana_active"]
    check_sequence(path, writer, reader, ids, [
        "+20 packs", "refresh", "+1,000 packs", "refresh", "+20 packs", "a delete of an indexed pack", "refresh",
        "delete the newest packs", "refresh", "delete_owner", "compact", "+1 pack", "refresh"], **options)
    assert reader.status()["vamana_active"]


def test_refreshes_across_a_writer_restart(tmp_path):
    path = str(tmp_path / "e")
    writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
    ids = populate(writer)
    reader = _native.Engine(path, segment_size=SEGMENT_SIZE)
    STEPS["+20 packs"](writer, ids)
    reader.refresh()
    del writer
    gc.collect()
    writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
    check_sequence(path, writer, reader, ids, [
        "+1 pack", "a delete of an indexed pack", "refresh", "+20 packs", "a text", "refresh"])


# A writer in a child process that writes what it is told and is then killed.
KILLED_WRITER = r"""
import sys
import numpy as np
import _native
sys.path.insert(0, sys.argv[2])
from test_refresh_matches_open import SEGMENT_SIZE, STEPS, populate
writer = _native.Engine(sys.argv[1], segment_size=SEGMENT_SIZE)
ids = populate(writer)
print("ready", flush=True)
for line in sys.stdin:
    STEPS[line.strip()](writer, ids)
    print("done", flush=True)
"""


def test_refreshes_across_a_killed_writer(tmp_path):
    path = str(tmp_path / "e")
    env = child_env()
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path, str(pathlib.Path(__file__).parent)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def said(word):
        readable, _, _ = select.select([child.stdout], [], [], 120)
        return bool(readable) and child.stdout.readline().strip() == word

    try:
        assert said("ready")
        reader = _native.Engine(path, segment_size=SEGMENT_SIZE)
        for step in ("+20 packs", "a delete of an indexed pack"):
            child.stdin.write(step + "\n")
            child.stdin.flush()
            assert said("done")
        reader.refresh()
        child.stdin.write("+1 pack\n")
        child.stdin.flush()
        assert said("done")
        child.send_signal(signal.SIGKILL)
        child.wait(120)
        writer = _native.Engine(path, segment_size=SEGMENT_SIZE)
        ids = sorted(writer.list_packs_metadata()["pack_ids"].tolist())
        check_sequence(path, writer, reader, ids, ["+20 packs", "a text", "refresh", "+1 pack", "refresh"])
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(120)
