"""Pack texts (set_pack_text, set_pack_texts, pack_text) and adapter entries
(store_synapsis, load_synapsis) with their half-precision conversion."""
import threading

import numpy as np
import pytest

import _native

DIM = 8


def write_pack(engine, owner=1, text=None, seed=0):
    key = np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)
    return engine.mem_write_pack(owner, key, [(0, np.ones(4, dtype=np.float32))], 10.0, text)


# --- texts -------------------------------------------------------------------


def test_set_pack_text_replaces_and_survives_a_reopen(path):
    engine = _native.Engine(path)
    pack = write_pack(engine, text="first")
    engine.set_pack_text(pack, "second")
    assert engine.pack_text(pack) == "second"
    engine.set_pack_text(pack_id=pack, text="päck ✓")
    del engine
    assert _native.Engine(path).pack_text(pack) == "päck ✓"


def test_set_pack_text_of_an_unknown_or_deleted_pack(engine):
    pack = write_pack(engine, text="kept")
    with pytest.raises(RuntimeError, match=r"^cell not found: 99$"):
        engine.set_pack_text(99, "x")
    assert engine.pack_text(99) is None
    engine.delete_pack(pack)
    with pytest.raises(RuntimeError, match=f"^cell not found: {pack}$"):
        engine.set_pack_text(pack, "x")
    assert engine.pack_text(pack) is None


def test_set_pack_texts_stores_all_or_nothing(engine):
    p, q = write_pack(engine, seed=1), write_pack(engine, seed=2)
    engine.set_pack_texts([])
    assert engine.set_pack_texts([(p, "a"), (q, "b")]) is None
    assert (engine.pack_text(p), engine.pack_text(q)) == ("a", "b")
    with pytest.raises(RuntimeError, match=r"^cell not found: 77$"):
        engine.set_pack_texts([(p, "c"), (77, "d")])
    assert engine.pack_text(p) == "a"
    # Any sequence of tuples; a later entry for the same pack wins.
    engine.set_pack_texts(((p, "x"), (p, "y")))
    assert engine.pack_text(p) == "y"


@pytest.mark.parametrize(
    "method,args,error,message",
    [
        ("set_pack_text", (1,), TypeError, "Engine.set_pack_text() missing 1 required positional argument: 'text'"),
        ("set_pack_text", (1, b"x"), TypeError, "argument 'text': 'bytes' object is not an instance of 'str'"),
        ("set_pack_text", (-1, "x"), OverflowError, "can't convert negative int to unsigned"),
        ("set_pack_text", ("1", "x"), TypeError, "argument 'pack_id': 'str' object cannot be interpreted as an integer"),
        ("set_pack_texts", ("ab",), TypeError, "argument 'entries': a str is not accepted as a sequence"),
        ("set_pack_texts", ([(1, "a", "b")],), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ("set_pack_texts", ([(1,)],), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ("set_pack_texts", ([[1, "a"]],), TypeError, "argument 'entries': 'list' object is not an instance of 'tuple'"),
        ("set_pack_texts", ([(1, 2)],), TypeError, "argument 'entries': 'int' object is not an instance of 'str'"),
        ("set_pack_texts", ([(-1, "a")],), OverflowError, "can't convert negative int to unsigned"),
        ("set_pack_texts", (5,), TypeError, "argument 'entries': 'int' object is not an instance of 'Sequence'"),
    ],
)
def test_text_argument_errors_store_nothing(engine, method, args, error, message):
    pack = write_pack(engine, text="before")
    with pytest.raises(error) as caught:
        getattr(engine, method)(*args)
    assert type(caught.value) is error and str(caught.value) == message
    assert engine.pack_text(pack) == "before"


def test_lone_surrogate_text_is_refused(engine):
    pack = write_pack(engine, text="before")
    with pytest.raises(UnicodeEncodeError):
        engine.set_pack_text(pack, "\ud800")
    assert engine.pack_text(pack) == "before"


def test_pack_text_races_set_pack_text(engine):
    packs = [write_pack(engine, seed=i, text="v0") for i in range(4)]
    texts = [f"v{i}" * (1 + i % 7) for i in range(200)]
    valid = set(texts) | {"v0"}
    stop = threading.Event()
    failures = []

    def writer():
        try:
            for text in texts:
                for pack in packs:
                    engine.set_pack_text(pack, text)
        finally:
            stop.set()

    def reader():
        while not stop.is_set():
            for pack in packs:
                text = engine.pack_text(pack)
                if text not in valid:
                    failures.append(text)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert [engine.pack_text(p) for p in packs] == [texts[-1]] * 4


# --- adapter entries ---------------------------------------------------------


def numpy_round_trip(values):
    """NumPy narrows with round-to-nearest-even too, and widens exactly."""
    with np.errstate(over="ignore"):
        return values.astype(np.float16).astype(np.float32)


EDGES = np.array(
    [0.0, -0.0, 1.0, -1.0, 65504.0, -65504.0, 65519.996, 65520.0, -65520.0, 65536.0, 1e6, np.inf, -np.inf,
     2.0**-14, 2.0**-24, 2.0**-25, 1.5 * 2.0**-25, 2.0**-26, 3 * 2.0**-25, 1e-45, 1e-8, 6e-8, 0.1, 1.0009765625,
     1.00048828125, 1.00146484375, 2049.0, 2051.0, 3.14159],
    dtype=np.float32,
)


def test_half_precision_round_trip_at_the_edges(engine):
    n = EDGES.size
    lora_b = -EDGES[::-1].copy()
    engine.store_synapsis(1, 5, EDGES, lora_b, 1.0, 1, n)
    [entry] = engine.load_synapsis(5)
    expected_a = numpy_round_trip(EDGES)
    expected_b = numpy_round_trip(lora_b)
    assert entry["lora_a"].dtype == np.float32 and entry["lora_a"].shape == (n,)
    assert entry["lora_a"].view(np.uint32).tolist() == expected_a.view(np.uint32).tolist()
    assert entry["lora_b"].view(np.uint32).tolist() == expected_b.view(np.uint32).tolist()
    got = dict(zip(EDGES.tolist(), entry["lora_a"].tolist()))
    assert got[65504.0] == 65504.0 and got[65520.0] == np.inf and got[float(np.float32(65519.996))] == 65504.0
    assert got[2.0**-25] == 0.0 and got[1.5 * 2.0**-25] == 2.0**-24 and got[1e6] == np.inf


def test_random_matrices_match_numpy_bit_for_bit(engine):
    rng = np.random.default_rng(11)
    values = np.concatenate([
        rng.standard_normal(997).astype(np.float32) * 100,
        (rng.random(997) * 2.0**-14).astype(np.float32),  # subnormal halves
        rng.integers(0, 2**32, 997, dtype=np.uint64).astype(np.uint32).view(np.float32),  # any bit pattern
    ])
    values = values[~np.isnan(values)][:2900]
    engine.store_synapsis(2, 6, values, values[::-1].copy(), 0.5, 10, 290)
    [entry] = engine.load_synapsis(6)
    assert entry["lora_a"].view(np.uint32).tolist() == numpy_round_trip(values).view(np.uint32).tolist()


def test_nan_stays_nan_and_scale_narrows(engine):
    nans = np.array([np.nan, -np.nan, np.float32(np.uint32(0x7F800001).view(np.float32))], dtype=np.float32)
    engine.store_synapsis(1, 9, nans, nans, float("nan"), 1, 3)
    engine.store_synapsis(2, 9, np.zeros(0, np.float32), np.zeros(0, np.float32), 1e6, 0, 7)
    engine.store_synapsis(3, 9, np.zeros(1, np.float32), np.zeros(1, np.float32), 65504.0, 1, 1)
    first, second, third = engine.load_synapsis(9)
    assert np.isnan(first["lora_a"]).all() and np.isnan(first["scale"])
    assert np.signbit(first["lora_a"]).tolist() == [False, True, False]
    # A signalling NaN comes back quiet with its top fraction bits kept.
    assert first["lora_a"].view(np.uint32)[2] & 0x00400000
    assert second["scale"] == float("inf") and second["lora_a"].size == 0 and second["rank"] == 0
    assert third["scale"] == 65504.0


def test_entries_come_back_per_owner_in_file_order_across_a_reopen(path):
    engine = _native.Engine(path)
    a = np.arange(6, dtype=np.float32)
    engine.store_synapsis(4, 1, a, a + 1, 0.25, 2, 3, last_used=77, quality=0.5)
    engine.store_synapsis(9, 2, a, a, 1.0, 3, 2)
    engine.store_synapsis(4, 1, a * 2, a, 2.0, 2, 3)
    del engine
    engine = _native.Engine(path)
    first, second = engine.load_synapsis(1)
    assert list(first) == ["id", "owner", "rank", "d_model", "scale", "last_used", "quality", "lora_a", "lora_b"]
    assert {k: first[k] for k in list(first)[:7]} == {
        "id": 4, "owner": 1, "rank": 2, "d_model": 3, "scale": 0.25, "last_used": 77, "quality": 0.5}
    assert first["lora_a"].tolist() == a.tolist() and first["lora_b"].tolist() == (a + 1).tolist()
    assert (second["id"], second["scale"], second["last_used"], second["quality"]) == (4, 2.0, 0, 0.0)
    assert second["lora_a"].tolist() == (a * 2).tolist()
    assert engine.load_synapsis(owner=3) == []
    # Each result owns its arrays.
    first["lora_a"][0] = 99.0
    assert engine.load_synapsis(1)[0]["lora_a"][0] == 0.0


V6 = np.zeros(6, dtype=np.float32)
V5 = np.zeros(5, dtype=np.float32)
STRIDED5 = np.zeros(10, dtype=np.float32)[::2]
EMPTY = np.zeros(0, dtype=np.float32)


@pytest.mark.parametrize(
    "args,kwargs,error,message",
    [
        ((1, 1, V6, V5, 1.0, 2, 3), {}, ValueError, "lora_b length 5 != rank(2) * d_model(3) = 6"),
        ((1, 1, V5, V5, 1.0, 2, 3), {}, ValueError, "lora_a length 5 != rank(2) * d_model(3) = 6"),
        ((1, 1, STRIDED5, V6, 1.0, 2, 3), {}, RuntimeError, "The given array is not contiguous or is misaligned."),
        ((1, 1, V6, STRIDED5, 1.0, 2, 3), {}, RuntimeError, "The given array is not contiguous or is misaligned."),
        ((1, 1, EMPTY, EMPTY, 1.0, 65536, 65536), {}, ValueError,
         "lora_a length 0 != rank(65536) * d_model(65536) = 4294967296"),
        ((1, 1, V6, V6, 1.0, 2**32, 3), {}, OverflowError, "out of range integral type conversion attempted"),
        ((1, 1, V6, V6, 1.0, 2, -3), {}, OverflowError, "out of range integral type conversion attempted"),
        ((-1, 1, V6, V6, 1.0, 2, 3), {}, OverflowError, "can't convert negative int to unsigned"),
        ((1, 1, V6.astype(np.float64), V6, 1.0, 2, 3), {}, TypeError,
         "argument 'lora_a': expected a one-dimensional float32 ndarray, got float64 with shape (6,)"),
        ((1, 1, [0.0] * 6, V6, 1.0, 2, 3), {}, TypeError,
         "argument 'lora_a': 'list' object is not an instance of 'ndarray'"),
        ((1, 1, V6, V6, "1", 2, 3), {}, TypeError, "argument 'scale': must be real number, not str"),
        ((1, 1, V6, V6, 1.0, 2, 3), {"last_used": -1}, OverflowError, "can't convert negative int to unsigned"),
        ((1, 1, V6, V6, 1.0, 2, 3), {"quality": "q"}, TypeError, "argument 'quality': must be real number, not str"),
        ((1, 1, V6, V6, 1.0, 2), {}, TypeError,
         "Engine.store_synapsis() missing 1 required positional argument: 'd_model'"),
    ],
)
def test_store_synapsis_refusals_store_nothing(engine, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        engine.store_synapsis(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message
    assert engine.load_synapsis(1) == []


def test_signatures():
    import inspect

    sig = lambda name: str(inspect.signature(getattr(_native.Engine, name)))  # noqa: E731
    assert sig("set_pack_text") == "(self, /, pack_id, text)"
    assert sig("set_pack_texts") == "(self, /, entries)"
    assert sig("store_synapsis") == (
        "(self, /, id, owner, lora_a, lora_b, scale, rank, d_model, last_used=None, quality=None)")
