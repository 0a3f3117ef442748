"""Shared setup: the test-only binding probe is built beside the module's
output directory (<build>/python-probe next to <build>/python); waiting for
a condition under a deadline (`wait_until`, imported by the test modules);
the environment of a child interpreter that imports the module (`child_env`);
the fixtures of the method tests that need one fresh engine; the calls made
while another thread stops an engine's maintenance; and many threads run
beside the garbage collector."""
import gc
import importlib.util
import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest


def _add_probe_directory():
    spec = importlib.util.find_spec("_native")
    bases = [pathlib.Path(spec.origin).parent] if spec and spec.origin else []
    bases += [pathlib.Path(entry) for entry in sys.path if entry]
    for base in bases:
        candidate = base.parent / "python-probe"
        if candidate.is_dir():
            sys.path.insert(0, str(candidate))
            return


_add_probe_directory()

WAIT_DEADLINE = 30.0  # seconds: a loaded machine never reaches it, only a hang does


def wait_until(condition, timeout=WAIT_DEADLINE):
    """Polls `condition` until it holds or `timeout` seconds pass; returns
    whether it held. Tests wait for what they need to see this way, never by
    a fixed sleep."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= end:
            return condition()
        time.sleep(0.001)
    return True


def child_env():
    """The environment of a child interpreter: this one's, with PYTHONPATH
    set to the built module's directory alone, so the child imports it."""
    import _native  # here, not at the top: the module's path is set up above

    return dict(os.environ, PYTHONPATH=str(pathlib.Path(_native.__file__).parent))


def encoded_token_key(rows):
    """The encoded per-token key of a token matrix (rows × token dimension),
    as a pack write encodes it: the header, then the rows."""
    import _native  # here, not at the top: the module's path is set up above

    header = np.zeros(_native.ENCODING_HEADER_SIZE, np.float32)
    header[0] = _native.ENCODING_SENTINEL
    header[_native.ENCODING_N_TOKENS_IDX], header[_native.ENCODING_DIM_IDX] = rows.shape
    return np.concatenate([header, np.asarray(rows, np.float32).ravel()]).astype(np.float32)


@pytest.fixture
def path(tmp_path):
    """The directory of a fresh engine (not created yet)."""
    return str(tmp_path / "e")


@pytest.fixture
def engine(path):
    """A fresh engine at `path`. Test files whose engine needs more (stored
    packs, a stopped maintenance thread) define their own."""
    import _native

    return _native.Engine(path)


@pytest.fixture
def refused_during_stop():
    """Starts the engine's maintenance and, while another thread stops it,
    makes each of `calls` over and over; returns the messages of the
    RuntimeErrors they raised. Starts and stops again until a stop was
    caught refusing something, or the deadline passed."""

    def collect(engine, calls):
        refused = set()
        end = time.monotonic() + WAIT_DEADLINE
        while not refused and time.monotonic() < end:
            # Stopped at once, the thread is still in its first one-second nap
            # (or not even in it): the stop holds the object until that ends.
            engine.start_maintenance()
            stopper = threading.Thread(target=engine.stop_maintenance)
            stopper.start()
            while stopper.is_alive():
                for call in calls:
                    try:
                        call()
                    except RuntimeError as error:
                        refused.add(str(error))
            stopper.join()  # it has ended: the loop above ran until it did
        return refused

    return collect


@pytest.fixture
def run_beside_collector():
    """Runs `worker(index, stop)` on `workers` daemon threads beside one that
    keeps running the cyclic garbage collector; sets `stop` once `seconds`
    have passed and every thread has gone round its loop at least once or
    ended (or, when one hangs, once `deadline` seconds have passed); and
    joins every thread (waiting at most `deadline` seconds for each). Returns
    the threads still alive and what the workers raised."""

    def run(worker, workers, deadline, seconds=1.5):
        stop = threading.Event()
        errors = []
        views = [_CountedStop(stop) for _ in range(workers + 1)]

        def guarded(index):
            try:
                worker(index, views[index])
            except BaseException as error:  # noqa: BLE001 - handed to the test
                errors.append(error)

        def collector():
            while not views[-1].is_set():
                gc.collect()

        threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(workers)]
        threads.append(threading.Thread(target=collector, daemon=True))
        for thread in threads:
            thread.start()
        stop.wait(seconds)
        wait_until(lambda: all(view.rounds >= 1 or not thread.is_alive() for view, thread in zip(views, threads)),
                   timeout=deadline)
        stop.set()
        for thread in threads:
            thread.join(deadline)
        return [thread for thread in threads if thread.is_alive()], errors

    return run


class _CountedStop:
    """The stop flag as one looping thread sees it: every look after the
    first ends a round of the loop."""

    def __init__(self, stop):
        self._stop = stop
        self._looks = 0

    @property
    def rounds(self):
        return max(self._looks - 1, 0)

    def is_set(self):
        self._looks += 1
        return self._stop.is_set()
