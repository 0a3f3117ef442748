"""Numbers that would damage stored data or every score are refused: a NaN
salience on every write path, NaN or infinite days and hours per tick of
governance time (and +inf hours of a sweep), NaN factors. Each refusal is a
ValueError naming the argument, and nothing changes. What the arithmetic
already gives a harmless meaning to is accepted with that meaning: negative
days and ticks move governance time back without decay, zero, negative and
NaN hours of a sweep advance nothing, a NaN threshold evicts nothing,
infinite saliences and thresholds mean all or nothing. NaN and infinity
inside keys and payloads are refused by the writes."""
import math

import numpy as np
import pytest

import _native
from conftest import wait_until

DIM = 8
NAN, INF = math.nan, math.inf


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def payloads():
    return [(0, np.ones(4, np.float32))]


def cell(salience):
    return (1, 0, key(5), np.ones(4, np.float32), salience, None)


def pack(salience):
    return (1, key(6), payloads(), salience, None)


SALIENCE = "salience must not be NaN"

REFUSED = [
    (lambda e: e.mem_write_pack(1, key(5), payloads(), NAN), SALIENCE),
    (lambda e: e.mem_write_pack(1, key(5), payloads(), NAN, salience_mode="l2"), SALIENCE),
    (lambda e: e.mem_write_pack_tokens(1, np.ones((2, 4), np.float32), payloads(), NAN), SALIENCE),
    (lambda e: e.mem_write_batch_packs([pack(1.0), pack(NAN)]), SALIENCE),
    (lambda e: e.mem_write_pack_with_auto_link(1, key(5), payloads(), NAN), SALIENCE),
    (lambda e: e.mem_write_pack_with_auto_link(1, key(5), payloads(), 1.0, NAN), "auto_link_threshold must not be NaN"),
    (lambda e: e.mem_write(*cell(NAN)), SALIENCE),
    (lambda e: e.mem_write_batch([cell(1.0), cell(NAN)]), SALIENCE),
    (lambda e: e.advance_days(INF), "days must be a finite number, got inf"),
    (lambda e: e.advance_days(-INF), "days must be a finite number, got -inf"),
    (lambda e: e.advance_days(NAN), "days must be a finite number, got nan"),
    (lambda e: e.advance_days(1e39), "days must be a finite number, got inf"),  # inf as a float32
    (lambda e: e.sweep_now(hours=INF), "hours must not be +inf"),
    (lambda e: e.sweep_now(1e39, NAN), "hours must not be +inf"),
    (lambda e: e.start_maintenance(hours_per_tick=INF), "hours_per_tick must be a finite number, got inf"),
    (lambda e: e.start_maintenance(hours_per_tick=-INF), "hours_per_tick must be a finite number, got -inf"),
    (lambda e: e.start_maintenance(0.0, hours_per_tick=NAN), "hours_per_tick must be a finite number, got nan"),
    (lambda e: e.mem_read_pack_with_trace_boost(key(0), 2, None, NAN), "boost_factor must not be NaN"),
    (lambda e: e.mem_read_pack_with_trace_boost_and_follow(key(0), 2, None, NAN), "boost_factor must not be NaN"),
    (lambda e: e.set_refinement_mode("prf", alpha=NAN), "alpha must not be NaN"),
    (lambda e: e.set_refinement_mode("prf", beta=NAN), "beta must not be NaN"),
]


@pytest.mark.parametrize("call, message", REFUSED)
def test_refused_before_anything_changes(tmp_path, call, message):
    path = str(tmp_path / "e")
    engine = _native.Engine(path)
    core = engine.mem_write_pack(1, key(0), payloads(), 100.0)
    draft = engine.mem_write_pack(1, key(1), payloads(), 1.0)
    engine.add_pack_link(core, draft)
    before = [engine.pack_importance(p) for p in (core, draft)]
    with pytest.raises(ValueError) as caught:
        call(engine)
    assert type(caught.value) is ValueError and str(caught.value) == message
    assert [engine.pack_importance(p) for p in (core, draft)] == before
    assert engine.is_maintenance_running() is False and engine.refinement_mode() == "none"
    # No id was consumed and nothing reached the files.
    assert engine.mem_write_pack(1, key(2), payloads(), 1.0) == draft + 1
    del engine
    reopened = _native.Engine(path)
    assert reopened.pack_count() == 3 and reopened.cell_count() == 6


# A governance call accepted with its meaning: how far it moves governance
# days and how many packs it evicts (of one Core pack at 100 and one Draft
# pack at 6). Days are seen through the decay they make the next whole day
# cross: after one more day the Core pack has decayed once per whole day of
# max(days + 1, 0).
ACCEPTED = [
    (lambda e: e.advance_days(-1.5), -1.5, 0),
    (lambda e: e.advance_days(-1e30), -1e30, 0),
    (lambda e: e.advance_days(0.0), 0.0, 0),
    (lambda e: e.advance_days(2.5), 2.5, 0),
    (lambda e: e.sweep_now(), 0.0, 1),
    (lambda e: e.sweep_now(0.0, 0.0), 0.0, 0),
    (lambda e: e.sweep_now(-5.0, 0.0), 0.0, 0),
    (lambda e: e.sweep_now(-INF, 0.0), 0.0, 0),
    (lambda e: e.sweep_now(NAN, 0.0), 0.0, 0),
    (lambda e: e.sweep_now(hours=NAN), 0.0, 1),
    (lambda e: e.sweep_now(48.0, NAN), 2.0, 0),
    (lambda e: e.sweep_now(0.0, -INF), 0.0, 0),
    (lambda e: e.evict_draft_packs(NAN), 0.0, 0),
    (lambda e: e.evict_draft_packs(NAN, owner=1), 0.0, 0),
    (lambda e: e.evict_draft_packs(10.0), 0.0, 1),
]


@pytest.mark.parametrize("call, days, evicted", ACCEPTED)
def test_governance_values_with_a_meaning_are_accepted_with_it(tmp_path, call, days, evicted):
    engine = _native.Engine(str(tmp_path / "e"))
    core = engine.mem_write_pack(1, key(0), payloads(), 100.0)
    draft = engine.mem_write_pack(1, key(1), payloads(), 1.0)
    returned = call(engine)
    if returned is not None:
        assert returned == evicted
    assert engine.pack_count() == 2 - evicted and engine.pack_exists(draft) == (evicted == 0)
    # Moving days back never decays; moving them on decays once per whole day.
    assert engine.pack_importance(core) == pytest.approx(100.0 * 0.995 ** max(int(days), 0), rel=1e-6)
    engine.advance_days(1.0)
    assert engine.pack_importance(core) == pytest.approx(100.0 * 0.995 ** max(int(days + 1.0), 0), rel=1e-6)


def test_a_negative_tick_moves_days_back_each_sweep_and_a_nan_threshold_evicts_nothing(tmp_path):
    engine = _native.Engine(str(tmp_path / "e"))
    core = engine.mem_write_pack(1, key(0), payloads(), 100.0)
    draft = engine.mem_write_pack(1, key(1), payloads(), 1.0)
    engine.start_maintenance(0.0, 1e9, NAN, -24.0)  # sweeps on every pass, a day back each
    assert wait_until(lambda: engine.maintenance_status()["sweep_count"] >= 3)
    engine.stop_maintenance()
    sweeps = engine.maintenance_status()["sweep_count"]
    assert engine.pack_exists(draft) and engine.maintenance_status()["total_packs_evicted"] == 0
    assert engine.pack_importance(core) == 100.0
    # The days stand at -sweeps: this many days forward cross no whole day...
    engine.advance_days(sweeps + 0.5)
    assert engine.pack_importance(core) == 100.0
    # ...and one more crosses the first.
    engine.advance_days(1.0)
    assert engine.pack_importance(core) == pytest.approx(99.5, rel=1e-6)


def test_a_buffered_write_refuses_a_nan_salience(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "b"), 2)
    with pytest.raises(ValueError, match="^salience must not be NaN$"):
        engine.mem_write_pack(1, key(0), payloads(), NAN)
    assert engine.mem_write_pack(1, key(1), payloads(), 1.0) == 1
    engine.flush()
    assert engine.pack_count() == 1


def test_infinities_and_nan_keys_keep_their_meaning(tmp_path):
    engine = _native.Engine(str(tmp_path / "e"))
    top = engine.mem_write_pack(1, key(0), payloads(), INF)
    bottom = engine.mem_write_pack(1, key(1), payloads(), -INF)
    assert engine.pack_importance(top) == 100.0 and engine.pack_importance(bottom) == 5.0
    assert engine.evict_draft_packs(-INF) == 0
    assert engine.evict_draft_packs(INF) == 1  # every Draft pack: the one at 5
    assert engine.sweep_now(hours=0.0, eviction_threshold=INF) == 0
    assert engine.pack_count() == 1
    # A NaN in a key would spoil every score against it: the key is refused,
    # whatever its salience mode would make of it.
    tokens = _native.Engine(str(tmp_path / "t"))
    with pytest.raises(ValueError, match="token_matrix holds a non-finite value"):
        tokens.mem_write_pack_tokens(1, np.array([[NAN, 1.0]], np.float32), payloads(), 0.0, salience_mode="l2")
    assert tokens.pack_count() == 0
