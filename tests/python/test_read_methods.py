"""The Engine's pack reads: the top-k read and its confirmed mode, the batch,
the multi-layer fusion, the trace-boosted reads and the load by id."""
import gc
import inspect
import re
import threading
import time

import numpy as np
import pytest
from conftest import encoded_token_key, wait_until

import _native

DIM = 16
CONTIGUITY = "The given array is not contiguous or is misaligned."
TIMEOUT = re.compile(r"^confirmed read timeout: durability did not reach target within \d+ ms$")
PACK_KEYS = ["pack_id", "owner", "score", "tier", "layers", "text"]
DEADLINE = 30.0


def key(seed, dim=DIM):
    return np.random.default_rng(seed).standard_normal(dim).astype(np.float32)


def strided(n=DIM):
    return np.arange(2 * n, dtype=np.float32)[::2]


@pytest.fixture
def engine(tmp_path):
    """Six packs: owner 1 holds packs 1, 3, 5, owner 2 holds 2, 4, 6; odd packs have a text."""
    engine = _native.Engine(str(tmp_path / "engine"))
    for i in range(6):
        layers = [(layer, np.full(8, float(i * 10 + layer), dtype=np.float32)) for layer in (2, 0, 1)]
        engine.mem_write_pack(1 + i % 2, key(i), layers, 50.0, f"pack {i + 1}" if i % 2 == 0 else None)
    return engine


def check_pack(pack, keys=PACK_KEYS):
    assert list(pack) == keys
    assert type(pack["pack_id"]) is int and type(pack["owner"]) is int and type(pack["tier"]) is int
    assert type(pack["score"]) is float
    assert pack["text"] is None or type(pack["text"]) is str
    assert type(pack["layers"]) is list
    for layer in pack["layers"]:
        assert list(layer) == ["layer_idx", "data"] and type(layer["layer_idx"]) is int
        data = layer["data"]
        assert type(data) is np.ndarray and data.dtype == np.float32 and data.ndim == 1
        assert data.flags.c_contiguous and data.flags.writeable and data.flags.owndata


# --- signatures ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "name,signature",
    [
        ("mem_read_pack", "(self, /, query_key, k, owner=None, *, mode='unconfirmed', timeout_ms=None)"),
        ("mem_read_pack_batch", "(self, /, queries, k, owner)"),
        ("mem_read_multi_layer", "(self, /, query_keys, k, owner=None, rrf_k=60)"),
        ("mem_read_pack_with_trace_boost", "(self, /, query_key, k, owner, boost_factor)"),
        ("mem_read_pack_with_trace_boost_and_follow", "(self, /, query_key, k, owner, boost_factor)"),
        ("load_pack_by_id", "(self, /, pack_id)"),
    ],
)
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(_native.Engine, name))) == signature


# --- mem_read_pack ---------------------------------------------------------------------


def test_read_returns_pack_dicts_best_first(engine):
    packs = engine.mem_read_pack(key(2), 4)
    assert len(packs) == 4 and packs[0]["pack_id"] == 3
    for pack in packs:
        check_pack(pack)
    assert [p["score"] for p in packs] == sorted((p["score"] for p in packs), reverse=True)
    best = packs[0]
    assert (best["owner"], best["text"]) == (1, "pack 3")
    assert [layer["layer_idx"] for layer in best["layers"]] == [0, 1, 2]
    np.testing.assert_array_equal(best["layers"][2]["data"], np.full(8, 22.0, dtype=np.float32))
    assert engine.mem_read_pack(key(1), 1)[0]["text"] is None


def test_owner_filter_and_k(engine):
    assert {p["owner"] for p in engine.mem_read_pack(key(0), 6, 2)} == {2}
    assert len(engine.mem_read_pack(key(0), 6, owner=1)) == 3
    assert engine.mem_read_pack(key(0), 0) == []
    assert engine.mem_read_pack(key(0), 5, 99) == []
    assert len(engine.mem_read_pack(key(0), 2**64 - 1)) == 6


def test_returned_arrays_are_copies(engine):
    first = engine.mem_read_pack(key(0), 1)[0]["layers"][0]["data"]
    again = engine.mem_read_pack(key(0), 1)[0]["layers"][0]["data"]
    assert not np.shares_memory(first, again)
    first[:] = -1.0
    np.testing.assert_array_equal(engine.mem_read_pack(key(0), 1)[0]["layers"][0]["data"], again)
    np.testing.assert_array_equal(engine.load_pack_by_id(1)["layers"][0]["data"], again)


def test_reads_raise_the_importance_of_what_they_return(engine):
    # Salience 50 gives importance 55 (Draft); each read adds 3: Validated at 65.
    tiers = [engine.mem_read_pack(key(0), 1)[0]["tier"] for _ in range(4)]
    assert tiers == [0, 0, 0, 1]


def test_read_only_query_and_empty_query(engine):
    query = key(0)
    query.setflags(write=False)
    assert engine.mem_read_pack(query, 1)[0]["pack_id"] == 1
    with pytest.raises(RuntimeError) as caught:  # the engine refuses it; not a contiguity error
        engine.mem_read_pack(np.zeros(0, dtype=np.float32)[::-1], 1)
    assert str(caught.value) != CONTIGUITY


CONFIRMED_NEEDS_TIMEOUT = (
    "mode='confirmed' requires timeout_ms (a confirmed read without a deadline can hang indefinitely)")


@pytest.mark.parametrize(
    "query,args,kwargs,error,message",
    [
        ("good", (5,), {"mode": "confirmed"}, ValueError, CONFIRMED_NEEDS_TIMEOUT),
        ("good", (5,), {"mode": "confirmed", "timeout_ms": None}, ValueError, CONFIRMED_NEEDS_TIMEOUT),
        ("good", (5,), {"mode": "Confirmed", "timeout_ms": 1}, ValueError,
         "unknown mode \"Confirmed\": expected 'unconfirmed' or 'confirmed'"),
        ("good", (5,), {"mode": 'a"b\\'}, ValueError,
         "unknown mode \"a\\\"b\\\\\": expected 'unconfirmed' or 'confirmed'"),
        ("good", (5,), {"mode": None}, TypeError, "argument 'mode': 'NoneType' object is not an instance of 'str'"),
        ("good", (5,), {"timeout_ms": -1}, OverflowError, "can't convert negative int to unsigned"),
        ("good", (5,), {"timeout_ms": "x"}, TypeError,
         "argument 'timeout_ms': 'str' object cannot be interpreted as an integer"),
        # The mode is checked before the query's contiguity.
        ("strided", (5,), {"mode": "later"}, ValueError,
         "unknown mode \"later\": expected 'unconfirmed' or 'confirmed'"),
        ("strided", (5,), {}, RuntimeError, CONTIGUITY),
        ("reversed", (5,), {}, RuntimeError, CONTIGUITY),
        ("f64", (5,), {}, TypeError, "argument 'query_key': expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
        ("good", (-1,), {}, OverflowError, "can't convert negative int to unsigned"),
        ("good", (5, -2), {}, OverflowError, "can't convert negative int to unsigned"),
        ("good", (5, "x"), {}, TypeError, "argument 'owner': 'str' object cannot be interpreted as an integer"),
        ("good", (5, None, "confirmed"), {}, TypeError,
         "Engine.mem_read_pack() takes from 2 to 3 positional arguments but 4 were given"),
        ("good", (), {}, TypeError, "Engine.mem_read_pack() missing 1 required positional argument: 'k'"),
    ],
)
def test_read_argument_errors(engine, query, args, kwargs, error, message):
    queries = {"good": key(0), "strided": strided(), "reversed": key(0)[::-1], "f64": key(0).astype(np.float64)}
    with pytest.raises(error) as caught:
        engine.mem_read_pack(queries[query], *args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message


def test_a_timeout_in_unconfirmed_mode_is_ignored(engine):
    assert len(engine.mem_read_pack(key(0), 5, timeout_ms=5)) == 5
    assert len(engine.mem_read_pack(key(0), 5, mode="unconfirmed", timeout_ms=2**64 - 1)) == 5


def test_confirmed_read_of_durable_writes_returns_at_once(engine):
    packs = engine.mem_read_pack(key(0), 2, mode="confirmed", timeout_ms=0)  # no time to wait at all
    assert [p["pack_id"] for p in packs][:1] == [1]
    # A huge timeout saturates; it never wraps into an instant timeout.
    assert len(engine.mem_read_pack(key(0), 2, mode="confirmed", timeout_ms=2**64 - 1)) == 2


@pytest.fixture
def buffered(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "buffered"), 1000)
    engine.mem_write_batch_packs([(1, key(0), [], 50.0, None)])  # one pack readable, nothing queued
    engine.mem_write_pack(1, key(1), [], 50.0)  # queued: issued, not durable
    return engine


def test_confirmed_read_times_out_while_a_write_is_queued(buffered):
    with pytest.raises(RuntimeError) as caught:
        buffered.mem_read_pack(key(0), 5, mode="confirmed", timeout_ms=0)
    assert TIMEOUT.match(str(caught.value))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=TIMEOUT):
        buffered.mem_read_pack(key(0), 5, mode="confirmed", timeout_ms=150)
    assert time.monotonic() - started >= 0.14
    assert buffered.mem_read_pack(key(0), 5)[0]["pack_id"] == 1  # the unconfirmed read answers


def drains(engine):
    """The ways another thread can make the queued write durable."""
    yield "a batch write", lambda: engine.mem_write_batch_packs([(2, key(7), [], 50.0, None)])
    yield "flush_buffer", engine.flush_buffer


@pytest.mark.parametrize("drain_index", [0, 1])
def test_confirmed_read_succeeds_once_another_thread_drains_the_buffer(tmp_path, drain_index):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "b"), 1000)
    engine.mem_write_batch_packs([(1, key(0), [], 50.0, None)])
    engine.mem_write_pack(1, key(1), [], 50.0)
    _, drain = list(drains(engine))[drain_index]
    untouched = engine.pack_importance(1)
    outcome = {}

    def reader():
        try:
            outcome["packs"] = engine.mem_read_pack(key(0), 5, mode="confirmed", timeout_ms=20_000)
        except BaseException as error:  # noqa: BLE001
            outcome["error"] = error

    thread = threading.Thread(target=reader)
    thread.start()
    # Its read has touched the pack: the reader took its target (the queued
    # write) before the drain below, and waits for it holding neither the
    # engine lock nor the interpreter: this thread keeps running, and this
    # exclusive write gets through.
    assert wait_until(lambda: engine.pack_importance(1) > untouched)
    assert thread.is_alive()
    drain()
    thread.join(DEADLINE)
    assert not thread.is_alive() and "error" not in outcome
    assert outcome["packs"][0]["pack_id"] == 1


# --- mem_read_pack_batch --------------------------------------------------------------


def test_batch_answers_each_query_in_order(engine):
    queries = (key(0), key(3), strided())
    batch = engine.mem_read_pack_batch(queries, [1, 2, 3], [None, 2, None])
    assert [len(answer) for answer in batch] == [1, 2, 3]
    assert batch[0][0]["pack_id"] == 1 and batch[1][0]["pack_id"] == 4
    assert {p["owner"] for p in batch[1]} == {2}
    for answer in batch:
        for pack in answer:
            check_pack(pack)
    same_k_and_owner = engine.mem_read_pack_batch([key(0), key(1)], 2, 1)
    assert [[p["pack_id"] for p in answer] for answer in same_k_and_owner] == [
        [p["pack_id"] for p in engine.mem_read_pack(query, 2, 1)] for query in (key(0), key(1))]
    assert engine.mem_read_pack_batch([], "x", "y") == []


def test_batch_strided_query_reads_its_elements_in_index_order(engine):
    base = np.empty(2 * DIM, dtype=np.float32)
    base[::2] = key(4)
    [[from_strided]] = engine.mem_read_pack_batch([base[::2]], 1, None)
    assert from_strided["pack_id"] == 5


@pytest.mark.parametrize(
    "queries,k,owner,error,message",
    [
        (2, 1, None, ValueError, "k list length 2 does not match queries length 3"),
        (3, [1, 2], None, ValueError, "k list length 2 does not match queries length 3"),
        (3, -1, None, ValueError, "k must be an int or a list[int]"),
        (3, 2**64, None, ValueError, "k must be an int or a list[int]"),
        (3, "abc", None, ValueError, "k must be an int or a list[int]"),
        (3, 1.5, None, ValueError, "k must be an int or a list[int]"),
        (3, None, None, ValueError, "k must be an int or a list[int]"),
        (3, [1, "a", 2], None, ValueError, "k must be an int or a list[int]"),
        (3, [1, -1, 2], None, ValueError, "k must be an int or a list[int]"),
        # k is settled before owner is looked at.
        (3, "abc", "xyz", ValueError, "k must be an int or a list[int]"),
        (3, 1, "xyz", ValueError, "owner must be int | None | list[int | None]"),
        (3, 1, -1, ValueError, "owner must be int | None | list[int | None]"),
        (3, 1, 1.5, ValueError, "owner must be int | None | list[int | None]"),
        (3, 1, [None, "a", 1], ValueError, "owner must be int | None | list[int | None]"),
        (3, 1, [None, 7], ValueError, "owner list length 2 does not match queries length 3"),
        ("abc", 1, None, TypeError, "argument 'queries': a str is not accepted as a sequence"),
        (5, 1, None, TypeError, "argument 'queries': 'int' object is not an instance of 'Sequence'"),
        ([np.zeros((2, 2), dtype=np.float32)], 1, None, TypeError,
         "argument 'queries': expected a one-dimensional float32 ndarray, got float32 with shape (2, 2)"),
    ],
)
def test_batch_argument_errors(engine, queries, k, owner, error, message):
    if queries == 2:
        queries, k = [key(0), key(1)], [1, 2, 3]
        message = "k list length 3 does not match queries length 2"
    elif isinstance(queries, int) and queries == 3:
        queries = [key(0), key(1), key(2)]
    with pytest.raises(error) as caught:
        engine.mem_read_pack_batch(queries, k, owner)
    assert type(caught.value) is error and str(caught.value) == message


def test_batch_owner_sequence_filters_per_query(engine):
    unfiltered, filtered = engine.mem_read_pack_batch((key(0), key(0)), (6, 6), (None, 2))
    assert len(unfiltered) == 6 and {p["owner"] for p in filtered} == {2}


# --- mem_read_multi_layer -------------------------------------------------------------


def test_multi_layer_fuses_ranks(engine):
    fused = engine.mem_read_multi_layer([key(0), key(0)], 3)
    for pack in fused:
        check_pack(pack, PACK_KEYS[:3] + ["rrf_score"] + PACK_KEYS[3:])
    assert fused[0]["pack_id"] == 1 and fused[0]["rrf_score"] == pytest.approx(2 / 61)
    one = engine.mem_read_multi_layer([key(3), strided()], 2, 2, rrf_k=0)
    assert {p["owner"] for p in one} == {2} and max(p["rrf_score"] for p in one) <= 2.0
    assert engine.mem_read_multi_layer([], 5) == []
    assert engine.mem_read_multi_layer([key(0)], 0) == []


@pytest.mark.parametrize(
    "args,error,message",
    [
        (([], -1), OverflowError, "can't convert negative int to unsigned"),
        (([], 1, None, -1), OverflowError, "out of range integral type conversion attempted"),
        (([], 1, None, 2**32), OverflowError, "out of range integral type conversion attempted"),
        (([], 1, None, 1.5), TypeError, "argument 'rrf_k': 'float' object cannot be interpreted as an integer"),
        (([], "x"), TypeError, "argument 'k': 'str' object cannot be interpreted as an integer"),
        (("ab", 1), TypeError, "argument 'query_keys': a str is not accepted as a sequence"),
    ],
)
def test_multi_layer_argument_errors_come_before_the_empty_check(engine, args, error, message):
    with pytest.raises(error) as caught:
        engine.mem_read_multi_layer(*args)
    assert type(caught.value) is error and str(caught.value) == message


# --- trace-boosted reads --------------------------------------------------------------


@pytest.fixture
def linked(tmp_path):
    """Packs 1 and 2 of owner 1 are linked; pack 3 (owner 1) is not."""
    engine = _native.Engine(str(tmp_path / "linked"))
    assert engine.mem_write_pack_with_auto_link(1, key(0), [], 50.0)["linked_pack_ids"] == []
    assert engine.mem_write_pack_with_auto_link(1, key(1), [], 50.0, -1e30)["linked_pack_ids"] == [1]
    engine.mem_write_pack(1, key(2), [(0, np.ones(3, dtype=np.float32))], 50.0, "unlinked")
    return engine


def test_trace_boost_raises_linked_packs(linked):
    plain = {p["pack_id"]: p["score"] for p in linked.mem_read_pack_with_trace_boost(key(0), 3, None, 0.0)}
    boosted = {p["pack_id"]: p["score"] for p in linked.mem_read_pack_with_trace_boost(key(0), 3, 1, 2.0)}
    for pack in linked.mem_read_pack_with_trace_boost(key(0), 3, None, 2.0):
        check_pack(pack)
    assert boosted[3] == pytest.approx(plain[3], rel=0.2)
    assert abs(boosted[1]) > abs(plain[1]) * 2


def test_follow_appends_the_linked_packs_it_did_not_return(linked):
    packs = linked.mem_read_pack_with_trace_boost_and_follow(key(0), 1, None, 0.0)
    assert [p["pack_id"] for p in packs] == [1, 2]
    assert packs[1]["score"] == 0.0
    for pack in packs:
        check_pack(pack)


@pytest.mark.parametrize("method", ["mem_read_pack_with_trace_boost", "mem_read_pack_with_trace_boost_and_follow"])
@pytest.mark.parametrize(
    "args,error,message",
    [
        (("{good}", 3), TypeError, "{name}() missing 2 required positional arguments: 'owner' and 'boost_factor'"),
        (("{strided}", 3, None, 1.0), RuntimeError, CONTIGUITY),
        (("{good}", 3, None, "x"), TypeError, "argument 'boost_factor': must be real number, not str"),
        (("{good}", 3, -1, 1.0), OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_trace_boost_argument_errors(linked, method, args, error, message):
    arrays = {"{good}": key(0), "{strided}": strided()}
    with pytest.raises(error) as caught:
        getattr(linked, method)(*(arrays.get(a, a) if isinstance(a, str) else a for a in args))
    assert type(caught.value) is error and str(caught.value) == message.replace("{name}", f"Engine.{method}")


# --- load_pack_by_id -----------------------------------------------------------------------


def test_load_pack_by_id(engine):
    pack = engine.load_pack_by_id(3)
    check_pack(pack)
    assert (pack["pack_id"], pack["owner"], pack["score"], pack["text"]) == (3, 1, 0.0, "pack 3")
    with pytest.raises(RuntimeError) as caught:
        engine.load_pack_by_id(42)
    assert str(caught.value) == "cell not found: 42"
    with pytest.raises(OverflowError):
        engine.load_pack_by_id(-1)
    with pytest.raises(TypeError, match=r"^argument 'pack_id': 'float' object cannot be interpreted as an integer$"):
        engine.load_pack_by_id(1.0)


def reference_q4(values):
    """What a stored payload reads back as, written out in NumPy: groups of 32
    values, each with the scale absmax / 7 (1 for an all-zero group), levels
    rounded half away from zero and kept in [-8, 7], value = level x scale,
    all in float32."""
    padded = np.zeros(-(-values.size // 32) * 32, dtype=np.float32)
    padded[: values.size] = values
    groups = padded.reshape(-1, 32)
    absmax = np.abs(groups).max(axis=1)
    scale = np.where(absmax != 0, absmax / np.float32(7), np.float32(1)).astype(np.float32)
    quotient = (groups / scale[:, None]).astype(np.float64)  # a float32 quotient, widened exactly
    level = np.clip(np.sign(quotient) * np.floor(np.abs(quotient) + 0.5), -8, 7).astype(np.int32).astype(np.float32)
    return (level * scale[:, None]).reshape(-1)[: values.size]


@pytest.mark.parametrize("salience,tier", [(50.0, 0), (60.0, 1), (80.0, 2)])  # Draft is stored without zstd
@pytest.mark.parametrize("length", [4096 + 17, (5 << 19) + 17])  # the second expands in pieces, side by side
def test_payloads_read_back_as_the_reference_dequantisation(tmp_path, salience, tier, length):
    rng = np.random.default_rng(int(salience))
    big = (rng.standard_normal(length) * rng.choice([0.01, 1.0, 300.0], length)).astype(np.float32)
    big[64:96] = 0.0  # an all-zero group
    payloads = [(0, big), (1, np.float32([0.5, -2.5, 3.5])), (2, rng.standard_normal(31).astype(np.float32))]
    engine = _native.Engine(str(tmp_path / "engine"))
    pack_id = engine.mem_write_pack(1, key(0), payloads, salience)
    for pack in (engine.load_pack_by_id(pack_id), engine.mem_read_pack(key(0), 1)[0]):
        assert pack["tier"] >= tier
        assert [layer["layer_idx"] for layer in pack["layers"]] == [0, 1, 2]
        for layer, (_, written) in zip(pack["layers"], payloads):
            np.testing.assert_array_equal(layer["data"].view(np.uint32), reference_q4(written).view(np.uint32))


# --- reads racing writes ----------------------------------------------------------------------


def test_reads_race_writes_from_many_threads(tmp_path):
    engine = _native.Engine(str(tmp_path / "race"))
    engine.mem_write_pack(0, key(0), [(0, np.zeros(4, dtype=np.float32))], 50.0, "seed")
    stop = threading.Event()
    errors, written = [], [[] for _ in range(3)]

    def writer(index):
        try:
            for n in range(40):
                owner = 10 + index
                if n % 4 == 3:
                    written[index] += engine.mem_write_batch_packs(
                        [(owner, key(1000 * index + n), [(0, np.full(4, n, dtype=np.float32))], 50.0, None)])
                else:
                    written[index].append(engine.mem_write_pack(
                        owner, key(1000 * index + n), [(0, np.full(4, n, dtype=np.float32))], 50.0, f"{owner}:{n}"))
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    def reader(index):
        try:
            while not stop.is_set():
                query = key(index)
                for pack in engine.mem_read_pack(query, 5):
                    assert len(pack["layers"]) == 1
                engine.mem_read_pack_batch([query, query], 3, [None, 10])
                engine.mem_read_multi_layer([query, key(index + 1)], 3)
                engine.mem_read_pack_with_trace_boost_and_follow(query, 3, None, 0.5)
                engine.mem_read_pack(query, 3, mode="confirmed", timeout_ms=10_000)
                engine.load_pack_by_id(1)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    def collector():
        while not stop.is_set():
            gc.collect()
            time.sleep(0.001)

    writers = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
    others = [threading.Thread(target=reader, args=(i,)) for i in range(4)] + [threading.Thread(target=collector)]
    for thread in writers + others:
        thread.start()
    for thread in writers:
        thread.join(DEADLINE)
    stop.set()
    for thread in others:
        thread.join(DEADLINE)
    assert not any(thread.is_alive() for thread in writers + others), "a thread hung"
    assert errors == []
    ids = sorted(i for ids in written for i in ids)
    assert ids == list(range(2, 2 + 3 * 40))
    for index, ids_of_writer in enumerate(written):
        owners = {engine.load_pack_by_id(pack_id)["owner"] for pack_id in ids_of_writer}
        assert owners == {10 + index}
    assert len(engine.mem_read_pack(key(0), 200)) == 1 + 3 * 40


# --- per-token queries of another token dimension --------------------------------------------


# Every read kind, given the query's token rows and k.
READ_KINDS = {
    "mem_read_pack": lambda e, rows, k: e.mem_read_pack(encoded_token_key(rows), k),
    "mem_read_pack confirmed": lambda e, rows, k: e.mem_read_pack(encoded_token_key(rows), k, mode="confirmed",
                                                                  timeout_ms=1000),
    "mem_read_pack_batch": lambda e, rows, k: e.mem_read_pack_batch([encoded_token_key(rows)], k, None),
    "mem_read_multi_layer": lambda e, rows, k: e.mem_read_multi_layer([encoded_token_key(rows)], k),
    "trace boost": lambda e, rows, k: e.mem_read_pack_with_trace_boost(encoded_token_key(rows), k, None, 0.5),
    "trace boost and follow": lambda e, rows, k: e.mem_read_pack_with_trace_boost_and_follow(
        encoded_token_key(rows), k, None, 0.5),
    "mem_read": lambda e, rows, k: e.mem_read(encoded_token_key(rows), k, None),
    "mem_read_tokens": lambda e, rows, k: e.mem_read_tokens(rows, k, None),
}


@pytest.mark.parametrize("k", [0, 1, 2, 3, 2**64 - 1])
@pytest.mark.parametrize("query_dim", [8, 32])
@pytest.mark.parametrize("kind", list(READ_KINDS))
def test_per_token_queries_of_another_dimension_are_refused_by_every_read(tmp_path, kind, query_dim, k):
    engine = _native.Engine(str(tmp_path / "engine"))
    for i in range(3):
        engine.mem_write_pack_tokens(1, np.full((2, DIM), 1.0 + i, dtype=np.float32), [(0, key(i))], 10.0)
    message = (f"invalid argument: per-token query has token dimension {query_dim}, "
               f"but the stored token rows have dimension {DIM}")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        READ_KINDS[kind](engine, np.ones((2, query_dim), dtype=np.float32), k)
    # The store's own dimension reads.
    READ_KINDS[kind](engine, np.ones((2, DIM), dtype=np.float32), min(k, 3))
