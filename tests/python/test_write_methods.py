"""The Engine's write methods: packs, token packs, batches, view keys,
auto-linked writes, cells, and the engine opened with a write buffer."""
import inspect
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _native
from conftest import encoded_token_key

DIM = 16
CONTIGUITY = "The given array is not contiguous or is misaligned."
# Values of a large payload: from 2^18 up, the writes that copy payloads copy
# them side by side on the pool. mem_write_pack and mem_write_batch_packs copy
# none: they read every contiguous payload where the caller keeps it, whatever
# its size.
LARGE = (1 << 18) + 5


def key(seed, dim=DIM):
    return np.random.default_rng(seed).standard_normal(dim).astype(np.float32)


def payloads(seed=0, layers=(0, 1, 2), width=12):
    rng = np.random.default_rng(1000 + seed)
    return [(layer, rng.standard_normal(width).astype(np.float32)) for layer in layers]


def strided(n=DIM):
    return np.arange(2 * n, dtype=np.float32)[::2]


def assert_quantised_equal(stored, given):
    """Payloads are stored quantised to 4 bits: equal within one step."""
    step = (float(given.max()) - float(given.min())) / 15 if given.size else 0.0
    assert stored.shape == given.shape and np.abs(stored - given).max(initial=0.0) <= step + 1e-6


def cell_count(engine):
    return int(repr(engine).rsplit("cells=", 1)[1].rstrip(")"))


@pytest.fixture
def engine(tmp_path):
    return _native.Engine(str(tmp_path / "engine"))


# --- signatures -----------------------------------------------------------------


@pytest.mark.parametrize(
    "name,signature",
    [
        ("mem_write_pack", "(self, /, owner, retrieval_key, layer_payloads, salience, text=None, salience_mode=None)"),
        ("mem_write_pack_tokens",
         "(self, /, owner, token_matrix, layer_payloads, salience, text=None, salience_mode=None)"),
        ("mem_write_batch_packs", "(self, /, packs)"),
        ("mem_write_pack_with_auto_link",
         "(self, /, owner, retrieval_key, layer_payloads, salience, auto_link_threshold=None, text=None)"),
        ("add_view_keys", "(self, /, pack_id, view_keys)"),
        ("mem_write", "(self, /, owner, layer, key, value, salience, parent_cell_id)"),
        ("mem_write_batch", "(self, /, requests)"),
        ("open_with_write_buffer", "(path, max_batch_size, max_idle_ms=0)"),
    ],
)
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(_native.Engine, name))) == signature


def test_methods_follow_the_declared_order():
    declared = ["mem_write", "mem_write_batch", "open_with_write_buffer", "mem_write_batch_packs",
                "mem_write_pack_tokens", "mem_write_pack", "add_view_keys", "mem_write_pack_with_auto_link",
                "mem_read_pack", "mem_read_pack_batch", "mem_read_multi_layer", "load_pack_by_id",
                "mem_read_pack_with_trace_boost", "mem_read_pack_with_trace_boost_and_follow"]
    present = [name for name in _native.Engine.__dict__ if name in declared]
    assert present == declared
    assert isinstance(_native.Engine.__dict__["open_with_write_buffer"], staticmethod)


# --- mem_write_pack ---------------------------------------------------------------


def test_pack_write_stores_owner_layers_and_text_as_given(engine):
    layers = payloads(layers=(3, 0, 7))
    first = engine.mem_write_pack(5, key(1), layers, 50.0, "hello")
    second = engine.mem_write_pack(6, key(2), [], 50.0)
    assert (type(first), first, second) == (int, 1, 2)
    pack = engine.load_pack_by_id(first)
    assert (pack["owner"], pack["text"]) == (5, "hello")
    assert [layer["layer_idx"] for layer in pack["layers"]] == [0, 3, 7]
    stored = {layer["layer_idx"]: layer["data"] for layer in pack["layers"]}
    for layer, data in layers:
        assert_quantised_equal(stored[layer], data)
    assert engine.load_pack_by_id(second)["layers"] == [] and engine.load_pack_by_id(second)["text"] is None


@pytest.mark.parametrize("salience", [10.0, 70.0, 95.0])
def test_large_layers_among_small_ones_are_stored_each_as_given(engine, salience):
    # These writes read every layer where the caller keeps it and encode the
    # large ones side by side on the pool; each must still land under its
    # own index, whole.
    rng = np.random.default_rng(3)
    sizes = {4: 12, 1: LARGE, 9: 1 << 19, 2: 40, 6: (1 << 18)}
    layers = [(layer, rng.standard_normal(n).astype(np.float32)) for layer, n in sizes.items()]
    pack_id = engine.mem_write_pack(1, key(1), layers, salience)
    batch_id, = engine.mem_write_batch_packs([(2, key(2), layers, salience, None)])
    for written in (pack_id, batch_id):
        stored = {layer["layer_idx"]: layer["data"] for layer in engine.load_pack_by_id(written)["layers"]}
        assert sorted(stored) == sorted(sizes)
        for layer, data in layers:
            assert_quantised_equal(stored[layer], data)


def test_pack_write_copies_its_inputs(engine):
    retrieval_key, data = key(1), np.ones(8, dtype=np.float32)
    pack_id = engine.mem_write_pack(1, retrieval_key, [(0, data)], 50.0)
    data[:] = 7.0
    retrieval_key[:] = 0.0
    np.testing.assert_array_equal(engine.load_pack_by_id(pack_id)["layers"][0]["data"], np.ones(8))
    assert engine.mem_read_pack(key(1), 1)[0]["pack_id"] == pack_id


def test_read_only_and_fortran_ordered_arrays_are_accepted(engine):
    retrieval_key = key(1)
    retrieval_key.setflags(write=False)
    data = np.asfortranarray(np.arange(5, dtype=np.float32))
    pack_id = engine.mem_write_pack(1, retrieval_key, [(0, data), (1, np.zeros(0, dtype=np.float32)[::-1])], 1.0)
    assert len(engine.load_pack_by_id(pack_id)["layers"]) == 2


def tail_key(tail, head=1.0):
    """A dense key of 64 + len(tail) floats whose first 64 are `head`."""
    return np.concatenate([np.full(64, head, dtype=np.float32), np.asarray(tail, dtype=np.float32)])


# The salience decides the initial importance (salience + 5) and so the tier
# that load_pack_by_id reports after its touch (+3): Core from 85, Validated
# from 65, else Draft.
@pytest.mark.parametrize(
    "mode,tail,salience,tier",
    [
        (None, np.ones(100), 90.0, 2),
        ("none", np.ones(100), 90.0, 2),
        ("explicit", np.ones(100), 90.0, 2),
        ("l2", np.ones(100), 90.0, 0),  # sqrt(100) / 100 * 50 = 5
        ("l2", np.full(100, 14.0), 0.0, 1),  # sqrt(100 * 196) / 100 * 50 = 70
        ("max", [0.5, -3.0] + [0.0] * 10, 0.0, 2),  # 150, capped at 100
        ("max", np.zeros(12), 90.0, 0),
        ("max", [0.5, -1.4], 0.0, 1),  # the largest magnitude, whatever its sign: 70
        ("max", [], 90.0, 2),  # a key of exactly 64 floats keeps the given salience
        ("l2", [], 0.0, 0),
    ],
)
def test_salience_modes(tmp_path, mode, tail, salience, tier):
    engine = _native.Engine(str(tmp_path / "e"))
    pack_id = engine.mem_write_pack(1, tail_key(tail), [], salience, None, mode)
    assert engine.load_pack_by_id(pack_id)["tier"] == tier


def test_salience_mode_is_a_keyword_too(engine):
    pack_id = engine.mem_write_pack(owner=1, retrieval_key=tail_key([2.0]), layer_payloads=[], salience=0.0,
                                    salience_mode="max")
    assert engine.load_pack_by_id(pack_id)["tier"] == 2


def k_arrays():
    return {"good": key(1), "strided": strided(), "f64": key(1).astype(np.float64),
            "2d": key(1).reshape(4, 4), "empty": np.zeros(0, dtype=np.float32)}


# (args, exception, message); "{good}" etc. stand for the arrays above.
PACK_ERRORS = [
    ((-1, "{good}", [], 1.0), OverflowError, "can't convert negative int to unsigned"),
    ((1.5, "{good}", [], 1.0), TypeError, "argument 'owner': 'float' object cannot be interpreted as an integer"),
    ((1, "{f64}", [], 1.0), TypeError, "argument 'retrieval_key': expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
    ((1, "{2d}", [], 1.0), TypeError, "argument 'retrieval_key': expected a one-dimensional float32 ndarray, got float32 with shape (4, 4)"),
    ((1, [1.0] * DIM, [], 1.0), TypeError, "argument 'retrieval_key': 'list' object is not an instance of 'ndarray'"),
    ((1, "{strided}", [], 1.0), RuntimeError, CONTIGUITY),
    ((1, "{good}", "ab", 1.0), TypeError, "argument 'layer_payloads': a str is not accepted as a sequence"),
    ((1, "{good}", 5, 1.0), TypeError, "argument 'layer_payloads': 'int' object is not an instance of 'Sequence'"),
    ((1, "{good}", [[0, "{good}"]], 1.0), TypeError,
     "argument 'layer_payloads': 'list' object is not an instance of 'tuple'"),
    ((1, "{good}", [(0, "{good}", 1)], 1.0), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((1, "{good}", [(65536, "{good}")], 1.0), OverflowError, "out of range integral type conversion attempted"),
    ((1, "{good}", [(-1, "{good}")], 1.0), OverflowError, "out of range integral type conversion attempted"),
    ((1, "{good}", [(0, "{f64}")], 1.0), TypeError,
     "argument 'layer_payloads': expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
    ((1, "{good}", [(0, "{strided}")], 1.0), RuntimeError, CONTIGUITY),
    ((1, "{good}", [], "high"), TypeError, "argument 'salience': must be real number, not str"),
    ((1, "{good}", [], 1.0, b"text"), TypeError, "argument 'text': 'bytes' object is not an instance of 'str'"),
    ((1, "{good}", [], 1.0, None, "L2"), ValueError, 'unknown salience_mode "L2"; expected one of "l2", "max", "none"'),
    ((1, "{good}", [], 1.0, None, ""), ValueError, 'unknown salience_mode ""; expected one of "l2", "max", "none"'),
    ((1, "{good}", [], 1.0, None, 'a"\\\n'), ValueError,
     'unknown salience_mode "a\\"\\\\\\n"; expected one of "l2", "max", "none"'),
    # The retrieval key is checked before the mode, the payloads after it.
    ((1, "{strided}", [], 1.0, None, "L2"), RuntimeError, CONTIGUITY),
    ((1, "{good}", [(0, "{strided}")], 1.0, None, "L2"), ValueError,
     'unknown salience_mode "L2"; expected one of "l2", "max", "none"'),
    ((1, "{good}"), TypeError,
     "Engine.mem_write_pack() missing 2 required positional arguments: 'layer_payloads' and 'salience'"),
    ((1, "{good}", [], 1.0, None, None, 7), TypeError,
     "Engine.mem_write_pack() takes from 4 to 6 positional arguments but 7 were given"),
]


def fill(value, arrays):
    if isinstance(value, str) and value.startswith("{") and value.endswith("}") and value[1:-1] in arrays:
        return arrays[value[1:-1]]
    if isinstance(value, (list, tuple)):
        return type(value)(fill(item, arrays) for item in value)
    return value


@pytest.mark.parametrize("args,error,message", PACK_ERRORS)
def test_pack_write_argument_errors_write_nothing(engine, args, error, message):
    with pytest.raises(error) as caught:
        engine.mem_write_pack(*fill(args, k_arrays()))
    assert type(caught.value) is error and str(caught.value) == message
    assert cell_count(engine) == 0
    assert engine.mem_write_pack(1, key(1), [], 1.0) == 1  # nothing consumed, nothing held


def test_unexpected_keyword_and_engine_errors(engine):
    with pytest.raises(TypeError, match=r"^Engine.mem_write_pack\(\) got an unexpected keyword argument 'extra'$"):
        engine.mem_write_pack(1, key(1), [], 1.0, extra=1)
    engine.mem_write_pack(1, key(1), [], 1.0)
    with pytest.raises(RuntimeError, match="^dimension mismatch"):
        engine.mem_write_pack(1, key(1, dim=DIM + 1), [], 1.0)


def test_an_empty_key_passes_the_contiguity_check_and_reaches_the_engine(engine):
    with pytest.raises(RuntimeError) as caught:
        engine.mem_write_pack(1, np.zeros(0, dtype=np.float32)[::-1], [], 1.0)
    assert str(caught.value) != CONTIGUITY


# --- mem_write_pack_tokens -------------------------------------------------------


def token_score(tmp_path, name, matrix):
    engine = _native.Engine(str(tmp_path / name))
    engine.mem_write_pack_tokens(1, matrix, [], 50.0)
    rows = np.random.default_rng(9).standard_normal((3, 8)).astype(np.float32)
    query = np.concatenate([np.zeros(64, dtype=np.float32), rows.ravel()])
    query[0], query[33] = -1e9, 8
    return engine.mem_read_pack(query, 1)[0]["score"]


def test_token_matrix_of_any_layout_is_stored_in_row_major_order_of_its_shape(tmp_path):
    base = np.random.default_rng(3).standard_normal((5, 8)).astype(np.float32)
    expected = token_score(tmp_path, "c", np.ascontiguousarray(base))
    assert token_score(tmp_path, "f", np.asfortranarray(base)) == expected
    assert token_score(tmp_path, "t", np.ascontiguousarray(base.T).T) == expected
    assert token_score(tmp_path, "s", np.repeat(base, 2, axis=0)[::2]) == expected
    assert token_score(tmp_path, "r", base[::-1, ::-1].copy()[::-1, ::-1]) == expected


def test_token_pack_salience_and_matrix_checks(engine):
    unknown = 'unknown salience_mode "LOUD"; expected one of "l2", "max", "none"'
    with pytest.raises(RuntimeError) as caught:
        engine.mem_write_pack_tokens(1, np.zeros((0, 8), dtype=np.float32), [], 1.0, None, "LOUD")
    assert str(caught.value) == "empty or malformed token matrix: n_tokens=0, dim=8, buffer_len=0"
    with pytest.raises(ValueError) as caught:
        engine.mem_write_pack_tokens(1, np.ones((2, 4), dtype=np.float32), [], 1.0, None, "LOUD")
    assert str(caught.value) == unknown
    # "none" is not examined further; "max" takes the largest token value.
    quiet = engine.mem_write_pack_tokens(1, np.ones((2, 4), dtype=np.float32), [], 0.0, None, "none")
    loud = engine.mem_write_pack_tokens(1, np.full((2, 4), 2.0, dtype=np.float32), [], 0.0, salience_mode="max")
    assert engine.load_pack_by_id(quiet)["tier"] == 0 and engine.load_pack_by_id(loud)["tier"] == 2
    with pytest.raises(TypeError, match=r"^argument 'token_matrix': expected a two-dimensional float32 ndarray, got float32 with shape \(4,\)$"):
        engine.mem_write_pack_tokens(1, np.ones(4, dtype=np.float32), [], 1.0)


# --- mem_write_batch_packs -----------------------------------------------------------


def test_batch_of_packs_returns_increasing_ids_in_input_order(engine):
    assert engine.mem_write_batch_packs([]) == [] and cell_count(engine) == 0
    batch = [(owner, key(owner), payloads(owner), 50.0, f"text {owner}" if owner % 2 else None) for owner in range(4)]
    ids = engine.mem_write_batch_packs(tuple(batch))
    assert ids == [1, 2, 3, 4] and all(type(i) is int for i in ids)
    for pack_id, (owner, _, layers, _, text) in zip(ids, batch):
        pack = engine.load_pack_by_id(pack_id)
        assert (pack["owner"], pack["text"], len(pack["layers"])) == (owner, text, len(layers))


@pytest.mark.parametrize(
    "packs,error,message",
    [
        ("abc", TypeError, "argument 'packs': a str is not accepted as a sequence"),
        ([[1, "{good}", [], 1.0, None]], TypeError, "argument 'packs': 'list' object is not an instance of 'tuple'"),
        ([(1, "{good}", [], 1.0)], ValueError, "expected tuple of length 5, but got tuple of length 4"),
        ([(1, "{good}", [], 1.0, None, 0)], ValueError, "expected tuple of length 5, but got tuple of length 6"),
        ([(1, "{f64}", [], 1.0, None)], TypeError, "argument 'packs': expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
        ([(1, "{good}", [], 1.0, 5)], TypeError, "argument 'packs': 'int' object is not an instance of 'str'"),
        ([(1, "{good}", [], 1.0, None), (1, "{strided}", [], 1.0, None)], RuntimeError, CONTIGUITY),
        ([(1, "{good}", [(0, "{strided}")], 1.0, None)], RuntimeError, CONTIGUITY),
        # Every tuple is converted before any contiguity check.
        ([(1, "{strided}", [], 1.0, None), (1, "{good}", [], 1.0)], ValueError,
         "expected tuple of length 5, but got tuple of length 4"),
    ],
)
def test_batch_of_packs_argument_errors_write_nothing(engine, packs, error, message):
    with pytest.raises(error) as caught:
        engine.mem_write_batch_packs(fill(packs, k_arrays()))
    assert type(caught.value) is error and str(caught.value) == message
    assert cell_count(engine) == 0


# --- mem_write_pack_with_auto_link ---------------------------------------------------------


def test_auto_link_result_and_threshold(engine):
    strong = np.full(DIM, 10.0, dtype=np.float32)  # scores 400 against itself (dot / sqrt(dim))
    first = engine.mem_write_pack_with_auto_link(1, strong, [], 50.0)
    assert first == {"pack_id": 1, "linked_pack_ids": []}
    assert list(first) == ["pack_id", "linked_pack_ids"]
    assert engine.mem_write_pack_with_auto_link(1, strong, [], 50.0) == {"pack_id": 2, "linked_pack_ids": [1]}
    # Another owner is never linked; a high threshold links nothing.
    assert engine.mem_write_pack_with_auto_link(2, strong, [], 50.0, None, "x")["linked_pack_ids"] == []
    assert engine.mem_write_pack_with_auto_link(1, strong, [], 50.0, 1e9)["linked_pack_ids"] == []
    # The fifth positional parameter is the threshold, the sixth the text.
    linked = engine.mem_write_pack_with_auto_link(1, strong, [], 50.0, 0.0, "linked")
    assert len(linked["linked_pack_ids"]) == 1
    assert engine.load_pack_by_id(linked["pack_id"])["text"] == "linked"


def test_auto_link_argument_errors(engine):
    with pytest.raises(TypeError, match="^argument 'auto_link_threshold': must be real number, not str$"):
        engine.mem_write_pack_with_auto_link(1, key(1), [], 1.0, "high")
    with pytest.raises(RuntimeError, match=f"^{CONTIGUITY}$"):
        engine.mem_write_pack_with_auto_link(1, strided(), [], 1.0)
    with pytest.raises(RuntimeError, match=f"^{CONTIGUITY}$"):
        engine.mem_write_pack_with_auto_link(1, key(1), [(0, strided())], 1.0)
    assert cell_count(engine) == 0


# --- add_view_keys ---------------------------------------------------------------------


def test_view_keys_make_a_pack_findable_by_another_key(engine):
    pack_id = engine.mem_write_pack(1, key(1), payloads(), 50.0)
    other = engine.mem_write_pack(1, key(2), payloads(), 50.0)
    assert engine.add_view_keys(pack_id, []) == 0
    assert engine.add_view_keys(pack_id, [key(3), key(4)[::-1].copy()]) == 2
    assert engine.mem_read_pack(key(3), 1)[0]["pack_id"] == pack_id
    assert other != pack_id


@pytest.mark.parametrize(
    "pack_id,view_keys,error,message",
    [
        (99, [], RuntimeError, "pack not found: 99"),
        (1, [key(3), strided()], TypeError, CONTIGUITY),
        (1, "ab", TypeError, "argument 'view_keys': a str is not accepted as a sequence"),
        (1, [key(3).astype(np.float64)], TypeError,
         "argument 'view_keys': expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
        (-1, [], OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_view_key_errors_add_nothing(engine, pack_id, view_keys, error, message):
    engine.mem_write_pack(1, key(1), [], 50.0)
    before = cell_count(engine)
    with pytest.raises(error) as caught:
        engine.add_view_keys(pack_id, view_keys)
    assert type(caught.value) is error and str(caught.value) == message
    assert cell_count(engine) == before


# --- mem_write and mem_write_batch ---------------------------------------------------------


def test_cell_writes_return_cell_ids(engine):
    first = engine.mem_write(1, 3, key(1), np.ones(4, dtype=np.float32), 10.0, None)
    second = engine.mem_write(owner=1, layer=3, key=key(2), value=np.ones(4, dtype=np.float32), salience=10.0,
                              parent_cell_id=first)
    assert (first, second) == (0, 1)
    seven = (1, 2, key(3), key(3), 1.0, None, "ignored")
    assert engine.mem_write_batch([seven, (2, 0, key(4), key(4), 1.0, 0)]) == [2, 3]
    assert engine.mem_write_batch(()) == []
    assert cell_count(engine) == 4


@pytest.mark.parametrize(
    "args,error,message",
    [
        ((1, 3, "{good}", "{good}", 1.0), TypeError,
         "Engine.mem_write() missing 1 required positional argument: 'parent_cell_id'"),
        ((1, 65536, "{good}", "{good}", 1.0, None), OverflowError, "out of range integral type conversion attempted"),
        ((1, 3, "{good}", "{strided}", 1.0, None), RuntimeError, CONTIGUITY),
        ((1, 3, "{good}", "{good}", 1.0, -1), OverflowError, "can't convert negative int to unsigned"),
        ((1, 3, "{good}", "{good}", 1.0, 1.5), TypeError,
         "argument 'parent_cell_id': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_cell_write_errors(engine, args, error, message):
    with pytest.raises(error) as caught:
        engine.mem_write(*fill(args, k_arrays()))
    assert type(caught.value) is error and str(caught.value) == message
    assert cell_count(engine) == 0


@pytest.mark.parametrize(
    "requests,error,message",
    [
        ("abc", TypeError, "argument 'requests': a str is not accepted as a sequence"),
        (5, TypeError, "argument 'requests': 'int' object is not an instance of 'Sequence'"),
        # The items' own errors do not name the argument.
        ([[1, 0, "{good}", "{good}", 1.0, None]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([(1, 0, "{good}", "{good}", 1.0)], IndexError, "tuple index out of range"),
        ([(1, 0, "{f64}", "{good}", 1.0, None)], TypeError, "expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
        ([(1, 0, "{good}", "{good}", 1.0, None), (1, 0, "{good}", "{strided}", 1.0, None)], RuntimeError, CONTIGUITY),
        ([(1, 70000, "{good}", "{good}", 1.0, None)], OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_cell_batch_errors_write_nothing(engine, requests, error, message):
    with pytest.raises(error) as caught:
        engine.mem_write_batch(fill(requests, k_arrays()))
    assert type(caught.value) is error and str(caught.value) == message
    assert cell_count(engine) == 0


# --- open_with_write_buffer ---------------------------------------------------------------


def test_buffered_packs_become_readable_when_the_buffer_fills(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "b"), 3)
    assert type(engine) is _native.Engine
    ids = [engine.mem_write_pack(1, key(i), payloads(i), 50.0, f"t{i}") for i in range(2)]
    assert ids == [1, 2]
    assert engine.mem_read_pack(key(0), 5) == [] and cell_count(engine) == 0
    with pytest.raises(RuntimeError, match="^cell not found: 1$"):
        engine.load_pack_by_id(1)
    assert engine.mem_write_pack(1, key(2), payloads(2), 50.0) == 3  # fills the buffer
    assert sorted(p["pack_id"] for p in engine.mem_read_pack(key(0), 5)) == [1, 2, 3]
    assert engine.load_pack_by_id(2)["text"] == "t1"


def test_a_batch_of_packs_drains_the_buffer_first(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "b"), 100, 5)
    queued = engine.mem_write_pack(1, key(1), [], 50.0)
    assert engine.mem_write_batch_packs([(1, key(2), [], 50.0, None)]) == [queued + 1]
    assert {p["pack_id"] for p in engine.mem_read_pack(key(1), 5)} == {queued, queued + 1}


@pytest.mark.parametrize(
    "args,error,message",
    [
        (("{dir}", 8, None), TypeError, "argument 'max_idle_ms': 'NoneType' object cannot be interpreted as an integer"),
        ((b"x", 8), TypeError,
         "argument 'path': a bytes path is not accepted: pass a str or an os.PathLike whose os.fspath() is a str"),
        (("{dir}", -1), OverflowError, "can't convert negative int to unsigned"),
        (("{dir}",), TypeError,
         "Engine.open_with_write_buffer() missing 1 required positional argument: 'max_batch_size'"),
    ],
)
def test_open_with_write_buffer_argument_errors(tmp_path, args, error, message):
    directory = tmp_path / "never"
    with pytest.raises(error) as caught:
        _native.Engine.open_with_write_buffer(*(str(directory) if a == "{dir}" else a for a in args))
    assert type(caught.value) is error and str(caught.value) == message
    assert not directory.exists()


def test_open_with_write_buffer_open_failure_is_a_runtime_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match="^storage I/O error: "):
        _native.Engine.open_with_write_buffer(str(blocker / "e"), 4)


def test_a_huge_batch_size_reserves_nothing_up_front(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "b"), 2**64 - 1)
    assert engine.mem_write_pack(1, key(1), [], 50.0) == 1


# Fifty engines of one process, each having written a batch (which encodes on
# the pool), then how many threads the process holds beyond those it started
# with, once the count has settled: every engine shares one pool.
MANY_ENGINES = """
import os, sys, time
import numpy as np
import _native

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
engines = []
for i in range(50):
    engine = _native.Engine(os.path.join(sys.argv[1], str(i)))
    payload = np.ones(256, np.float32)
    engine.mem_write_batch_packs([(1, np.ones(8, np.float32), [(0, payload), (1, payload)], 10.0, None)] * 4)
    engines.append(engine)
end = time.monotonic() + 30
while threads() - before > os.cpu_count() and time.monotonic() < end:
    time.sleep(0.01)
print(threads() - before)
"""


def test_many_engines_of_a_process_share_one_pool_of_threads(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(_native.__file__).parent))
    child = subprocess.run([sys.executable, "-c", MANY_ENGINES, str(tmp_path)], capture_output=True, text=True,
                           env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    assert 0 < int(child.stdout) <= os.cpu_count()


# --- what a write refuses to store ----------------------------------------------------------

NON_FINITE = [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")]


def with_bad(array, index, bad):
    array = array.copy()
    array.flat[index] = bad
    return array


# Each path writes with `bad` placed; the message names the argument (and layer).
WRITE_PATHS = {
    "pack key": (lambda e, bad: e.mem_write_pack(1, with_bad(key(1), 3, bad), payloads(), 1.0),
                 "retrieval_key holds a non-finite value ({} at index 3)"),
    "pack payload": (lambda e, bad: e.mem_write_pack(1, key(1), [(0, key(2)), (7, with_bad(key(3), 5, bad))], 1.0),
                     "layer_payloads for layer 7 holds a non-finite value ({} at index 5)"),
    "encoded key row": (lambda e, bad: e.mem_write_pack(
        1, with_bad(encoded_token_key(np.ones((2, DIM), np.float32)), 64 + DIM + 1, bad), [], 1.0),
                        "retrieval_key holds a non-finite value ({} at index 81)"),
    "token matrix": (lambda e, bad: e.mem_write_pack_tokens(1, with_bad(np.ones((3, DIM), np.float32), DIM + 2, bad),
                                                            [], 1.0),
                     "token_matrix holds a non-finite value ({} at row 1, column 2)"),
    "token pack payload": (lambda e, bad: e.mem_write_pack_tokens(1, np.ones((3, DIM), np.float32),
                                                                  [(2, with_bad(key(3), 0, bad))], 1.0),
                           "layer_payloads for layer 2 holds a non-finite value ({} at index 0)"),
    "second pack of a batch": (lambda e, bad: e.mem_write_batch_packs(
        [(1, key(1), payloads(), 1.0, None), (1, key(2), [(4, with_bad(key(3), 9, bad))], 1.0, None)]),
                               "layer_payloads for layer 4 holds a non-finite value ({} at index 9)"),
    # These writes read their payloads where the caller keeps them and check
    # their values in the pass that encodes them, the large ones first and
    # side by side: the fault named is still the first in the pack's order.
    "large pack payload": (lambda e, bad: e.mem_write_pack(
        1, key(1), [(0, key(2, LARGE)), (3, with_bad(key(3, LARGE), LARGE - 7, bad)), (5, with_bad(key(4), 1, bad))],
        70.0), "layer_payloads for layer 3 holds a non-finite value ({} at index %d)" % (LARGE - 7)),
    "large payload of a batch": (lambda e, bad: e.mem_write_batch_packs(
        [(1, key(1), [(0, key(2, LARGE))], 1.0, None), (1, key(2), [(6, with_bad(key(3, LARGE), 99_999, bad))],
                                                          1.0, None)]),
                                 "layer_payloads for layer 6 holds a non-finite value ({} at index 99999)"),
    "auto-linked pack": (lambda e, bad: e.mem_write_pack_with_auto_link(1, with_bad(key(1), 2, bad), [], 1.0),
                         "retrieval_key holds a non-finite value ({} at index 2)"),
    "view key": (lambda e, bad: e.add_view_keys(1, [key(1), with_bad(key(2), 15, bad)]),
                 "view_keys holds a non-finite value ({} at index 15)"),
    "cell key": (lambda e, bad: e.mem_write(1, 6, with_bad(key(1), 1, bad), key(2), 1.0, None),
                 "key for layer 6 holds a non-finite value ({} at index 1)"),
    "cell value": (lambda e, bad: e.mem_write(1, 6, key(1), with_bad(key(2), 4, bad), 1.0, None),
                   "value for layer 6 holds a non-finite value ({} at index 4)"),
    "second cell of a batch": (lambda e, bad: e.mem_write_batch(
        [(1, 0, key(1), key(2), 1.0, None), (1, 3, key(3), with_bad(key(4), 2, bad), 1.0, None)]),
                               "value for layer 3 holds a non-finite value ({} at index 2)"),
}


@pytest.mark.parametrize("buffered", [False, True], ids=["direct", "buffered"])
@pytest.mark.parametrize("bad,spelled", NON_FINITE, ids=[s for _, s in NON_FINITE])
@pytest.mark.parametrize("path", list(WRITE_PATHS))
def test_non_finite_values_are_refused_before_anything_is_stored(tmp_path, path, bad, spelled, buffered):
    directory = str(tmp_path / "engine")
    engine = _native.Engine.open_with_write_buffer(directory, 0) if buffered else _native.Engine(directory)
    engine.mem_write_pack(1, key(0), payloads(), 1.0)
    engine.flush_buffer()
    write, message = WRITE_PATHS[path]
    expected = "invalid argument: " + message.format(spelled) + "; NaN and infinity cannot be stored"
    with pytest.raises(ValueError) as raised:
        write(engine, bad)
    assert str(raised.value) == expected
    engine.flush_buffer()
    assert engine.pack_count() == 1 and cell_count(engine) == 4
    assert engine.mem_write_pack(1, key(5), [], 1.0) == 2, "a refused write takes no id"


def overflowing_rows(sign):
    """Two finite token rows whose float32 mean is infinite in column 3."""
    rows = np.ones((2, DIM), np.float32)
    rows[:, 3] = sign * 3e38
    return rows


# A per-token key is scored by the mean of its rows too: finite rows whose mean
# overflows are refused as a non-finite value is, on every path that stores one.
MEAN_OVERFLOW_PATHS = {
    "pack key": (lambda e, rows: e.mem_write_pack(1, encoded_token_key(rows), payloads(), 1.0), "retrieval_key"),
    "token matrix": (lambda e, rows: e.mem_write_pack_tokens(1, rows, payloads(), 1.0), "token_matrix"),
    "batch pack": (lambda e, rows: e.mem_write_batch_packs(
        [(1, key(1), payloads(), 1.0, None), (1, encoded_token_key(rows), payloads(), 1.0, None)]), "retrieval_key"),
    "view key": (lambda e, rows: e.add_view_keys(1, [key(1), encoded_token_key(rows)]), "view_keys"),
    "cell key": (lambda e, rows: e.mem_write(1, 6, encoded_token_key(rows), key(2), 1.0, None), "key for layer 6"),
}


@pytest.mark.parametrize("sign,spelled", [(1, "inf"), (-1, "-inf")])
@pytest.mark.parametrize("path", list(MEAN_OVERFLOW_PATHS))
def test_a_per_token_key_whose_row_mean_overflows_is_refused(tmp_path, path, sign, spelled):
    engine = _native.Engine(str(tmp_path / "engine"))
    engine.mem_write_pack(1, key(0), payloads(), 1.0)
    write, argument = MEAN_OVERFLOW_PATHS[path]
    expected = (f"invalid argument: {argument} holds a non-finite value ({spelled} at column 3 of the token rows' "
                "mean); NaN and infinity cannot be stored")
    with pytest.raises(ValueError) as raised:
        write(engine, overflowing_rows(sign))
    assert str(raised.value) == expected
    assert engine.pack_count() == 1 and cell_count(engine) == 4
    assert engine.mem_write_pack(1, key(5), [], 1.0) == 2, "a refused write takes no id"
    # Rows just inside the range still make a key.
    rows = overflowing_rows(sign)
    rows[:, 3] = sign * 1.5e38
    write(engine, rows)


def test_large_payloads_read_in_place_are_stored_as_copied_ones_are(engine):
    layers = [(0, key(7, LARGE)), (1, key(8, 40)), (2, key(9, LARGE + 30))]
    in_place = engine.mem_write_pack(1, key(1), layers, 70.0)
    (batched,) = engine.mem_write_batch_packs([(1, key(1), layers, 70.0, None)])
    copied = engine.mem_write_pack_with_auto_link(1, key(1), layers, 70.0)["pack_id"]
    stored = [engine.load_pack_by_id(pack)["layers"] for pack in (in_place, batched, copied)]
    for pack in stored:
        assert [layer["layer_idx"] for layer in pack] == [0, 1, 2]
        for layer, (_, given) in zip(pack, layers):
            np.testing.assert_array_equal(layer["data"], stored[2][layer["layer_idx"]]["data"])
            assert layer["data"].shape == given.shape
    assert np.max(np.abs(stored[0][0]["data"] - layers[0][1])) < 1.0


def test_a_nan_sentinel_still_marks_an_encoded_key(engine):
    encoded = encoded_token_key(np.ones((2, DIM), np.float32))
    encoded[0] = np.nan
    engine.mem_write_pack(1, encoded, [], 1.0)
    assert engine.pack_count() == 1


def test_cell_keys_of_another_width_are_refused_as_pack_keys_are(engine):
    engine.mem_write_pack(1, key(0), [], 1.0)
    with pytest.raises(RuntimeError) as pack:
        engine.mem_write_pack(1, key(1, dim=8), [], 1.0)
    assert str(pack.value) == "dimension mismatch: expected 16, got 8 for retrieval key"
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(pack.value))}$"):
        engine.mem_write(1, 0, key(1, dim=8), key(2), 1.0, None)
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(pack.value))}$"):
        engine.mem_write_batch([(1, 0, key(1), key(2), 1.0, None), (1, 0, key(3, dim=8), key(4), 1.0, None)])
    assert cell_count(engine) == 1


PARENT_CASES = {"unknown": 1000, "the new cell itself": 2, "a later cell": 3, "the largest id": 2**64 - 1}


@pytest.mark.parametrize("case", list(PARENT_CASES))
def test_a_parent_must_be_a_cell_written_before(engine, case):
    parent = PARENT_CASES[case]
    assert engine.mem_write(1, 0, key(0), key(1), 1.0, None) == 0
    assert engine.mem_write(1, 0, key(2), key(3), 1.0, 0) == 1
    message = f"invalid argument: parent_cell_id {parent} is not a cell written before the new cell 2"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine.mem_write(1, 0, key(4), key(5), 1.0, parent)
    with pytest.raises(ValueError):
        engine.mem_write_batch([(1, 0, key(4), key(5), 1.0, 1), (1, 0, key(6), key(7), 1.0, parent + 1 if parent < 4 else parent)])
    assert cell_count(engine) == 2
    assert engine.trace_ancestors(2) == []
    # An earlier cell of the same batch is written before.
    assert engine.mem_write_batch([(1, 0, key(4), key(5), 1.0, 1), (1, 0, key(6), key(7), 1.0, 2)]) == [2, 3]
    assert sorted(engine.trace_ancestors(3)) == [0, 1, 2]
