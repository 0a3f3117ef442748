"""Cell-level reads (mem_read, mem_read_tokens) and the ReadResult objects they
return."""
import numpy as np
import pytest

import _native

DIM = 16


def unit(index, dim=DIM):
    key = np.zeros(dim, dtype=np.float32)
    key[index] = 1.0
    return key


def write_cell(engine, owner, index, salience=10.0, layer=3):
    value = np.arange(8, dtype=np.float32) * 0.5
    return engine.mem_write(owner, layer, unit(index), value, salience, None)


# --- results and their properties -------------------------------------------


def test_read_result_reports_the_cell_and_copies_its_vectors(engine):
    cell = write_cell(engine, 7, 2)
    write_cell(engine, 8, 5)
    [result] = engine.mem_read(unit(2), 1, None)
    assert type(result) is _native.ReadResult
    assert (result.cell_id, result.owner, result.layer) == (cell, 7, 3)
    assert isinstance(result.score, float) and result.score > 0.0
    assert (result.tier, type(result.tier)) == (0, int)
    # Stored 4-bit: close to what was written, not bit-identical.
    assert np.allclose(result.key(), unit(2), atol=0.1)
    assert np.allclose(result.value(), np.arange(8) * 0.5, atol=0.3)

    first = result.key()
    assert type(first) is list and all(type(x) is float for x in first)
    first[0] = 123.0
    assert result.key() is not first and result.key()[0] != 123.0
    with pytest.raises(AttributeError):
        result.score = 1.0


def test_tier_is_read_before_the_bump_and_importance_after(engine):
    # Salience 58 gives importance 63 (Draft); the read adds 3 and re-tiers to
    # Validated, but the result keeps the tier the read scored with.
    write_cell(engine, 1, 0, salience=58.0)
    [result] = engine.mem_read(unit(0), 1, None)
    assert (result.tier, result.importance) == (0, 66.0)
    [again] = engine.mem_read(unit(0), 1, None)
    assert (again.tier, again.importance) == (1, 69.0)


def test_owner_filter_and_best_first_order(engine):
    for index in range(4):
        write_cell(engine, 1 + index % 2, index)
    query = unit(0) + 0.5 * unit(1) + 0.25 * unit(2)
    results = engine.mem_read(query, 10, None)
    scores = [r.score for r in results]
    assert scores == sorted(scores, reverse=True)
    assert {r.owner for r in engine.mem_read(query, 10, 2)} == {2}
    assert engine.mem_read(query, 10, 99) == []
    assert engine.mem_read(query, 0, None) == []


def test_repr_shows_the_score_with_four_decimals(engine):
    for index in range(5):
        write_cell(engine, 3, index, salience=float(index * 20))
    query = np.linspace(0.1, 1.3, DIM).astype(np.float32)
    results = engine.mem_read(query, 5, None)
    assert results
    for r in results:
        # Python's fixed-point formatting rounds the exact value to nearest,
        # as the representation does.
        assert repr(r) == f"ReadResult(cell_id={r.cell_id}, owner={r.owner}, score={r.score:.4f}, tier={r.tier})"


def test_repr_of_negative_and_infinite_scores(engine):
    cell = write_cell(engine, 1, 0)
    [negative] = engine.mem_read(-unit(0), 1, None)
    assert negative.score < 0 and repr(negative) == f"ReadResult(cell_id={cell}, owner=1, score={negative.score:.4f}, tier=0)"
    [infinite] = engine.mem_read(unit(0) * np.float32(3e38), 1, None)
    assert infinite.score == float("inf")
    assert repr(infinite) == f"ReadResult(cell_id={cell}, owner=1, score=inf, tier=0)"


# --- per-token queries -------------------------------------------------------


def test_mem_read_tokens_reads_any_strides_in_row_major_order(engine):
    rng = np.random.default_rng(3)
    for owner in range(3):
        rows = rng.standard_normal((4, DIM)).astype(np.float32)
        engine.mem_write_pack_tokens(owner, rows, [(0, np.ones(4, dtype=np.float32))], 10.0)
    query = rng.standard_normal((3, DIM)).astype(np.float32)
    expected = [(r.cell_id, r.score) for r in engine.mem_read_tokens(np.ascontiguousarray(query), 3, None)]
    assert expected
    transposed = np.asfortranarray(query)  # column-major, same logical matrix
    assert [(r.cell_id, r.score) for r in engine.mem_read_tokens(transposed, 3, None)] == expected
    reversed_view = np.ascontiguousarray(query[::-1])[::-1]  # negative row stride
    assert [(r.cell_id, r.score) for r in engine.mem_read_tokens(reversed_view, 3, None)] == expected


def test_mem_read_tokens_with_no_rows_reads_nothing(engine):
    write_cell(engine, 1, 0)
    assert engine.mem_read_tokens(np.zeros((0, DIM), dtype=np.float32), 5, None) == []


# --- argument errors ---------------------------------------------------------

VECTOR = np.ones(DIM, dtype=np.float32)
MATRIX = np.ones((2, DIM), dtype=np.float32)


@pytest.mark.parametrize(
    "method,args,kwargs,error,message",
    [
        ("mem_read", (VECTOR, 3), {}, TypeError, "Engine.mem_read() missing 1 required positional argument: 'owner'"),
        ("mem_read", (MATRIX, 3, None), {}, TypeError,
         "argument 'query_key': expected a one-dimensional float32 ndarray, got float32 with shape (2, 16)"),
        ("mem_read", (VECTOR.astype(np.float64), 3, None), {}, TypeError,
         "argument 'query_key': expected a one-dimensional float32 ndarray, got float64 with shape (16,)"),
        ("mem_read", (np.ones(2 * DIM, dtype=np.float32)[::2], 3, None), {}, RuntimeError,
         "The given array is not contiguous or is misaligned."),
        ("mem_read", (VECTOR, -1, None), {}, OverflowError, "can't convert negative int to unsigned"),
        ("mem_read", (VECTOR, 3, "x"), {}, TypeError,
         "argument 'owner': 'str' object cannot be interpreted as an integer"),
        ("mem_read", (), {"query_key": VECTOR, "k": 1.5, "owner": None}, TypeError,
         "argument 'k': 'float' object cannot be interpreted as an integer"),
        ("mem_read_tokens", (VECTOR, 3, None), {}, TypeError,
         "argument 'query_tokens': expected a two-dimensional float32 ndarray, got float32 with shape (16,)"),
        ("mem_read_tokens", (MATRIX, 3), {}, TypeError,
         "Engine.mem_read_tokens() missing 1 required positional argument: 'owner'"),
        ("mem_read_tokens", (MATRIX, 3, -2), {}, OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_argument_errors(engine, method, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        getattr(engine, method)(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message


def test_read_only_and_empty_query_arrays_are_accepted(engine):
    write_cell(engine, 1, 0)
    query = unit(0)
    query.setflags(write=False)
    assert len(engine.mem_read(query, 1, None)) == 1
    # An empty array is accepted whatever its strides.
    assert engine.mem_read(np.ones(4, dtype=np.float32)[:0:2], 1, None) == []


def test_signatures():
    import inspect

    assert str(inspect.signature(_native.Engine.mem_read)) == "(self, /, query_key, k, owner)"
    assert str(inspect.signature(_native.Engine.mem_read_tokens)) == "(self, /, query_tokens, k, owner)"
    assert str(inspect.signature(_native.ReadResult.key)) == "(self, /)"
    assert [name for name in ("cell_id", "owner", "layer", "score", "tier", "importance")
            if isinstance(getattr(_native.ReadResult, name), type(_native.ReadResult.score))] == [
        "cell_id", "owner", "layer", "score", "tier", "importance"]
