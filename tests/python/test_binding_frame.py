"""The call frame, run through the binding probe: object borrows, the engine
lock taken without blocking while attached, error mapping and poisoning, and
many threads with the garbage collector running beside them."""
import gc
import threading

import pytest
from conftest import wait_until

probe = pytest.importorskip("_binding_probe")

DEADLINE = 10.0  # seconds: only ever reached when something hangs
HOLD_MS = 10_000  # a hold lasts until the test opens the gate; this caps it when the test never gets there


def in_thread(target, *args):
    outcome = {}

    def run():
        try:
            outcome["value"] = target(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def raises_runtime(call, message):
    try:
        call()
    except RuntimeError as error:
        return str(error) == message
    return False


# --- object borrows ---------------------------------------------------------


def test_exclusive_borrow_refuses_while_a_call_holds_the_object():
    p = probe.Probe()
    thread, outcome = in_thread(p.read_detached, HOLD_MS)
    assert wait_until(lambda: p.holding() == 1)
    assert raises_runtime(lambda: p.hold_exclusive_borrow(0), "Already borrowed")
    p.open_gate()
    thread.join(DEADLINE)
    assert outcome == {"value": 0}
    p.hold_exclusive_borrow(0)  # free again


def test_calls_are_refused_while_the_exclusive_borrow_is_held():
    p = probe.Probe()
    thread, outcome = in_thread(p.hold_exclusive_borrow, HOLD_MS)
    assert wait_until(lambda: p.holding() == 1)
    for call in (p.read, p.borrow_word):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            call()
    p.open_gate()
    thread.join(DEADLINE)
    assert "error" not in outcome
    assert p.borrow_word() == 1  # only this call


def test_shared_borrows_do_not_conflict():
    p = probe.Probe()
    threads = [in_thread(p.read_detached, HOLD_MS) for _ in range(4)]
    assert wait_until(lambda: p.holding() == 4)  # all four inside the shared engine lock at once
    assert p.borrow_word() == 5  # the four, plus this call
    p.open_gate()
    for thread, outcome in threads:
        thread.join(DEADLINE)
        assert outcome == {"value": 0}


@pytest.mark.parametrize("kind", ["engine_error", "std_exception", "bad_alloc", "unknown", "abnormal_shared"])
def test_borrow_is_released_on_every_failure_path(kind):
    p = probe.Probe()
    with pytest.raises(BaseException):
        p.fail(kind)
    with pytest.raises(TypeError):
        p.read("not an int")
    assert p.borrow_word() == 1
    p.hold_exclusive_borrow(0)


def test_receiver_of_the_wrong_class_is_refused():
    with pytest.raises(TypeError):
        probe.Probe.read(object())


# --- error mapping ----------------------------------------------------------


@pytest.mark.parametrize(
    "kind,error,message",
    [
        ("engine_error", RuntimeError, "pack not found: 7"),
        ("engine_value_error", ValueError, "pack not found: 7"),
        ("bad_alloc", MemoryError, ""),
    ],
)
def test_errors_map_to_builtin_exceptions(kind, error, message):
    with pytest.raises(error) as caught:
        probe.Probe().fail(kind)
    assert type(caught.value) is error and str(caught.value) == message


@pytest.mark.parametrize(
    "kind,message",
    [
        ("std_exception", "an unexpected C++ exception"),
        ("unknown", "the operation ended abnormally"),
        ("abnormal_shared", "the operation ended abnormally"),
    ],
)
def test_abnormal_terminations_raise_a_base_exception_not_an_exception(kind, message):
    p = probe.Probe()
    with pytest.raises(BaseException) as caught:
        try:
            p.fail(kind)
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("an abnormal termination was caught as an Exception")
    error_type = type(caught.value)
    assert error_type.__bases__ == (BaseException,)
    assert error_type.__name__ == "AbnormalTermination"
    assert str(caught.value) == message
    assert not p.is_poisoned()  # nothing held the lock exclusively
    assert p.read() == 0


def test_abnormal_termination_under_the_exclusive_lock_poisons_it_for_good():
    p = probe.Probe()
    p.write()
    with pytest.raises(BaseException, match="governance mutex poisoned"):
        p.fail("abnormal_exclusive")
    assert p.is_poisoned()
    for call in (p.read, p.read_detached, p.write, p.write_attached, p.read):
        with pytest.raises(RuntimeError, match="^engine lock poisoned$"):
            call()
    # What takes no engine lock keeps working.
    p.hold_exclusive_borrow(0)
    assert p.borrow_word() == 1


# --- never block while attached ---------------------------------------------


@pytest.mark.parametrize("waiter", ["read", "write_attached"])
def test_an_attached_call_waits_for_the_engine_lock_detached(waiter):
    """While an attached call waits for the engine lock, other Python threads
    keep running (with the interpreter lock, they could not if it waited
    attached)."""
    p = probe.Probe()
    holder, held = in_thread(p.write, HOLD_MS)
    assert wait_until(lambda: p.holding() == 1)  # the writer holds the lock until the gate opens
    waiter_thread, waited = in_thread(getattr(p, waiter))
    # The waiter takes its object borrow attached, and nothing in its call lets
    # go of the interpreter before the lock wait: this thread sees the borrow
    # only once the waiter waits detached. Waiting attached, it would keep
    # every other thread out until the hold's cap, and then be done.
    assert wait_until(lambda: p.borrow_word() == 3)  # the writer, the waiter, and this call
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    progressed = wait_until(lambda: ticks[0] > 1000, timeout=DEADLINE)
    stop.set()
    ticker.join(DEADLINE)
    still_waiting = waiter_thread.is_alive() and p.holding() == 1
    p.open_gate()
    holder.join(DEADLINE)
    waiter_thread.join(DEADLINE)
    assert progressed and still_waiting
    assert held == {"value": 1}
    assert waited == {"value": 1 if waiter == "read" else 2}


class Finalized:
    count = 0

    def __init__(self, probe_object):
        self.probe_object = probe_object
        self.cycle = self

    def __del__(self):
        # A finaliser that calls into the frame, run by the collector on
        # whichever thread triggers it.
        Finalized.count += 1
        self.probe_object.read()


def test_many_threads_through_one_object_with_the_collector_running_never_hang(run_beside_collector):
    p = probe.Probe()

    def worker(index, stop):
        while not stop.is_set():
            Finalized(p)
            if index % 3 == 0:
                p.write()
            elif index % 3 == 1:
                p.read_detached()
            else:
                p.read()
            p.write_attached()

    hung, errors = run_beside_collector(worker, workers=8, deadline=DEADLINE)
    assert hung == [], "a thread hung"
    assert errors == []
    gc.collect()
    assert Finalized.count > 0
    assert p.read() > 0
