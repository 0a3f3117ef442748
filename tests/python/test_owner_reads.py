"""An owner's read returns the owner's packs: min(k, the owner's live packs)
of them, by every read kind, in a store large enough to have its graph index
(which cannot filter by owner on its own) and after deletes."""
import shutil

import numpy as np
import pytest
from conftest import encoded_token_key

import _native

DIM = 16
ROWS = 2
# Owners by the number of packs they hold; the rest of the store is another
# owner's, enough to pass the default graph threshold (10,000 stored cells).
OWNERS = {1: 1, 2: 5, 3: 15, 4: 100, 5: 1000}
FILLER_OWNER, FILLER_PACKS = 9, 9000


def rows(rng):
    return rng.standard_normal((ROWS, DIM)).astype(np.float32)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """Packs keyed by per-token keys (so that dense and per-token queries both
    have an index to search), the owners' packs spread through the store."""
    rng = np.random.default_rng(40)
    owners = [o for o, m in OWNERS.items() for _ in range(m)] + [FILLER_OWNER] * FILLER_PACKS
    rng.shuffle(owners)
    matrices = [rows(rng) for _ in owners]
    engine = _native.Engine(str(tmp_path_factory.mktemp("owners") / "engine"))
    ids = engine.mem_write_batch_packs([(o, encoded_token_key(m), [], 1.0, None) for o, m in zip(owners, matrices)])
    engine.flush_buffer()
    assert engine.has_vamana()
    packs = {o: [p for p, owner in zip(ids, owners) if owner == o] for o in OWNERS}
    matrix_of = dict(zip(ids, matrices))
    return engine, packs, matrix_of


# Each read kind: (engine, dense query, token matrix, k, owner) -> [(pack or cell's pack, owner)].
READS = {
    "single dense": lambda e, q, m, k, o: [(p["pack_id"], p["owner"]) for p in e.mem_read_pack(q, k, o)],
    "single per-token": lambda e, q, m, k, o: [(p["pack_id"], p["owner"])
                                               for p in e.mem_read_pack(encoded_token_key(m), k, o)],
    "confirmed": lambda e, q, m, k, o: [(p["pack_id"], p["owner"])
                                        for p in e.mem_read_pack(q, k, o, mode="confirmed", timeout_ms=60_000)],
    "batch": lambda e, q, m, k, o: [(p["pack_id"], p["owner"]) for p in e.mem_read_pack_batch([q], [k], [o])[0]],
    "multi-layer": lambda e, q, m, k, o: [(p["pack_id"], p["owner"])
                                          for p in e.mem_read_multi_layer([q, m[1]], k, o)],
    "trace-boosted": lambda e, q, m, k, o: [(p["pack_id"], p["owner"])
                                            for p in e.mem_read_pack_with_trace_boost(q, k, o, 0.5)],
    "cells dense": lambda e, q, m, k, o: [(r.cell_id, r.owner) for r in e.mem_read(q, k, o)],
    "cells per-token": lambda e, q, m, k, o: [(r.cell_id, r.owner) for r in e.mem_read_tokens(m, k, o)],
}


def ks(m):
    return sorted({1, max(1, m // 2), m, m + 1, m + 10})


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("owner", list(OWNERS))
def test_an_owner_read_returns_min_k_m_of_the_owners_packs(store, read, owner):
    engine, packs, matrix_of = store
    mine = packs[owner]
    query_matrix = matrix_of[mine[0]]
    dense = query_matrix.mean(axis=0, dtype=np.float32)
    cells = read.startswith("cells")
    for k in ks(len(mine)):
        found = READS[read](engine, dense, query_matrix, k, owner)
        ids = [i for i, _ in found]
        assert len(found) == min(k, len(mine)), (k, len(found))
        assert {o for _, o in found} == {owner} and len(set(ids)) == len(ids)
        if not cells:
            assert set(ids) <= set(mine)
            if k >= len(mine):
                assert set(ids) == set(mine)


@pytest.mark.parametrize("read", ["single dense", "single per-token", "multi-layer", "trace-boosted"])
def test_an_owner_read_after_deletes_finds_the_live_packs(tmp_path, read):
    """The graph keeps no key of a deleted pack, and the owner's read still
    finds every pack left, as it does on the directory reopened."""
    rng = np.random.default_rng(41)
    path = str(tmp_path / "engine")
    engine = _native.Engine(path, vamana_threshold=600)
    owners = [1 + i % 2 for i in range(800)]
    matrices = [rows(rng) for _ in owners]
    ids = engine.mem_write_batch_packs([(o, encoded_token_key(m), [], 1.0, None) for o, m in zip(owners, matrices)])
    assert engine.has_vamana()
    # Owner 1 loses all but 12 of its 400 packs; owner 2 keeps its own.
    kept = [p for p, o in zip(ids, owners) if o == 1][:12]
    for pack, o in zip(ids, owners):
        if o == 1 and pack not in kept:
            engine.delete_pack(pack)
    query = matrices[ids.index(kept[3])]
    dense = query.mean(axis=0, dtype=np.float32)
    # The same directory opened anew. It holds the keys as stored, so scores
    # (and the order of close ones) may differ by their rounding; which packs
    # an owner's read returns may not.
    copy = str(tmp_path / "copy")
    shutil.copytree(path, copy)
    reopened = _native.Engine(copy, vamana_threshold=600)
    assert reopened.has_vamana()
    for handle in (engine, reopened):
        for k in (1, 5, 12, 20):
            found = READS[read](handle, dense, query, k, 1)
            assert len(found) == min(k, 12) and {p for p, _ in found} <= set(kept)
            if k >= 12:
                assert {p for p, _ in found} == set(kept)
