"""Governance, owner and link methods: importance and tiers, decay, evictions
and sweeps, owner listings and deletes, typed pack links and cell ancestry."""
import inspect

import numpy as np
import pytest

import _native

DIM = 8
LINK_TYPE_MESSAGE = "Invalid edge_type {}. Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports"


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def write_pack(engine, seed, owner=1, salience=10.0):
    return engine.mem_write_pack(owner, key(seed), [(0, np.ones(4, np.float32))], salience)


def write_cell(engine, seed, parent=None, salience=10.0):
    return engine.mem_write(1, 0, key(seed), np.ones(4, np.float32), salience, parent)


SIGNATURES = [
    ("cell_importance", "(cell_id)", "Get the current importance score of a cell."),
    ("cell_tier", "(cell_id)", "Get the current tier of a cell (0=Draft, 1=Validated, 2=Core)."),
    ("pack_importance", "(pack_id)", "Get the importance score of a pack."),
    ("advance_days", "(days)", "Simulate passage of time for governance decay (testing utility)."),
    ("evict_draft_packs", "(importance_threshold, owner=None)",
     "Evict Draft-tier packs below the importance threshold."),
    ("sweep_now", "(hours=0.0, eviction_threshold=15.0)", "Run a governance sweep synchronously."),
    ("list_owners", "()", "Enumerate every owner with at least one pack stored."),
    ("owner_exists", "(owner)", "Return ``True`` iff the engine has at least one pack for ``owner``."),
    ("delete_owner", "(owner)", "Delete every pack belonging to ``owner``; return the count"),
    ("trace_ancestors", "(cell_id)", "Get transitive ancestors of a cell following causal edges."),
    ("add_pack_edge", "(pack_id_1, pack_id_2, edge_type)", "Create a durable typed trace edge between two packs."),
    ("add_pack_link", "(pack_id_1, pack_id_2)", "Create a durable Follows link between two packs."),
    ("pack_links", "(pack_id)", "Get all packs linked to a given pack via trace edges (any type)."),
    ("pack_links_by_type", "(pack_id, edge_type)", "Get packs linked via a specific edge type."),
    ("pack_supports", "(pack_id)", "Get packs that support a given pack."),
    ("pack_contradicts", "(pack_id)", "Get packs that contradict a given pack."),
]


@pytest.mark.parametrize("name, signature, summary", SIGNATURES)
def test_signatures_and_docstrings(engine, name, signature, summary):
    method = getattr(engine, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.splitlines()[0] == summary
    assert getattr(_native.Engine, name).__text_signature__.startswith("($self")


def test_unknown_ids_read_as_none_or_empty(engine):
    assert (engine.cell_importance(0), engine.cell_tier(0), engine.pack_importance(1)) == (None, None, None)
    assert (engine.trace_ancestors(5), engine.pack_links(1), engine.pack_supports(1)) == ([], [], [])
    assert engine.pack_links_by_type(2**64 - 1, 0) == [] and engine.pack_contradicts(9) == []
    assert (engine.list_owners(), engine.owner_exists(0), engine.delete_owner(7)) == ([], False, 0)


def test_reads_raise_importance_and_tier(engine):
    cell = write_cell(engine, 0, salience=55.0)
    pack = write_pack(engine, 1, salience=55.0)
    retrieval_cell = cell + 1  # the pack's first cell
    assert (engine.cell_importance(cell), engine.cell_tier(cell)) == (60.0, 0)
    assert type(engine.cell_importance(cell)) is float and type(engine.cell_tier(cell)) is int
    engine.mem_read_pack(key(1), 1)
    assert (engine.pack_importance(pack), engine.cell_tier(retrieval_cell)) == (63.0, 0)
    engine.mem_read_pack(key(1), 1)
    assert (engine.pack_importance(pack), engine.cell_tier(retrieval_cell)) == (66.0, 1)
    assert engine.cell_importance(retrieval_cell) == engine.pack_importance(pack)


def test_minute_sweeps_move_governance_time_late_on(engine):
    # Past day 16384 a single-precision total no longer takes a one-minute
    # tick at all: time froze and nothing decayed again.
    pack = write_pack(engine, 0, salience=100.0)
    engine.advance_days(16384.5)
    before = engine.pack_importance(pack)
    for _ in range(719):
        engine.sweep_now(hours=1 / 60, eviction_threshold=0.0)
    assert engine.pack_importance(pack) == before  # 16384.9993: no whole day yet
    engine.sweep_now(hours=1 / 60, eviction_threshold=0.0)  # the 720th minute crosses day 16385
    assert engine.pack_importance(pack) == pytest.approx(before * 0.995, rel=1e-5)


def test_advance_days_decays_per_whole_day_with_hysteresis(engine):
    pack = write_pack(engine, 0, salience=100.0)  # importance 100, Core
    retrieval_cell = 0
    engine.advance_days(42)
    assert engine.pack_importance(pack) == pytest.approx(100 * 0.995**42, rel=1e-5)
    assert engine.cell_tier(retrieval_cell) == 2  # ~81.02: still Core (falls only below 60)
    engine.advance_days(63)
    assert engine.pack_importance(pack) == pytest.approx(100 * 0.995**105, rel=1e-5)
    assert engine.cell_tier(retrieval_cell) == 1  # ~59.08
    before = engine.pack_importance(pack)
    assert engine.advance_days(0.4) is None and engine.advance_days(0.4) is None  # 105.8: no whole day crossed
    assert engine.pack_importance(pack) == before
    engine.advance_days(0.4)  # the fractions cross day 106
    assert engine.pack_importance(pack) == pytest.approx(before * 0.995, rel=1e-5)


def test_evict_draft_packs_by_threshold_and_owner(engine, path):
    low, edge, high = (write_pack(engine, seed, owner=1, salience=s) for seed, s in ((0, 5.0), (1, 10.0), (2, 65.0)))
    other = write_pack(engine, 3, owner=2, salience=5.0)
    # Draft at 10 goes; Draft at exactly 15 stays; Validated at 70 stays; owner 2 is not asked.
    assert engine.evict_draft_packs(15.0, 1) == 1
    assert [engine.pack_exists(p) for p in (low, edge, high, other)] == [False, True, True, True]
    assert engine.evict_draft_packs(15.0, owner=1) == 0
    assert engine.evict_draft_packs(importance_threshold=100.0) == 2  # every owner: 15 and owner 2's 10
    del engine
    assert _native.Engine(path).list_owners() == [1]  # the evictions are durable


def test_sweep_now_decays_then_evicts_and_never_advances_for_zero_hours(engine):
    core = write_pack(engine, 0, salience=100.0)
    draft = write_pack(engine, 1, salience=12.0)  # importance 17
    assert engine.sweep_now() == 0  # 17 is not below the default 15
    assert engine.pack_importance(core) == 100.0
    assert engine.sweep_now(hours=24 * 42) == 1  # 17 -> ~13.8, below 15
    assert engine.pack_importance(core) == pytest.approx(100 * 0.995**42, rel=1e-5)
    assert not engine.pack_exists(draft)
    assert engine.sweep_now(eviction_threshold=90.0) == 0  # the Core pack is not Draft
    assert engine.sweep_now(0.0, 15) == 0


def test_owners_listing_existence_and_deletion(engine, path):
    for seed, owner in enumerate((7, 3, 7, 2**64 - 1, 7)):
        write_pack(engine, seed, owner=owner, salience=float(seed))
    assert engine.list_owners() == [3, 7, 2**64 - 1]
    assert [engine.owner_exists(o) for o in (3, 7, 2**64 - 1, 4)] == [True, True, True, False]
    assert engine.delete_owner(7) == 3
    assert (engine.owner_exists(7), engine.pack_count(), engine.delete_owner(7)) == (False, 2, 0)
    del engine
    reopened = _native.Engine(path)
    assert reopened.list_owners() == [3, 2**64 - 1]


def test_trace_ancestors_follow_parent_edges(engine):
    c = write_cell(engine, 0)
    b = write_cell(engine, 1, parent=c)
    a = write_cell(engine, 2, parent=b)
    assert sorted(engine.trace_ancestors(a)) == sorted([b, c])
    assert engine.trace_ancestors(b) == [c] and engine.trace_ancestors(c) == []


def test_typed_links_between_packs(engine, path):
    a, b, c, d = (write_pack(engine, seed) for seed in range(4))
    assert engine.add_pack_link(a, b) is None
    assert engine.add_pack_edge(a, c, 3) is None
    assert engine.add_pack_edge(pack_id_1=d, pack_id_2=a, edge_type=2) is None
    assert engine.pack_links_by_type(a, 1) == [b] and engine.pack_supports(a) == [c]
    assert (engine.pack_supports(c), engine.pack_contradicts(a), engine.pack_contradicts(d)) == ([a], [d], [a])
    assert sorted(engine.pack_links(a)) == [b, c, d] and engine.pack_links_by_type(a, 0) == []
    engine.add_pack_link(a, b)  # a second link: four edges, still listed once
    assert engine.pack_links(b) == [a] and engine.status()["trace_edges"] == 8
    del engine
    reopened = _native.Engine(path)
    assert sorted(reopened.pack_links(a)) == [b, c, d] and reopened.pack_supports(c) == [a]


def test_linking_an_unknown_pack_fails_and_writes_nothing(engine):
    a = write_pack(engine, 0)
    for call in (lambda: engine.add_pack_edge(a, 99, 0), lambda: engine.add_pack_link(99, a)):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == "cell not found: 99"
    assert engine.status()["trace_edges"] == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.add_pack_edge(1, 2, 4), RuntimeError, LINK_TYPE_MESSAGE.format(4)),
    (lambda e: e.add_pack_edge(98, 99, 255), RuntimeError, LINK_TYPE_MESSAGE.format(255)),  # before the pack check
    (lambda e: e.pack_links_by_type(1, 7), RuntimeError, "Invalid edge_type 7"),
    (lambda e: e.pack_links_by_type(1, 4), RuntimeError, "Invalid edge_type 4"),
    (lambda e: e.add_pack_edge(1, 2, 256), OverflowError, "out of range integral type conversion attempted"),
    (lambda e: e.add_pack_edge(1, 2, -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda e: e.pack_links_by_type(1, 2**70), OverflowError, "int too big to convert"),
    (lambda e: e.add_pack_edge(1, 2, 1.0), TypeError,
     "argument 'edge_type': 'float' object cannot be interpreted as an integer"),
])
def test_edge_type_checks(engine, call, error, message):
    write_pack(engine, 0), write_pack(engine, 1)
    with pytest.raises(error) as caught:
        call(engine)
    assert type(caught.value) is error and str(caught.value) == message
    assert engine.status()["trace_edges"] == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.cell_importance(1.5), TypeError, "argument 'cell_id': 'float' object cannot be interpreted as an integer"),
    (lambda e: e.cell_tier(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda e: e.pack_importance(2**64), OverflowError, "int too big to convert"),
    (lambda e: e.trace_ancestors("1"), TypeError, "argument 'cell_id': 'str' object cannot be interpreted as an integer"),
    (lambda e: e.advance_days("x"), TypeError, "argument 'days': must be real number, not str"),
    (lambda e: e.advance_days(), TypeError, "Engine.advance_days() missing 1 required positional argument: 'days'"),
    (lambda e: e.evict_draft_packs(), TypeError,
     "Engine.evict_draft_packs() missing 1 required positional argument: 'importance_threshold'"),
    (lambda e: e.evict_draft_packs(1.0, owner=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda e: e.evict_draft_packs(1.0, owner=1.0), TypeError,
     "argument 'owner': 'float' object cannot be interpreted as an integer"),
    (lambda e: e.evict_draft_packs(None), TypeError, "argument 'importance_threshold': must be real number, not NoneType"),
    (lambda e: e.sweep_now(1, 2, 3), TypeError, "Engine.sweep_now() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda e: e.sweep_now(hours=None), TypeError, "argument 'hours': must be real number, not NoneType"),
    (lambda e: e.sweep_now(eviction_threshold="1"), TypeError, "argument 'eviction_threshold': must be real number, not str"),
    (lambda e: e.sweep_now(days=1), TypeError, "Engine.sweep_now() got an unexpected keyword argument 'days'"),
    (lambda e: e.list_owners(1), TypeError, "Engine.list_owners() takes no arguments (1 given)"),
    (lambda e: e.owner_exists(None), TypeError, "argument 'owner': 'NoneType' object cannot be interpreted as an integer"),
    (lambda e: e.delete_owner(-3), OverflowError, "can't convert negative int to unsigned"),
    (lambda e: e.add_pack_link(1), TypeError, "Engine.add_pack_link() missing 1 required positional argument: 'pack_id_2'"),
    (lambda e: e.add_pack_link(1, 2, 1), TypeError, "Engine.add_pack_link() takes 2 positional arguments but 3 were given"),
    (lambda e: e.add_pack_edge(1, pack_id_1=1, edge_type=0), TypeError,
     "Engine.add_pack_edge() got multiple values for argument 'pack_id_1'"),
    (lambda e: e.pack_links_by_type(1), TypeError,
     "Engine.pack_links_by_type() missing 1 required positional argument: 'edge_type'"),
    (lambda e: e.pack_supports(pack_id=-1), OverflowError, "can't convert negative int to unsigned"),
])
def test_argument_errors(engine, call, error, message):
    write_pack(engine, 0)
    with pytest.raises(error) as caught:
        call(engine)
    assert type(caught.value) is error and str(caught.value) == message
    assert engine.pack_count() == 1

