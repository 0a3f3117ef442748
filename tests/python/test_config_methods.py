"""Configuration and fingerprint methods: refinement mode, token reweighting,
embedding table and projection matrix with compute_retrieval_key, the
fingerprint cache and the metrics text. All of it lives in memory only."""
import inspect

import numpy as np
import pytest

import _native
from conftest import encoded_token_key

DIM = 8
UNKNOWN_MODE = "unknown refinement mode '{}' (expected 'none', 'centered', 'prf', or 'whitened')"


def table(rows=3, cols=4):
    return np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)


@pytest.mark.parametrize("name, signature", [
    ("set_refinement_mode", "(mode, alpha=None, beta=None, k_prime=None)"),
    ("refinement_mode", "()"),
    ("set_token_reweighting", "(enabled)"),
    ("token_reweighting", "()"),
    ("load_embedding_table", "(weights)"),
    ("embedding_table_load_count", "()"),
    ("set_projection_matrix", "(matrix)"),
    ("compute_retrieval_key", "(token_ids, strategy='last_token')"),
    ("set_fingerprint_capacity", "(capacity)"),
    ("fingerprint_get", "(fingerprint)"),
    ("fingerprint_put", "(fingerprint, pack_id)"),
    ("fingerprint_release", "(fingerprint)"),
    ("fingerprint_len", "()"),
    ("metrics_prometheus_text", "()"),
])
def test_signatures(engine, name, signature):
    assert str(inspect.signature(getattr(engine, name))) == signature


def test_methods_sit_in_the_declared_order():
    names = [n for n in _native.Engine.__dict__ if not n.startswith("__")]
    mine = ["set_refinement_mode", "refinement_mode", "set_token_reweighting", "token_reweighting",
            "load_embedding_table", "embedding_table_load_count", "set_projection_matrix", "compute_retrieval_key",
            "set_fingerprint_capacity", "fingerprint_get", "fingerprint_put", "fingerprint_release",
            "fingerprint_len", "metrics_prometheus_text"]
    assert [n for n in names if n in mine] == mine
    # Each group lands between its declared neighbours.
    position = {n: i for i, n in enumerate(names)}
    if "mem_read_tokens" in position:
        assert position["mem_read_tokens"] < position["set_refinement_mode"]
    if "list_packs_metadata" in position:
        assert position["list_packs_metadata"] < position["load_embedding_table"]
    if "list_packs" in position:
        assert position["fingerprint_len"] < position["list_packs"]


# ---- refinement --------------------------------------------------------------


@pytest.mark.parametrize("mode, name", [
    ("none", "none"), ("centered", "centered"), ("mean_centered", "centered"), ("whitened", "whitened"),
    ("zca", "whitened"), ("prf", "prf"), ("latent_prf", "prf"),
])
def test_refinement_modes_and_their_aliases(engine, mode, name):
    assert engine.refinement_mode() == "none"
    assert engine.set_refinement_mode(mode) is None
    assert engine.refinement_mode() == name


def test_prf_parameters_convert_as_floats_and_integers(engine):
    engine.set_refinement_mode("prf", 2, 0.5, 7)  # the int 2 is taken as 2.0
    engine.set_refinement_mode(mode="latent_prf", alpha=None, beta=np.float32(0.25), k_prime=None)
    assert engine.refinement_mode() == "prf"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"mode": 1}, TypeError, "argument 'mode': 'int' object is not an instance of 'str'"),
    ({"mode": b"prf"}, TypeError, "argument 'mode': 'bytes' object is not an instance of 'str'"),
    ({"mode": "prf", "alpha": "x"}, TypeError, "argument 'alpha': must be real number, not str"),
    ({"mode": "prf", "beta": [1.0]}, TypeError, "argument 'beta': must be real number, not list"),
    ({"mode": "prf", "k_prime": 1.5}, TypeError,
     "argument 'k_prime': 'float' object cannot be interpreted as an integer"),
    ({"mode": "prf", "k_prime": -1}, OverflowError, "can't convert negative int to unsigned"),
])
def test_set_refinement_mode_argument_errors(engine, kwargs, error, message):
    engine.set_refinement_mode("zca")
    with pytest.raises(error) as raised:
        engine.set_refinement_mode(**kwargs)
    assert str(raised.value) == message
    assert engine.refinement_mode() == "whitened"


@pytest.mark.parametrize("mode", ["Centered", "", "PRF", " none", "it's \"quoted\"", "caf\u00e9"])
def test_unknown_refinement_mode_is_a_runtime_error_that_changes_nothing(engine, mode):
    engine.set_refinement_mode("centered")
    with pytest.raises(RuntimeError) as raised:
        engine.set_refinement_mode(mode, 1.0, 1.0, 1)
    assert str(raised.value) == UNKNOWN_MODE.format(mode)
    assert engine.refinement_mode() == "centered"


def test_per_token_cell_reads_run_under_every_refinement_mode(engine):
    # Refinement applies to cell reads of per-token queries only.
    rng = np.random.default_rng(3)

    tokens = [rng.standard_normal((4, DIM)).astype(np.float32) for _ in range(6)]
    for rows in tokens:
        engine.mem_write(1, 0, encoded_token_key(rows), np.ones(2, np.float32), 50.0, None)
    plain = [r.cell_id for r in engine.mem_read_tokens(tokens[0], 3, None)]
    for mode in ("centered", "whitened", "prf"):
        engine.set_refinement_mode(mode)
        refined = engine.mem_read_tokens(tokens[0], 3, None)
        assert 0 < len(refined) <= 3
        assert {r.cell_id for r in refined} <= set(range(6))
    engine.set_refinement_mode("none")
    assert [r.cell_id for r in engine.mem_read_tokens(tokens[0], 3, None)] == plain


# ---- token reweighting ----------------------------------------------------------


def test_token_reweighting_is_stored_and_reported_only(engine):
    rng = np.random.default_rng(0)
    for _ in range(4):
        engine.mem_write_pack(1, rng.standard_normal(DIM).astype(np.float32),
                              [(0, np.ones(4, np.float32))], 10.0, None)
    query = rng.standard_normal(DIM).astype(np.float32)
    before = [(r["pack_id"], r["score"]) for r in engine.mem_read_pack(query, 3, None)]
    assert engine.token_reweighting() is False
    assert engine.set_token_reweighting(True) is None
    assert engine.token_reweighting() is True
    after = [r["pack_id"] for r in engine.mem_read_pack(query, 3, None)]
    assert after == [pack for pack, _ in before]
    engine.set_token_reweighting(enabled=np.bool_(False))
    assert engine.token_reweighting() is False


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_token_reweighting_takes_only_a_bool(engine, value):
    with pytest.raises(TypeError) as raised:
        engine.set_token_reweighting(value)
    assert str(raised.value) == f"argument 'enabled': '{type(value).__name__}' object is not an instance of 'bool'"


# ---- embedding table, projection and keys from token ids ---------------------------


def test_compute_retrieval_key_strategies(engine):
    weights = table()  # rows [0..3], [4..7], [8..11]
    assert engine.embedding_table_load_count() == 0
    assert engine.load_embedding_table(weights) is None
    assert engine.embedding_table_load_count() == 1
    weights[:] = -1  # the engine holds its own copy

    key = engine.compute_retrieval_key([2])
    assert key.dtype == np.float32 and key.ndim == 1
    np.testing.assert_array_equal(key, [8, 9, 10, 11])
    # The last usable id counts; out-of-range and negative ids are skipped.
    np.testing.assert_array_equal(engine.compute_retrieval_key((1, 2, -5, 99), "last_token"), [8, 9, 10, 11])
    np.testing.assert_array_equal(engine.compute_retrieval_key(range(3), strategy="mean_pool"), [4, 5, 6, 7])
    np.testing.assert_array_equal(engine.compute_retrieval_key([1, 1, 2], "mean_pool"),
                                  np.array([16, 19, 22, 25], np.float32) * np.float32(1 / 3))
    for strategy in ("last_token", "mean_pool"):
        assert engine.compute_retrieval_key([-1], strategy) is None
        assert engine.compute_retrieval_key([], strategy) is None

    with pytest.raises(ValueError) as raised:
        engine.compute_retrieval_key([1], "projected")
    assert str(raised.value) == "invalid argument: projected strategy requires set_projection_matrix() first"
    assert engine.set_projection_matrix(np.array([[1, 0, 0, 0], [0, 1, 1, 0]], np.float32)) is None
    np.testing.assert_array_equal(engine.compute_retrieval_key([7, 1, 50], "projected"), [4, 11])
    assert engine.compute_retrieval_key([50], "projected") is None
    assert engine.embedding_table_load_count() == 1  # the projection does not count

    engine.set_projection_matrix(np.ones((2, 3), np.float32))
    with pytest.raises(ValueError) as raised:
        engine.compute_retrieval_key([1], "projected")
    assert str(raised.value) == "invalid argument: projection hidden_size must match embedding table hidden_size"


def test_unknown_strategy_gives_none_without_a_table_and_value_error_with_one(engine):
    assert engine.compute_retrieval_key([1], "max") is None
    assert engine.compute_retrieval_key([1], "projected") is None
    engine.load_embedding_table(table())
    for strategy, shown in [("max", '"max"'), ("Last_Token", '"Last_Token"'), ('a"b\\c', '"a\\"b\\\\c"')]:
        with pytest.raises(ValueError) as raised:
            engine.compute_retrieval_key([1], strategy)
        assert str(raised.value) == (f"invalid argument: unknown retrieval-key strategy: {shown} "
                                     "(expected last_token | mean_pool | projected)")


def test_matrices_are_copied_in_logical_row_order_whatever_their_strides(engine):
    base = np.arange(12, dtype=np.float32).reshape(4, 3)
    engine.load_embedding_table(base.T)  # (3, 4), Fortran-ordered view
    np.testing.assert_array_equal(engine.compute_retrieval_key([1]), base.T[1])
    engine.load_embedding_table(np.arange(40, dtype=np.float32).reshape(5, 8)[::2, ::2])  # (3, 4) strided
    np.testing.assert_array_equal(engine.compute_retrieval_key([2]), [32, 34, 36, 38])
    assert engine.embedding_table_load_count() == 2
    engine.set_projection_matrix(np.eye(4, dtype=np.float32)[::-1])  # reversed rows
    np.testing.assert_array_equal(engine.compute_retrieval_key([2], "projected"), [38, 36, 34, 32])


def test_an_empty_table_loads_and_yields_no_key(engine):
    engine.load_embedding_table(np.zeros((0, 4), np.float32))
    assert engine.embedding_table_load_count() == 1
    assert engine.compute_retrieval_key([0]) is None


@pytest.mark.parametrize("method, parameter", [
    ("load_embedding_table", "weights"), ("set_projection_matrix", "matrix")])
@pytest.mark.parametrize("value", [np.zeros((2, 2), np.float64), np.zeros(4, np.float32),
                                   np.zeros((1, 2, 2), np.float32), [[1.0, 2.0]]])
def test_matrix_arguments_must_be_two_dimensional_float32_arrays(engine, method, parameter, value):
    with pytest.raises(TypeError) as raised:
        getattr(engine, method)(value)
    if isinstance(value, np.ndarray):
        expected = (f"argument '{parameter}': expected a two-dimensional float32 ndarray, "
                    f"got {value.dtype} with shape {value.shape}")
    else:
        expected = f"argument '{parameter}': '{type(value).__name__}' object is not an instance of 'ndarray'"
    assert str(raised.value) == expected
    assert engine.embedding_table_load_count() == 0


@pytest.mark.parametrize("token_ids, strategy, error, message", [
    ("123", "last_token", TypeError, None),
    ([1.5], "last_token", TypeError, "argument 'token_ids': 'float' object cannot be interpreted as an integer"),
    ([1, "2"], "last_token", TypeError, "argument 'token_ids': 'str' object cannot be interpreted as an integer"),
    (5, "last_token", TypeError, "argument 'token_ids': 'int' object is not an instance of 'Sequence'"),
    ({1, 2}, "last_token", TypeError, "argument 'token_ids': 'set' object is not an instance of 'Sequence'"),
    ([2 ** 63], "last_token", OverflowError, None),
    ([-(2 ** 63) - 1], "last_token", OverflowError, None),
    ([1], None, TypeError, "argument 'strategy': 'NoneType' object is not an instance of 'str'"),
    ([1], b"last_token", TypeError, "argument 'strategy': 'bytes' object is not an instance of 'str'"),
])
def test_compute_retrieval_key_argument_errors(engine, token_ids, strategy, error, message):
    engine.load_embedding_table(table())
    with pytest.raises(error) as raised:
        engine.compute_retrieval_key(token_ids, strategy)
    if message:
        assert str(raised.value) == message
    if token_ids == "123":
        assert str(raised.value).startswith("argument 'token_ids': ") and "str" in str(raised.value)


def test_extreme_token_ids_are_accepted_and_skipped(engine):
    engine.load_embedding_table(table())
    assert engine.compute_retrieval_key([2 ** 63 - 1, -(2 ** 63)]) is None
    np.testing.assert_array_equal(engine.compute_retrieval_key([True]), [4, 5, 6, 7])  # bool is an int


# ---- fingerprint cache -------------------------------------------------------------


def test_without_a_cache_nothing_is_remembered(engine):
    assert engine.fingerprint_put(7, 42) is None
    assert engine.fingerprint_get(7) is None
    assert engine.fingerprint_len() == 0
    assert engine.fingerprint_release(7) is None


def test_capacity_one_keeps_the_latest(engine):
    engine.set_fingerprint_capacity(1)
    engine.fingerprint_put(1, 10)
    engine.fingerprint_put(2, 20)
    assert (engine.fingerprint_get(1), engine.fingerprint_get(2), engine.fingerprint_len()) == (None, 20, 1)


def test_least_recently_used_order_resizing_and_release(engine):
    engine.set_fingerprint_capacity(2)
    engine.fingerprint_put(fingerprint=1, pack_id=10)
    engine.fingerprint_put(2, 20)
    assert engine.fingerprint_get(1) == 10  # 1 is now the most recently used
    engine.fingerprint_put(3, 30)  # evicts 2
    assert (engine.fingerprint_get(2), engine.fingerprint_get(3), engine.fingerprint_len()) == (None, 30, 2)
    engine.fingerprint_put(3, 31)  # replaces
    assert engine.fingerprint_get(3) == 31 and engine.fingerprint_len() == 2
    engine.set_fingerprint_capacity(2)  # the same capacity keeps everything
    assert engine.fingerprint_len() == 2
    engine.set_fingerprint_capacity(1)  # keeps the most recently used
    assert (engine.fingerprint_get(1), engine.fingerprint_get(3)) == (None, 31)
    engine.fingerprint_release(3)
    engine.fingerprint_release(3)
    assert engine.fingerprint_len() == 0
    engine.fingerprint_put(4, 40)
    engine.set_fingerprint_capacity(0)  # removes the cache with its entries
    assert (engine.fingerprint_len(), engine.fingerprint_get(4)) == (0, None)
    engine.fingerprint_put(4, 40)
    assert engine.fingerprint_len() == 0


def test_full_range_values_and_a_huge_capacity(engine):
    top = 2 ** 64 - 1
    engine.set_fingerprint_capacity(top)  # nothing is allocated in proportion to it
    engine.fingerprint_put(top, top)
    engine.fingerprint_put(0, 0)
    assert (engine.fingerprint_get(top), engine.fingerprint_get(0), engine.fingerprint_len()) == (top, 0, 2)


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.set_fingerprint_capacity(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda e: e.set_fingerprint_capacity(2 ** 64), OverflowError, "int too big to convert"),
    (lambda e: e.set_fingerprint_capacity(1.0), TypeError,
     "argument 'capacity': 'float' object cannot be interpreted as an integer"),
    (lambda e: e.fingerprint_get("1"), TypeError,
     "argument 'fingerprint': 'str' object cannot be interpreted as an integer"),
    (lambda e: e.fingerprint_put(1, None), TypeError,
     "argument 'pack_id': 'NoneType' object cannot be interpreted as an integer"),
    (lambda e: e.fingerprint_put(1), TypeError,
     "Engine.fingerprint_put() missing 1 required positional argument: 'pack_id'"),
    (lambda e: e.fingerprint_release(fp=1), TypeError,
     "Engine.fingerprint_release() got an unexpected keyword argument 'fp'"),
    (lambda e: e.fingerprint_len(1), TypeError, None),
])
def test_fingerprint_argument_errors(engine, call, error, message):
    engine.set_fingerprint_capacity(4)
    engine.fingerprint_put(1, 10)
    with pytest.raises(error) as raised:
        call(engine)
    if message:
        assert str(raised.value) == message
    assert engine.fingerprint_get(1) == 10 and engine.fingerprint_len() == 1


# ---- state that lives in memory only --------------------------------------------------


def test_a_reopened_engine_starts_from_the_defaults(path):
    engine = _native.Engine(path)
    engine.set_refinement_mode("zca")
    engine.set_token_reweighting(True)
    engine.load_embedding_table(table())
    engine.set_projection_matrix(np.ones((2, 4), np.float32))
    engine.set_fingerprint_capacity(8)
    engine.fingerprint_put(1, 2)
    del engine
    again = _native.Engine(path)
    assert again.refinement_mode() == "none"
    assert again.token_reweighting() is False
    assert again.embedding_table_load_count() == 0
    assert again.compute_retrieval_key([1], "projected") is None
    assert (again.fingerprint_len(), again.fingerprint_get(1)) == (0, None)


# ---- metrics ----------------------------------------------------------------------------


def test_metrics_text_is_process_wide_prometheus_exposition(tmp_path):
    first = _native.Engine(str(tmp_path / "a"))
    text = first.metrics_prometheus_text()
    assert isinstance(text, str)
    assert "# TYPE cdw_engine_open_seconds summary" in text
    assert "cdw_engine_open_seconds_count" in text
    second = _native.Engine(str(tmp_path / "b"))

    def totals(text):  # quantiles move with their rolling window; counts and sums do not
        return [line for line in text.splitlines() if "quantile=" not in line]

    # Both engines render the one registry (the second open counted in both).
    assert totals(first.metrics_prometheus_text()) == totals(second.metrics_prometheus_text())


def test_metrics_text_parses_with_a_prometheus_parser(engine):
    parser = pytest.importorskip("prometheus_client.parser")
    families = {f.name: f for f in parser.text_string_to_metric_families(engine.metrics_prometheus_text())}
    assert families["cdw_engine_open_seconds"].type == "summary"
