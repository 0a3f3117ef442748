"""Pack listings (list_packs, list_packs_metadata) and pack_text."""
import inspect
import threading

import numpy as np
import pytest

import _native

DIM = 8


def write_pack(engine, seed, owner=1, salience=10.0, text=None):
    key = np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)
    return engine.mem_write_pack(owner, key, [(0, np.ones(4, dtype=np.float32))], salience, text)


def test_pack_text_of_an_id_without_text(engine):
    with_text = write_pack(engine, 1, text="hello")
    without = write_pack(engine, 2)
    assert engine.pack_text(with_text) == "hello"
    assert engine.pack_text(without) is None
    assert engine.pack_text(2**64 - 1) is None


def test_empty_listings(engine):
    assert engine.list_packs(fetch_text=True) == []
    metadata = engine.list_packs_metadata()
    assert list(metadata) == ["pack_ids", "owners", "tiers", "importances"]
    assert [(a.dtype, a.shape) for a in metadata.values()] == [
        (np.dtype(np.uint64), (0,)), (np.dtype(np.uint64), (0,)), (np.dtype(np.uint8), (0,)),
        (np.dtype(np.float32), (0,))]


def populate(engine):
    """Packs of owners 7 and 8 at various importances (salience + 5), two of
    them tied."""
    packs = {}
    for seed, (owner, salience, text) in enumerate(
            [(7, 10.0, "a"), (8, 70.0, None), (7, 90.0, "c"), (7, 40.0, None), (8, 10.0, "e"), (7, 65.0, "f")]):
        packs[write_pack(engine, seed, owner, salience, text)] = (owner, salience, text)
    return packs


def test_list_packs_rows_in_importance_order(engine):
    packs = populate(engine)
    rows = engine.list_packs(fetch_text=True)
    assert all(list(row) == ["pack_id", "owner", "tier", "importance", "text"] for row in rows)
    assert len(rows) == len(packs)
    importances = [row["importance"] for row in rows]
    assert importances == sorted(importances, reverse=True)
    for row in rows:
        owner, salience, text = packs[row["pack_id"]]
        assert (row["owner"], row["importance"], row["text"]) == (owner, min(salience + 5, 100.0), text)
        assert row["tier"] == (2 if row["importance"] >= 85 else 1 if row["importance"] >= 65 else 0)
    # Equal importances keep a fixed order: ascending pack id.
    tied = [row["pack_id"] for row in rows if row["importance"] == 15.0]
    assert tied == sorted(tied) and len(tied) == 2


def test_owner_filter_and_texts_off(engine):
    packs = populate(engine)
    rows = engine.list_packs(7, fetch_text=False)
    assert rows == engine.list_packs(owner=7, fetch_text=False)
    assert {row["pack_id"] for row in rows} == {p for p, (owner, _, _) in packs.items() if owner == 7}
    assert all(row["text"] is None and row["owner"] == 7 for row in rows)
    assert engine.list_packs(99, fetch_text=True) == []


def test_metadata_follows_the_rows_of_list_packs(engine):
    populate(engine)
    for owner in (None, 7, 8):
        rows = engine.list_packs(owner, fetch_text=False)
        metadata = engine.list_packs_metadata(owner)
        assert metadata["pack_ids"].tolist() == [row["pack_id"] for row in rows]
        assert metadata["owners"].tolist() == [row["owner"] for row in rows]
        assert metadata["tiers"].tolist() == [row["tier"] for row in rows]
        assert metadata["importances"].tolist() == [row["importance"] for row in rows]
        for array in metadata.values():
            assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
        metadata["pack_ids"][:] = 0  # the arrays are copies
        assert engine.list_packs_metadata(owner)["pack_ids"].tolist() == [row["pack_id"] for row in rows]


def test_deleted_packs_leave_the_listings(engine):
    packs = list(populate(engine))
    engine.delete_pack(packs[2])
    assert packs[2] not in engine.list_packs_metadata()["pack_ids"].tolist()
    assert packs[2] not in [row["pack_id"] for row in engine.list_packs(fetch_text=True)]


@pytest.mark.parametrize(
    "method,args,kwargs,error,message",
    [
        ("list_packs", (), {}, TypeError, "Engine.list_packs() missing 1 required keyword argument: 'fetch_text'"),
        ("list_packs", (None, True), {}, TypeError,
         "Engine.list_packs() takes from 0 to 1 positional arguments but 2 were given"),
        ("list_packs", (), {"fetch_text": 1}, TypeError, "argument 'fetch_text': 'int' object is not an instance of 'bool'"),
        ("list_packs", (-1,), {"fetch_text": True}, OverflowError, "can't convert negative int to unsigned"),
        ("list_packs_metadata", ("7",), {}, TypeError,
         "argument 'owner': 'str' object cannot be interpreted as an integer"),
        ("pack_text", (), {}, TypeError, "Engine.pack_text() missing 1 required positional argument: 'pack_id'"),
        ("pack_text", (-1,), {}, OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_argument_errors(engine, method, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        getattr(engine, method)(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message


def test_listings_beside_writers_from_threads(engine):
    stop = threading.Event()
    failures = []

    def writer(owner):
        for seed in range(40):
            write_pack(engine, owner * 1000 + seed, owner, float(seed), f"{owner}-{seed}")

    def lister():
        while not stop.is_set():
            rows = engine.list_packs(fetch_text=True)
            metadata = engine.list_packs_metadata()
            importances = [row["importance"] for row in rows]
            if importances != sorted(importances, reverse=True):
                failures.append("order")
            if any(row["text"] != f"{row['owner']}-{int(row['importance'] - 5)}" for row in rows):
                failures.append("text")
            if not len(metadata["pack_ids"]) == len(metadata["owners"]) == len(metadata["importances"]):
                failures.append("lengths")

    writers = [threading.Thread(target=writer, args=(owner,)) for owner in (1, 2)]
    listers = [threading.Thread(target=lister) for _ in range(2)]
    for t in writers + listers:
        t.start()
    for t in writers:
        t.join(60)
    stop.set()
    for t in listers:
        t.join(60)
    assert not any(t.is_alive() for t in writers + listers)
    assert failures == []
    assert len(engine.list_packs(fetch_text=False)) == 80


def test_signatures():
    assert str(inspect.signature(_native.Engine.pack_text)) == "(self, /, pack_id)"
    assert str(inspect.signature(_native.Engine.list_packs)) == "(self, /, owner=None, *, fetch_text)"
    assert str(inspect.signature(_native.Engine.list_packs_metadata)) == "(self, /, owner=None)"
