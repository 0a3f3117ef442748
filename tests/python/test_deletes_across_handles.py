"""What every handle on a directory returns once packs are deleted (the
handle that deleted them, a reader after its refresh, a reopened handle, a
restored copy), deletes with packs still queued, top-k pack reads whose
nearest candidates group into fewer packs, and a reader's snapshot."""
import numpy as np
import pytest

import _native
from conftest import encoded_token_key

DIM = 8
QUERY = np.eye(DIM, dtype=np.float32)[0]
TOKEN_QUERY = QUERY.reshape(1, DIM)
LIVE, GONE = 1, 2
LIVE_PACKS, GONE_PACKS = 20, 10
LIVE_SALIENCE, GONE_SALIENCE = 80.0, 5.0  # Core and Draft
BOOST, FOLLOW = "boost", "follow"


TOKEN_KEY = encoded_token_key(TOKEN_QUERY)


def near_query(seed, weight):
    """A key along QUERY scaled by `weight`, slightly off it."""
    noise = np.random.default_rng(seed).standard_normal(DIM).astype(np.float32) * 0.05
    return (QUERY * weight + noise).astype(np.float32)


def payload(seed):
    return [(0, np.full(4, float(seed), np.float32))]


def populate(engine):
    """Owner GONE's packs lie nearest the query, dense and per-token alike, so
    that any of their cells a read still finds ranks first. A live pack links
    to a doomed one. Returns (live pack ids, doomed pack ids)."""
    live, gone = [], []
    for i in range(LIVE_PACKS):
        live.append(engine.mem_write_pack(LIVE, near_query(i, 1.0), payload(i), LIVE_SALIENCE))
    for i in range(GONE_PACKS):
        gone.append(engine.mem_write_pack(GONE, near_query(100 + i, 3.0), payload(100 + i), GONE_SALIENCE, "secret"))
    for owner, weight, salience, ids in ((LIVE, 1.0, LIVE_SALIENCE, live), (GONE, 3.0, GONE_SALIENCE, gone)):
        for i in range(2):
            tokens = np.stack([near_query(200 + 10 * owner + i, weight)] * 3)
            ids.append(engine.mem_write_pack_tokens(owner, tokens, payload(i), salience))
    engine.add_pack_edge(live[0], gone[0], 1)
    return live, gone


def delete_each_pack(engine, gone):
    for pack in gone:
        engine.delete_pack(pack)


def delete_the_owner(engine, gone):
    assert engine.delete_owner(GONE) == len(gone)


def evict_the_drafts(engine, gone):
    assert engine.evict_draft_packs(50.0) == len(gone)


DELETES = {"delete_pack": delete_each_pack, "delete_owner": delete_the_owner, "eviction": evict_the_drafts}


def read_everything(engine):
    """Every read kind: the pack reads and the cell reads as returned, then
    the owners and the pack ids each one returned."""
    reads = {
        "pack": engine.mem_read_pack(QUERY, 5),
        "pack owner filter": engine.mem_read_pack(QUERY, 5, GONE),
        "pack per-token": engine.mem_read_pack(TOKEN_KEY, 5),
        "batch": [p for packs in engine.mem_read_pack_batch([QUERY, QUERY], 5, [None, GONE]) for p in packs],
        "multi layer": engine.mem_read_multi_layer([QUERY, near_query(7, 1.0)], 5),
        BOOST: engine.mem_read_pack_with_trace_boost(QUERY, 5, None, 0.5),
        FOLLOW: engine.mem_read_pack_with_trace_boost_and_follow(QUERY, 5, None, 0.5),
        "listing": engine.list_packs(fetch_text=True),
    }
    owners = {name: {p["owner"] for p in packs} for name, packs in reads.items()}
    packs = {name: {p["pack_id"] for p in packs} for name, packs in reads.items()}
    cells = {
        "cell": engine.mem_read(QUERY, 5, None),
        # More than the live cells: a graph index is searched too.
        "cell beyond the store": engine.mem_read(QUERY, 100, None),
        "cell owner filter": engine.mem_read(QUERY, 100, GONE),
        "per-token cell": engine.mem_read_tokens(TOKEN_QUERY, 100, None),
    }
    owners.update({name: {c.owner for c in found} for name, found in cells.items()})
    return reads, cells, owners, packs


def open_handle(kind, path, tmp_path, delete, vamana_threshold, before_delete=lambda writer: None):
    """Populates a writer at `path`, runs `before_delete` on it, deletes owner
    GONE's packs by `delete`, and returns the handle of `kind` with the pack
    ids."""
    writer = _native.Engine(path, vamana_threshold=vamana_threshold)
    live, gone = populate(writer)
    before_delete(writer)
    reader = _native.Engine(path, vamana_threshold=vamana_threshold)  # opened before the delete
    DELETES[delete](writer, gone)
    if kind == "same handle":
        return writer, live, gone
    if kind == "reader after refresh":
        reader.refresh()
        return reader, live, gone
    if kind == "restore":
        writer.snapshot(str(tmp_path / "snap.tar"))
        return _native.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "restored")), live, gone
    del reader, writer
    return _native.Engine(path, vamana_threshold=vamana_threshold), live, gone


# Reached by the last pack's two cells: the writer's graph index, and the file
# it saves, then hold every pack's key, the doomed ones included.
GRAPH_THRESHOLD = 2 * (LIVE_PACKS + GONE_PACKS + 4)


HANDLES = ["same handle", "reader after refresh", "reopen", "restore"]


@pytest.mark.parametrize("vamana_threshold", [None, GRAPH_THRESHOLD], ids=["flat", "graph"])
@pytest.mark.parametrize("delete", list(DELETES))
@pytest.mark.parametrize("kind", HANDLES)
def test_no_read_returns_a_deleted_pack_on_any_handle(path, tmp_path, kind, delete, vamana_threshold):
    engine, live, gone = open_handle(kind, path, tmp_path, delete, vamana_threshold)
    reads, cells, owners, packs = read_everything(engine)
    for name, seen in owners.items():
        assert GONE not in seen, name
    for name, seen in packs.items():
        assert not seen & set(gone), name
    assert engine.mem_read_pack(QUERY, 5, GONE) == [] and cells["cell owner filter"] == []
    assert not engine.owner_exists(GONE) and engine.list_owners() == [LIVE]
    assert not any(engine.pack_exists(p) for p in gone) and engine.pack_count() == len(live)
    assert engine.pack_text(gone[0]) is None and engine.pack_links(live[0]) == []
    with pytest.raises(RuntimeError, match=f"^cell not found: {gone[0]}$"):
        engine.load_pack_by_id(gone[0])
    # Top-k: the nearest candidates were all deleted, yet k live packs come
    # back, and the cell reads fill k from live cells.
    for name in ("pack", "pack per-token", BOOST, "multi layer"):
        assert len(reads[name]) == 5, name
    assert len(reads["batch"]) == 5 and len(cells["cell"]) == 5
    assert len(reads[FOLLOW]) == 5


@pytest.mark.parametrize("kind", HANDLES)
def test_no_handle_knows_the_tier_or_importance_of_a_deleted_packs_cell(path, tmp_path, kind):
    cells = {}

    def note_cells(writer):
        cells["gone"] = [c.cell_id for c in writer.mem_read(QUERY, 100, GONE)]
        cells["live"] = [c.cell_id for c in writer.mem_read(QUERY, 100, LIVE)]
        # A cell of the cell-level interface belongs to no pack and stays governed.
        cells["cell level"] = [writer.mem_write(LIVE, 0, near_query(9, 1.0), np.ones(4, np.float32), 50.0, None)]

    engine, live, gone = open_handle(kind, path, tmp_path, "delete_owner", None, note_cells)
    assert len(cells["gone"]) == len(gone) and len(cells["live"]) == len(live)
    for cell in cells["gone"]:
        assert (engine.cell_tier(cell), engine.cell_importance(cell)) == (None, None), cell
    for cell in cells["live"] + cells["cell level"]:
        assert engine.cell_tier(cell) in (0, 1, 2) and engine.cell_importance(cell) > 0.0, cell
    assert engine.cell_tier(cells["cell level"][0]) == 0  # salience 50: importance 55, Draft


def test_deletes_reach_packs_still_in_the_write_buffer(path):
    engine = _native.Engine.open_with_write_buffer(path, 100)
    kept = engine.mem_write_pack(LIVE, near_query(1, 1.0), payload(1), LIVE_SALIENCE)
    queued = [engine.mem_write_pack(GONE, near_query(i, 3.0), payload(i), LIVE_SALIENCE) for i in range(2)]
    assert engine.delete_owner(GONE) == 2
    engine.delete_pack(kept)  # an id handed out by a queued write is final at once
    drafts = [engine.mem_write_pack(LIVE, near_query(i, 2.0), payload(i), GONE_SALIENCE) for i in range(3)]
    assert engine.evict_draft_packs(50.0) == len(drafts)
    engine.flush_buffer()

    def assert_nothing_left(handle):
        assert handle.pack_count() == 0 and handle.list_owners() == []
        assert not any(handle.pack_exists(p) for p in [kept, *queued, *drafts])
        assert handle.mem_read_pack(QUERY, 5) == [] and handle.mem_read(QUERY, 5, None) == []

    assert_nothing_left(engine)
    del engine
    assert_nothing_left(_native.Engine(path))


@pytest.fixture
def crowded(engine):
    """One pack whose key and five view keys lie nearest the query, then five
    packs of another owner, then five more of the first owner. Returns the
    engine, the crowding pack, the other owner's packs and the first owner's
    other packs."""
    crowding = engine.mem_write_pack(LIVE, near_query(0, 5.0), payload(0), LIVE_SALIENCE)
    engine.add_view_keys(crowding, [near_query(i, 4.5) for i in range(1, 6)])
    others = [engine.mem_write_pack(GONE, near_query(10 + i, 3.0), payload(i), LIVE_SALIENCE) for i in range(5)]
    mine = [engine.mem_write_pack(LIVE, near_query(20 + i, 2.0), payload(i), LIVE_SALIENCE) for i in range(5)]
    return engine, crowding, others, mine


@pytest.mark.parametrize("k", [3, 20])
def test_view_keys_do_not_crowd_a_top_k_pack_read(crowded, k):
    engine, crowding, others, mine = crowded
    total = 1 + len(others) + len(mine)
    expected_all = min(k, total)
    expected_mine = min(k, 1 + len(mine))
    for owner, expected in ((None, expected_all), (LIVE, expected_mine)):
        packs = [p["pack_id"] for p in engine.mem_read_pack(QUERY, k, owner)]
        assert len(packs) == len(set(packs)) == expected, owner
        assert packs[0] == crowding
        [batched] = engine.mem_read_pack_batch([QUERY], k, owner)
        assert [p["pack_id"] for p in batched] == packs
    assert len(engine.mem_read_pack(TOKEN_KEY, k)) == expected_all


def test_a_readers_snapshot_manifest_counts_what_its_archive_holds(path, tmp_path):
    writer = _native.Engine(path)
    writer.mem_write_pack(LIVE, near_query(1, 1.0), payload(1), LIVE_SALIENCE)
    reader = _native.Engine(path)
    writer.mem_write_pack(GONE, near_query(2, 1.0), payload(2), LIVE_SALIENCE)
    repository = _native.CheckpointRepository(str(tmp_path / "checkpoints"))
    saved = repository.save(reader, "r")
    manifest = saved["manifest"]
    restored = repository.restore_latest("r", str(tmp_path / "restored"))
    assert (manifest["pack_count"], manifest["owner_count"]) == (restored.pack_count(), len(restored.list_owners()))
    assert (manifest["pack_count"], manifest["owner_count"]) == (2, 2)
    assert repository.list() == [saved]
    # The reader caught up with the directory and stays a reader.
    assert reader.pack_count() == 2
    with pytest.raises(RuntimeError):
        reader.delete_owner(LIVE)
