"""Administration methods: durability, refresh, deletes, compaction, status and
the counters."""
import inspect

import numpy as np
import pytest

import _native

DIM = 8


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def layers(seed, count=2):
    rng = np.random.default_rng(1000 + seed)
    return [(i, rng.standard_normal(16).astype(np.float32)) for i in range(count)]


def write_pack(engine, seed, owner=1, salience=10.0, text=None):
    return engine.mem_write_pack(owner, key(seed), layers(seed), salience, text)


def test_a_new_engine(engine):
    assert engine.status() == {
        "cell_count": 0, "pack_count": 0, "segment_count": 1, "slb_occupancy": 0, "slb_capacity": 4096,
        "vamana_active": False, "pipeline_stages": 2, "governance_entries": 0, "trace_edges": 0,
        "arena_bytes": 8, "arena_bytes_per_cell": 0,
    }
    assert list(engine.status()) == ["cell_count", "pack_count", "segment_count", "slb_occupancy", "slb_capacity",
                                     "vamana_active", "pipeline_stages", "governance_entries", "trace_edges",
                                     "arena_bytes", "arena_bytes_per_cell"]
    assert (engine.cell_count(), engine.pack_count(), engine.has_vamana(), engine.pipeline_stage_count()) == (
        0, 0, False, 2)
    assert engine.durable_offset() == 0
    assert engine.flush() is None and engine.flush_buffer() is None
    assert engine.compact() == {"segments_compacted": 0, "cells_moved": 0, "bytes_reclaimed": 0}
    assert engine.load_synapsis(1) == []


def test_status_and_counters_of_a_populated_engine(engine):
    for seed in range(3):
        write_pack(engine, seed)
    engine.mem_write(9, 0, key(50), np.ones(4, np.float32), 10.0, None)
    status = engine.status()
    # Each pack: a retrieval-key cell and two layer cells; plus one cell-level cell.
    assert (status["cell_count"], status["pack_count"]) == (10, 3)
    assert (engine.cell_count(), engine.pack_count()) == (10, 3)
    assert status["governance_entries"] == 4  # one per pack, one per cell-level cell
    assert status["slb_occupancy"] == 4
    assert status["arena_bytes_per_cell"] == status["arena_bytes"] // 10 > 0
    assert all(type(v) is int for k, v in status.items() if k != "vamana_active")


def test_durable_offset_follows_writes_and_starts_at_zero_after_reopen(path):
    engine = _native.Engine(path)
    write_pack(engine, 1)
    write_pack(engine, 2)
    assert engine.durable_offset() == 2
    del engine
    assert _native.Engine(path).durable_offset() == 0


def test_buffered_pack_exists_only_once_the_buffer_is_written(path):
    engine = _native.Engine.open_with_write_buffer(path, 100)
    pack = write_pack(engine, 1)
    assert not engine.pack_exists(pack) and engine.pack_count() == 0
    engine.flush_buffer()
    assert engine.pack_exists(pack_id=pack) and engine.pack_count() == 1
    second = write_pack(engine, 2)
    engine.flush()
    assert engine.pack_exists(second)


def test_delete_pack(path):
    engine = _native.Engine(path)
    keep, gone = write_pack(engine, 1, text="keep"), write_pack(engine, 2, text="gone")
    cells = engine.cell_count()
    assert engine.delete_pack(gone) is None
    assert not engine.pack_exists(gone) and engine.pack_exists(keep)
    assert (engine.pack_count(), engine.cell_count()) == (1, cells)
    assert engine.pack_text(gone) is None
    with pytest.raises(RuntimeError, match=f"^cell not found: {gone}$"):
        engine.delete_pack(gone)
    with pytest.raises(RuntimeError, match="^cell not found: 12345$"):
        engine.delete_pack(12345)
    assert [r["pack_id"] for r in engine.mem_read_pack(key(2), 5)] == [keep]
    del engine
    engine = _native.Engine(path)
    assert not engine.pack_exists(gone) and engine.pack_text(gone) is None
    # Ids are never handed out again, not even after a reopen.
    assert write_pack(engine, 3) > gone


def test_view_count(path):
    engine = _native.Engine(path)
    pack = write_pack(engine, 1)
    assert engine.view_count(pack) == 0
    engine.add_view_keys(pack, [key(20), key(21)])
    assert engine.view_count(pack_id=pack) == 2
    with pytest.raises(RuntimeError, match="^pack not found: 99$"):
        engine.view_count(99)


def test_view_count_after_a_reopen(path):
    engine = _native.Engine(path)
    pack = write_pack(engine, 1)
    engine.add_view_keys(pack, [key(20), key(21)])
    del engine
    assert _native.Engine(path).view_count(pack) == 2


def test_compaction_keeps_every_live_pack_and_cell_bit_identical(path):
    # Small segments so that the deleted packs' cells spread over several.
    engine = _native.Engine(path, segment_size=4096)
    packs = [write_pack(engine, seed, owner=seed % 3, text=f"t{seed}") for seed in range(24)]
    cell = engine.mem_write(5, 2, key(99), np.arange(16, dtype=np.float32), 30.0, None)
    for pack in packs[::2]:
        engine.delete_pack(pack)
    live = packs[1::2]
    before = {p: engine.load_pack_by_id(p) for p in live}
    [cell_before] = engine.mem_read(key(99), 1, 5)
    segments = engine.status()["segment_count"]
    assert segments > 2

    stats = engine.compact()
    assert list(stats) == ["segments_compacted", "cells_moved", "bytes_reclaimed"]
    assert stats["segments_compacted"] > 0 and stats["bytes_reclaimed"] > 0
    del engine

    engine = _native.Engine(path, segment_size=4096)
    assert 3 * len(live) + 1 <= engine.cell_count() < 3 * len(packs) + 1
    for pack in live:
        after = engine.load_pack_by_id(pack)
        assert after["text"] == before[pack]["text"] and after["owner"] == before[pack]["owner"]
        layers_of = lambda pack_dict: [(layer["layer_idx"], layer["data"].tobytes()) for layer in pack_dict["layers"]]  # noqa: E731
        assert layers_of(after) == layers_of(before[pack])
    [cell_after] = engine.mem_read(key(99), 1, 5)
    assert cell_after.cell_id == cell
    assert (cell_after.key(), cell_after.value()) == (cell_before.key(), cell_before.value())
    assert all(not engine.pack_exists(p) for p in packs[::2])


def test_refresh_picks_up_what_another_handle_wrote(path):
    first = _native.Engine(path)
    second = _native.Engine(path)
    pack = write_pack(first, 1, text="from the other handle")
    assert not second.pack_exists(pack)
    assert second.refresh() is None
    assert second.pack_exists(pack) and second.pack_text(pack) == "from the other handle"


@pytest.mark.parametrize(
    "method,args,error,message",
    [
        ("delete_pack", (-1,), OverflowError, "can't convert negative int to unsigned"),
        ("delete_pack", ("1",), TypeError, "argument 'pack_id': 'str' object cannot be interpreted as an integer"),
        ("delete_pack", (), TypeError, "Engine.delete_pack() missing 1 required positional argument: 'pack_id'"),
        ("view_count", (2**64,), OverflowError, "int too big to convert"),
        ("pack_exists", (None,), TypeError,
         "argument 'pack_id': 'NoneType' object cannot be interpreted as an integer"),
        ("load_synapsis", (1.0,), TypeError, "argument 'owner': 'float' object cannot be interpreted as an integer"),
        ("load_synapsis", (-5,), OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_argument_errors(engine, method, args, error, message):
    with pytest.raises(error) as caught:
        getattr(engine, method)(*args)
    assert type(caught.value) is error and str(caught.value) == message


@pytest.mark.parametrize("method", ["flush", "flush_buffer", "durable_offset", "compact", "refresh", "status",
                                    "cell_count", "pack_count", "has_vamana", "pipeline_stage_count"])
def test_methods_without_parameters(engine, method):
    assert str(inspect.signature(getattr(_native.Engine, method))) == "(self, /)"
    with pytest.raises(TypeError):
        getattr(engine, method)(1)


def test_signatures_with_parameters():
    for method, params in [("delete_pack", "pack_id"), ("view_count", "pack_id"), ("pack_exists", "pack_id"),
                           ("load_synapsis", "owner")]:
        assert str(inspect.signature(getattr(_native.Engine, method))) == f"(self, /, {params})"
