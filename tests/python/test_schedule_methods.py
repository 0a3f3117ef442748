"""The persisted schedule from Python: adding, listing, cancelling and firing
scheduled evictions, what survives a reopen, and the argument errors."""
import inspect
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import _native

DIM = 8
FAR = 4.0e9  # seconds since the epoch: in the year 2096


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def write_pack(engine, seed, owner=1, salience=0.0):
    return engine.mem_write_pack(owner, key(seed), [(0, np.ones(4, np.float32))], salience)


@pytest.mark.parametrize("name, signature, summary", [
    ("schedule_evict_draft", "(fires_at_unix_secs, owner, threshold)", "Schedule an ``evict_draft`` action to fire at"),
    ("cancel_scheduled", "(id)", "Cancel a previously-scheduled action. Returns ``True`` if"),
    ("list_scheduled", "()", "List pending scheduled entries as dicts:"),
    ("fire_due_scheduled", "()", "Fire any actions whose `fires_at <= now`. Returns the"),
])
def test_signatures_and_docstrings(engine, name, signature, summary):
    method = getattr(engine, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.splitlines()[0] == summary


def test_a_due_action_is_listed_then_fired(engine):
    low, high = write_pack(engine, 0, salience=5.0), write_pack(engine, 1, salience=40.0)  # importance 10 and 45
    other = write_pack(engine, 2, owner=2, salience=5.0)
    assert engine.list_scheduled() == [] and engine.fire_due_scheduled() == 0
    assert engine.schedule_evict_draft(0.0, 1, 20.0) == 1
    listed = engine.list_scheduled()
    assert listed == [{"id": 1, "fires_at_unix_secs": 0.0,
                       "action": {"type": "evict_draft", "owner": 1, "threshold": 20.0}}]
    assert list(listed[0]) == ["id", "fires_at_unix_secs", "action"]
    assert list(listed[0]["action"]) == ["type", "owner", "threshold"]
    assert engine.fire_due_scheduled() == 1
    assert [engine.pack_exists(p) for p in (low, high, other)] == [False, True, True]
    assert engine.list_scheduled() == [] and engine.fire_due_scheduled() == 0


def test_listing_order_times_and_thresholds(engine):
    ids = [engine.schedule_evict_draft(t, owner, threshold)
           for t, owner, threshold in ((FAR + 0.25, 3, 0.1), (1.5, 2**64 - 1, 1e-7), (FAR + 0.25, 4, 15))]
    assert ids == [1, 2, 3]
    listed = engine.list_scheduled()
    assert [entry["id"] for entry in listed] == [2, 1, 3]  # by fire time; equal times in the order added
    assert [entry["fires_at_unix_secs"] for entry in listed] == [1.5, FAR + 0.25, FAR + 0.25]
    # Thresholds come back as the 32-bit values they were stored as.
    assert [entry["action"]["threshold"] for entry in listed] == [
        float(np.float32(1e-7)), float(np.float32(0.1)), 15.0]
    assert listed[0]["action"]["owner"] == 2**64 - 1
    assert engine.fire_due_scheduled() == 1  # only the one at 1.5 s is due
    assert [entry["id"] for entry in engine.list_scheduled()] == [1, 3]


def test_cancel_and_reopen(path):
    engine = _native.Engine(path)  # not the fixture's: that one would outlive the `del` and stay the writer
    first = engine.schedule_evict_draft(FAR, 1, 10.0)
    second = engine.schedule_evict_draft(FAR + 1, 2, 10.0)
    assert engine.cancel_scheduled(first) is True
    assert engine.cancel_scheduled(first) is False and engine.cancel_scheduled(99) is False
    document = json.loads(open(os.path.join(path, "scheduled_actions.json")).read())
    assert document["next_id"] == 3 and [entry["id"] for entry in document["entries"]] == [second]
    del engine
    reopened = _native.Engine(path)
    assert [entry["id"] for entry in reopened.list_scheduled()] == [second]
    assert reopened.schedule_evict_draft(FAR, 1, 1.0) == 3  # ids are never handed out twice


@pytest.mark.parametrize("args, error, message", [
    ((-1.0, 1, 1.0), ValueError, "invalid argument: cannot convert float seconds to a duration: value is negative"),
    ((math.nan, 1, 1.0), ValueError,
     "invalid argument: cannot convert float seconds to a duration: value is either too big or NaN"),
    ((math.inf, 1, 1.0), ValueError,
     "invalid argument: cannot convert float seconds to a duration: value is either too big or NaN"),
    ((0.0, 1, math.nan), RuntimeError, "invalid argument: scheduled eviction threshold must be a finite number"),
    ((0.0, 1, 1e39), RuntimeError, "invalid argument: scheduled eviction threshold must be a finite number"),
    (("0", 1, 1.0), TypeError, "argument 'fires_at_unix_secs': must be real number, not str"),
    ((0.0, 1.0, 1.0), TypeError, "argument 'owner': 'float' object cannot be interpreted as an integer"),
    ((0.0, -1, 1.0), OverflowError, "can't convert negative int to unsigned"),
    ((0.0, 1, None), TypeError, "argument 'threshold': must be real number, not NoneType"),
    ((0.0, 1), TypeError, "Engine.schedule_evict_draft() missing 1 required positional argument: 'threshold'"),
])
def test_schedule_argument_errors_change_nothing(engine, path, args, error, message):
    with pytest.raises(error) as caught:
        engine.schedule_evict_draft(*args)
    assert type(caught.value) is error and str(caught.value) == message
    assert engine.list_scheduled() == []
    assert not os.path.exists(os.path.join(path, "scheduled_actions.json"))
    assert engine.schedule_evict_draft(FAR, 1, 1.0) == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.cancel_scheduled(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda e: e.cancel_scheduled("1"), TypeError, "argument 'id': 'str' object cannot be interpreted as an integer"),
    (lambda e: e.cancel_scheduled(), TypeError, "Engine.cancel_scheduled() missing 1 required positional argument: 'id'"),
    (lambda e: e.list_scheduled(1), TypeError, "Engine.list_scheduled() takes no arguments (1 given)"),
    (lambda e: e.fire_due_scheduled(0), TypeError, "Engine.fire_due_scheduled() takes no arguments (1 given)"),
])
def test_other_argument_errors(engine, call, error, message):
    with pytest.raises(error) as caught:
        call(engine)
    assert type(caught.value) is error and str(caught.value) == message


# Run under a shifted wall clock: fire times at the epoch, in 2286 and a
# year after the shifted now; which have come, and the snapshot's time.
SHIFTED_CLOCK_CHILD = """
import json, sys
import numpy as np
import _native
path, archive, now = sys.argv[1], sys.argv[2], float(sys.argv[3])
engine = _native.Engine(path)
engine.mem_write_pack(1, np.ones(8, np.float32), [(0, np.ones(4, np.float32))], 0.0)
for fires_at in (0.0, 1e10, max(now, 0.0) + 365 * 86400.0):
    engine.schedule_evict_draft(fires_at, 2, 1.0)
fired = engine.fire_due_scheduled()
left = [entry["fires_at_unix_secs"] for entry in engine.list_scheduled()]
print(json.dumps({"fired": fired, "left": left, "created_at": engine.snapshot(archive)["created_at"]}))
"""


@pytest.mark.parametrize("date, now, fired", [
    ("1969-07-20 00:00:00", -14_256_000, 0),  # before the epoch: nothing has come, the snapshot says @0
    ("2038-01-19 03:14:08", 2**31, 1),
    ("2262-04-12 00:00:00", 9_223_372_800, 1),  # a signed count of nanoseconds wraps here
    ("2300-01-01 00:00:00", 10_413_792_000, 2),  # the action due in 2286 has come
])
def test_the_clock_in_another_century(tmp_path, date, now, fired):
    # faketime shifts the wall clock only; a monotonic clock never nears
    # those dates, so it stays true.
    env = dict(os.environ, FAKETIME_DONT_FAKE_MONOTONIC="1")
    child = subprocess.run(["faketime", date, sys.executable, "-c", SHIFTED_CLOCK_CHILD, str(tmp_path / "e"),
                            str(tmp_path / "snap.tar"), str(now)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    assert result["fired"] == fired
    assert len(result["left"]) == 3 - fired
    created_at = int(result["created_at"][1:])
    if now < 0:
        assert created_at == 0
    else:
        assert now <= created_at <= now + 600  # the shifted clock runs on from `now`
