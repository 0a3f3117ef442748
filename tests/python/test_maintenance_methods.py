"""Background maintenance from Python: start and stop, the running test and
the statistics, argument errors, borrow conflicts with other calls on the same
object, and an Engine dropped while its maintenance thread runs."""
import gc
import inspect
import os
import threading
import time

import numpy as np
import pytest
from conftest import wait_until

import _native

DIM = 8
DEADLINE = 20.0  # seconds: only ever reached when something hangs
STATUS_KEYS = ["sweep_count", "compaction_count", "total_packs_evicted", "total_bytes_reclaimed",
               "last_sweep_epoch_secs", "last_compaction_epoch_secs"]
NEVER_STARTED = dict.fromkeys(STATUS_KEYS[:4], 0) | dict.fromkeys(STATUS_KEYS[4:])
HOUR = 3600.0


@pytest.fixture
def engine(path):
    engine = _native.Engine(path)
    yield engine
    try:
        engine.stop_maintenance()
    except RuntimeError:
        pass


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def write_pack(engine, seed, owner=1, salience=0.0):
    return engine.mem_write_pack(owner, key(seed), [(0, np.ones(4, np.float32))], salience)


def maintenance_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return names.count("cdw-maintenance")


@pytest.mark.parametrize("name, signature, summary", [
    ("start_maintenance",
     "(sweep_interval_secs=3600.0, compaction_interval_secs=21600.0, eviction_threshold=15.0, hours_per_tick=1.0)",
     "Start background maintenance (governance sweep + auto-compaction)."),
    ("stop_maintenance", "()", "Stop background maintenance."),
    ("is_maintenance_running", "()", "Whether background maintenance is currently running."),
    ("maintenance_status", "()", "Get maintenance statistics."),
])
def test_signatures_and_docstrings(engine, name, signature, summary):
    method = getattr(engine, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.splitlines()[0] == summary


def test_a_fresh_object_has_no_maintenance(engine):
    status = engine.maintenance_status()
    assert list(status) == STATUS_KEYS and status == NEVER_STARTED
    assert engine.is_maintenance_running() is False
    assert engine.stop_maintenance() is None and engine.maintenance_status() == NEVER_STARTED


def test_start_stop_and_restart(engine):
    before = maintenance_threads()
    assert engine.start_maintenance(0.0, 0.0) is None  # sweeps and compacts on every pass
    assert engine.is_maintenance_running() is True
    assert wait_until(lambda: maintenance_threads() == before + 1)  # the thread names itself
    assert wait_until(lambda: engine.maintenance_status()["compaction_count"] >= 2)
    with pytest.raises(RuntimeError) as caught:
        engine.start_maintenance()
    assert str(caught.value) == "maintenance already running"
    assert engine.is_maintenance_running() is True

    assert engine.stop_maintenance() is None
    assert engine.is_maintenance_running() is False
    stopped = engine.maintenance_status()
    assert stopped["sweep_count"] >= 2 and stopped["compaction_count"] >= 2
    assert type(stopped["last_sweep_epoch_secs"]) is int and stopped["last_sweep_epoch_secs"] > 1.6e9
    assert type(stopped["last_compaction_epoch_secs"]) is int
    assert stopped["total_packs_evicted"] == 0 and stopped["total_bytes_reclaimed"] == 0
    # Joined, the thread may still show in the task list for a moment. Once
    # it is gone nothing can change the statistics any more.
    assert wait_until(lambda: maintenance_threads() == before)
    assert engine.maintenance_status() == stopped  # readable and unchanged after the stop
    assert engine.stop_maintenance() is None  # a second stop does nothing

    # A new start replaces the handle: the statistics start from zero, and with
    # the default hour-long intervals nothing runs yet.
    engine.start_maintenance()
    assert engine.is_maintenance_running() is True and engine.maintenance_status() == NEVER_STARTED
    # A nap lasts at most a second: the stop does not wait out the hour.
    stopper = threading.Thread(target=engine.stop_maintenance, daemon=True)
    stopper.start()
    stopper.join(DEADLINE)
    assert not stopper.is_alive() and engine.is_maintenance_running() is False


def test_sweeps_evict_drafts_and_fire_scheduled_actions(engine):
    low = write_pack(engine, 0, owner=1, salience=0.0)  # importance 5
    kept = write_pack(engine, 1, owner=1, salience=30.0)  # importance 35
    scheduled = write_pack(engine, 2, owner=2, salience=20.0)  # 25: above the sweep's threshold
    engine.schedule_evict_draft(0.0, 2, 50.0)
    engine.start_maintenance(sweep_interval_secs=0.0, compaction_interval_secs=HOUR, eviction_threshold=15.0,
                             hours_per_tick=0.0)
    assert wait_until(lambda: engine.maintenance_status()["sweep_count"] >= 1)
    engine.stop_maintenance()
    assert [engine.pack_exists(p) for p in (low, kept, scheduled)] == [False, True, False]
    status = engine.maintenance_status()
    # The scheduled eviction is not counted as a sweep's own.
    assert status["total_packs_evicted"] == 1 and status["compaction_count"] == 0
    assert status["last_compaction_epoch_secs"] is None and engine.list_scheduled() == []


def test_hours_per_tick_advances_governance_time(engine):
    pack = write_pack(engine, 0, salience=100.0)
    started = time.monotonic()
    engine.start_maintenance(0.1, HOUR, 0.0, 24.0)  # one governance day per sweep
    assert wait_until(lambda: engine.maintenance_status()["sweep_count"] >= 2)
    engine.stop_maintenance()
    ran_for = time.monotonic() - started
    sweeps = engine.maintenance_status()["sweep_count"]
    # The sweeps keep their interval: a tenth of a second apart at least.
    assert 2 <= sweeps <= ran_for / 0.1 + 1
    assert engine.pack_importance(pack) == pytest.approx(100 * 0.995**sweeps, rel=1e-5)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((-1.0,), {}, ValueError, "invalid argument: cannot convert float seconds to a duration: value is negative"),
    ((HOUR, -0.5), {}, ValueError, "invalid argument: cannot convert float seconds to a duration: value is negative"),
    ((float("nan"),), {}, ValueError,
     "invalid argument: cannot convert float seconds to a duration: value is either too big or NaN"),
    ((), {"compaction_interval_secs": 1e300}, ValueError,
     "invalid argument: cannot convert float seconds to a duration: value is either too big or NaN"),
    (("1",), {}, TypeError, "argument 'sweep_interval_secs': must be real number, not str"),
    ((), {"hours_per_tick": None}, TypeError, "argument 'hours_per_tick': must be real number, not NoneType"),
    ((), {"eviction_threshold": []}, TypeError, "argument 'eviction_threshold': must be real number, not list"),
    ((1, 2, 3, 4, 5), {}, TypeError,
     "Engine.start_maintenance() takes from 0 to 4 positional arguments but 5 were given"),
    ((), {"interval": 1}, TypeError, "Engine.start_maintenance() got an unexpected keyword argument 'interval'"),
])
def test_start_argument_errors_change_nothing(engine, args, kwargs, error, message):
    engine.start_maintenance(0.0, HOUR)
    assert wait_until(lambda: engine.maintenance_status()["sweep_count"] >= 1)
    engine.stop_maintenance()
    kept = engine.maintenance_status()
    with pytest.raises(error) as caught:
        engine.start_maintenance(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message
    assert engine.is_maintenance_running() is False and engine.maintenance_status() == kept


def test_the_parameterless_controls_take_no_arguments(engine):
    for name in ("stop_maintenance", "is_maintenance_running", "maintenance_status"):
        with pytest.raises(TypeError, match=rf"^Engine\.{name}\(\) takes no arguments \(1 given\)$"):
            getattr(engine, name)(1)


def test_start_while_another_call_holds_the_object_is_refused(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "buffered"), 1000)
    engine.mem_write_batch_packs([(1, key(0), [], 50.0, None)])
    engine.mem_write_pack(1, key(1), [], 50.0)  # queued: a confirmed read waits for it
    untouched = engine.pack_importance(1)
    outcome = {}

    def read():
        outcome["packs"] = engine.mem_read_pack(key(0), 1, mode="confirmed", timeout_ms=int(DEADLINE * 1000))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        # Its read has touched the pack: the reader is past the read and holds
        # the object shared until the flush below lets its wait end.
        assert wait_until(lambda: engine.pack_importance(1) > untouched)
        for control in (engine.start_maintenance, engine.stop_maintenance):
            with pytest.raises(RuntimeError) as caught:
                control()
            assert str(caught.value) == "Already borrowed"
    finally:
        engine.flush_buffer()
        reader.join(DEADLINE)
    assert not reader.is_alive() and [pack["pack_id"] for pack in outcome["packs"]] == [1]
    assert engine.is_maintenance_running() is False


def test_calls_during_a_stop_are_refused(engine, refused_during_stop):
    write_pack(engine, 0)
    refused = refused_during_stop(engine, (engine.pack_count, engine.is_maintenance_running,
                                           engine.maintenance_status, lambda: engine.mem_read_pack(key(0), 1)))
    assert refused == {"Already mutably borrowed"}
    assert engine.is_maintenance_running() is False and engine.pack_count() == 1


@pytest.mark.parametrize("on_another_thread", [False, True])
def test_dropping_a_running_engine_stops_its_thread_and_closes_it(path, on_another_thread):
    engine = _native.Engine(path)
    write_pack(engine, 0, salience=50.0)
    before = maintenance_threads()
    engine.start_maintenance(0.0, 0.0, 15.0, 0.0)  # busy: always inside or between engine steps
    assert wait_until(lambda: engine.maintenance_status()["sweep_count"] >= 1)
    holder = [engine]
    del engine
    started = time.monotonic()
    if on_another_thread:
        dropper = threading.Thread(target=holder.clear)
        dropper.start()
        dropper.join(DEADLINE)
        assert not dropper.is_alive()
    else:
        holder.clear()
    gc.collect()
    assert time.monotonic() - started < DEADLINE
    # Joined before the drop returned, the thread may still show in the task
    # list for a moment.
    assert wait_until(lambda: maintenance_threads() == before)
    reopened = _native.Engine(path)
    assert reopened.pack_count() == 1 and reopened.maintenance_status() == NEVER_STARTED


def test_reads_and_writes_run_beside_maintenance(engine):
    engine.start_maintenance(0.0, 0.0, 0.0, 0.0)
    for seed in range(20):
        pack = write_pack(engine, seed, salience=50.0)
        assert len(engine.mem_read_pack(key(seed), 1)) == 1 and engine.pack_exists(pack)
    assert wait_until(lambda: engine.maintenance_status()["compaction_count"] >= 1)
    assert engine.pack_count() == 20


def test_reads_progress_beside_back_to_back_sweeps(engine):
    # A zero interval: the thread sweeps, lets go and asks again at once.
    # Every read that waited gets its turn before the next sweep, so reads
    # and sweeps both keep going; before, the thread could take the lock
    # straight back again and again while a read waited.
    keys = np.random.default_rng(0).standard_normal((20_000, DIM)).astype(np.float32)
    payload = [(0, np.ones(4, np.float32))]
    engine.mem_write_batch_packs([(1, k, payload, 50.0, None) for k in keys])
    engine.start_maintenance(0.0, HOUR, 0.0, 0.0)
    assert wait_until(lambda: engine.maintenance_status()["sweep_count"] >= 1)

    sweeps_seen = []

    def reads():
        for query in keys[:200]:
            assert len(engine.mem_read_pack(query, 1)) == 1
            sweeps_seen.append(engine.maintenance_status()["sweep_count"])

    reader = threading.Thread(target=reads, daemon=True)
    reader.start()
    reader.join(60.0)  # generous: each read waits for about one sweep of a few milliseconds
    assert not reader.is_alive() and len(sweeps_seen) == 200
    assert sweeps_seen[-1] > sweeps_seen[0]  # the sweeps went on between the reads
    assert engine.pack_count() == 20_000
