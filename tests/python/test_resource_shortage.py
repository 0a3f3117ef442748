"""Shortage of memory, file size and threads: every call either does its work
or fails with an honest error, nothing a failed call touched shows up later,
and the handle keeps working once the resource is back. Each case runs in a
child process with a deadline, as a cap it sets could otherwise take the test
run down with it."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

CHILD_DEADLINE = 300  # seconds: only a hang reaches it


THREAD_STACK = 8 << 20


def set_thread_stack_size():
    """A new thread's stack is as large as the stack limit the process
    started with. Set before the child starts, so a cap's margin compares
    with the same stack whatever limit the machine running the tests has."""
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    wanted = THREAD_STACK if hard == resource.RLIM_INFINITY else min(THREAD_STACK, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (wanted, hard))


def run_child(source, *args):
    """Runs `source` in a fresh interpreter with the module's path; returns
    the completed process (its output captured). The memory a cap leaves is
    what the call gets: large blocks are mapped and unmapped one by one, not
    kept by the allocator from earlier calls, and every thread allocates from
    the main heap. A thread's first allocation would otherwise reserve an
    arena of its own, mapping twice its size and unmapping the excess; the
    worker threads an open starts may do so at any moment after it returns,
    so a cap set then could find tens of MiB more room than it was measured
    to leave."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["MALLOC_MMAP_THRESHOLD_"] = env["MALLOC_TRIM_THRESHOLD_"] = str(128 * 1024)
    env["MALLOC_ARENA_MAX"] = "1"
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source), *args],
        env=env,
        preexec_fn=set_thread_stack_size,
        capture_output=True,
        text=True,
        timeout=CHILD_DEADLINE,
    )


# The child's common part: an address-space cap a given number of bytes above
# what the process maps now, lifted again after the call, and the check that
# the handle still writes and reads.
MEMORY_PRELUDE = """
import resource, sys
import numpy as np
import _native

SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

def mapped_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

def capped(call, margin):
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + margin, HARD))
    try:
        call()
        return "ok"
    except MemoryError:
        return "memory"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))

def key(seed, dim=64):
    return np.random.default_rng(seed).standard_normal(dim).astype(np.float32)

def layers(seed, values):
    rng = np.random.default_rng(seed)
    return [(i, rng.standard_normal(values).astype(np.float32)) for i in range(4)]

def still_works(engine, seed):
    loud = key(seed) * 100  # scores far above any stored key
    pack = engine.mem_write_pack(1, loud, layers(seed, 64), 0.9, "after")
    found = engine.mem_read_pack(loud, 1)
    assert found and found[0]["pack_id"] == pack, found
    assert engine.pack_text(pack) == "after"

MIB = 1 << 20

def sweep(attempt, after):
    # Calls attempt(n) under ever larger caps, and after(n) with the cap
    # lifted, until an attempt succeeds; then again at fine steps over the
    # last band, where the call gets furthest before it runs short.
    n, short, margin = 0, None, 0
    for margin in range(0, 256 * MIB, 4 * MIB):
        outcome = capped(lambda: attempt(n), margin)
        print(outcome)
        after(n)
        n += 1
        if outcome == "ok":
            break
        short = margin
    if short is not None:
        for fine in range(short, margin, 256 * 1024):
            print(capped(lambda: attempt(n), fine))
            after(n)
            n += 1
"""

MEMORY_CASES = {
    "single write": """
        engine = _native.Engine(sys.argv[1])
        big = layers(0, 1 << 21)
        sweep(lambda n: engine.mem_write_pack(1, key(n), big, 0.9, "big"), lambda n: still_works(engine, 1000 + n))
    """,
    "batch write": """
        engine = _native.Engine(sys.argv[1])
        batch = [(1, key(i), layers(i, 1 << 19), 0.9, None) for i in range(8)]
        sweep(lambda n: engine.mem_write_batch_packs(batch), lambda n: still_works(engine, 1000 + n))
    """,
    "flush of queued packs": """
        engine = _native.Engine.open_with_write_buffer(sys.argv[1], 1000)
        queued = [engine.mem_write_pack(1, key(i), layers(i, 1 << 19), 0.9, None) for i in range(8)]
        sweep(lambda n: engine.flush_buffer(), lambda n: engine.pack_count())  # a poisoned lock raises
        assert all(engine.pack_exists(pack) for pack in queued)
    """,
    "read of many large packs": """
        engine = _native.Engine(sys.argv[1])
        engine.mem_write_batch_packs([(1, key(i), layers(i, 1 << 19), 0.9, None) for i in range(12)])
        sweep(lambda n: engine.mem_read_pack(key(0), 12), lambda n: still_works(engine, 1000 + n))
    """,
    "first open of a large store": """
        path = sys.argv[1]
        opened = []
        def open_engine(n):
            opened.clear()
            opened.append(_native.Engine(path, vamana_threshold=64))
        def check(n):
            if opened:
                assert opened[0].has_vamana()
                assert opened[0].pack_count() >= 40000
                still_works(opened[0], 1000 + n)  # one more pack each time
            opened.clear()
        sweep(open_engine, check)
    """,
}

# Stores some cases start from, written by a child of their own so that the
# capped child maps nothing but what its own calls need.
MEMORY_SEEDS = {
    "first open of a large store": """
        seeded = _native.Engine(sys.argv[1], vamana_threshold=1 << 40)
        for first in range(0, 40000, 4000):
            seeded.mem_write_batch_packs(
                [(1, key(i), [(0, key(i, 32))], 0.5, None) for i in range(first, first + 4000)])
    """,
}


@pytest.mark.parametrize("case", sorted(MEMORY_CASES))
def test_a_call_short_of_memory_fails_cleanly_and_the_handle_recovers(tmp_path, case):
    path = str(tmp_path / "e")
    if case in MEMORY_SEEDS:
        seeded = run_child(MEMORY_PRELUDE + textwrap.dedent(MEMORY_SEEDS[case]), path)
        assert seeded.returncode == 0, seeded.stderr[-4000:]
    result = run_child(MEMORY_PRELUDE + textwrap.dedent(MEMORY_CASES[case]), path)
    assert result.returncode == 0, (result.returncode, result.stdout[-2000:], result.stderr[-4000:])
    outcomes = result.stdout.split()
    # The margins reach from far too little to enough: both ends were seen.
    assert "memory" in outcomes and "ok" in outcomes, outcomes


# The child's part for a file-size cap: SIGXFSZ is ignored by the interpreter,
# so a write past the cap fails with EFBIG instead of ending the process.
FSIZE_PRELUDE = """
import os, resource, sys
import numpy as np
import _native

SOFT, HARD = resource.getrlimit(resource.RLIMIT_FSIZE)

def key(seed, dim=16):
    return np.random.default_rng(seed).standard_normal(dim).astype(np.float32)

def capped_files(limit):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, HARD))

def lifted():
    resource.setrlimit(resource.RLIMIT_FSIZE, (SOFT, HARD))

def largest_file(path):
    return max(os.path.getsize(os.path.join(path, name)) for name in os.listdir(path)
               if os.path.isfile(os.path.join(path, name)))
"""


@pytest.mark.parametrize("write", ["mem_write_pack", "mem_write_batch_packs"])
def test_a_write_whose_text_append_fails_is_absent_after_reopen(tmp_path, write):
    source = FSIZE_PRELUDE + textwrap.dedent("""
        path = sys.argv[1]
        engine = _native.Engine(path)
        kept = engine.mem_write_pack(1, key(0), [(0, key(1))], 0.9, "kept")
        # Room for the cells, none for a text longer than every file so far.
        limit = largest_file(path) + (1 << 16)
        text = "x" * (2 * limit)
        capped_files(limit)
        try:
            if sys.argv[2] == "mem_write_pack":
                engine.mem_write_pack(1, key(2), [(0, key(3))], 0.9, text)
            else:
                engine.mem_write_batch_packs([(1, key(2), [(0, key(3))], 0.9, None),
                                              (1, key(4), [(0, key(5))], 0.9, text)])
            raise SystemExit("the write past the file-size cap succeeded")
        except RuntimeError as error:
            print("refused:", error)
        finally:
            lifted()
        assert engine.pack_count() == 1
        again = engine.mem_write_pack(1, key(6), [(0, key(7))], 0.9, "again")
        del engine
        reopened = _native.Engine(path)
        assert sorted(row["pack_id"] for row in reopened.list_packs(fetch_text=False)) == [kept, again]
        assert sorted(p["pack_id"] for p in reopened.mem_read_pack(key(2), 5)) == [kept, again]
        assert reopened.pack_text(again) == "again"
    """)
    result = run_child(source, str(tmp_path / "e"), write)
    assert result.returncode == 0, (result.stdout[-2000:], result.stderr[-4000:])
    assert "refused:" in result.stdout


def test_an_open_whose_graph_save_fails_serves_reads_and_saves_it_later(tmp_path):
    source = FSIZE_PRELUDE + textwrap.dedent("""
        path = sys.argv[1]
        seeded = _native.Engine(path, vamana_threshold=1 << 40)
        seeded.mem_write_batch_packs([(1, key(i), [(0, key(i, 8))], 0.5, "t%d" % i) for i in range(3000)])
        del seeded
        # Every file the open writes is small but the graph's.
        capped_files(4096)
        try:
            engine = _native.Engine(path, vamana_threshold=64)
        finally:
            lifted()
        assert engine.has_vamana()
        assert not os.path.exists(os.path.join(path, "vamana.idx"))
        assert "cdw_graph_save_failures_total 1" in engine.metrics_prometheus_text()
        found = engine.mem_read_pack(key(7), 3)
        assert len(found) == 3 and all(p["text"] == "t%d" % (p["pack_id"] - 1) for p in found)
        engine.flush()
        assert os.path.getsize(os.path.join(path, "vamana.idx")) > 4096
    """)
    result = run_child(source, str(tmp_path / "e"))
    assert result.returncode == 0, (result.stdout[-2000:], result.stderr[-4000:])


def test_a_maintenance_thread_that_cannot_start_is_a_runtime_error(tmp_path):
    source = MEMORY_PRELUDE + textwrap.dedent("""
        engine = _native.Engine(sys.argv[1])
        # A thread's stack is mapped when it starts: with no address space
        # left for one, the system refuses the thread. The stack is as large
        # as the stack limit this process started with.
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + min(1 << 20, stack // 2), HARD))
        try:
            engine.start_maintenance()
            raise SystemExit("the thread started with a %d-byte stack limit" % stack)
        except RuntimeError as error:
            print(error)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        assert not engine.is_maintenance_running()
        engine.start_maintenance()
        assert engine.is_maintenance_running()
        engine.stop_maintenance()
        still_works(engine, 1)
    """)
    result = run_child(source, str(tmp_path / "e"))
    assert result.returncode == 0, (result.stdout[-2000:], result.stderr[-4000:])
    assert result.stdout.startswith("failed to spawn maintenance thread: "), result.stdout


# A buffered write whose flush of the filled buffer fails: that call raises
# and leaves nothing queued; the packs of the calls that got their ids stay
# queued and are stored by the next flush, live and after a reopen.
def test_a_failed_flush_of_the_write_buffer_keeps_the_packs_whose_ids_were_returned(tmp_path):
    source = FSIZE_PRELUDE + textwrap.dedent("""
        path = sys.argv[1]
        engine = _native.Engine.open_with_write_buffer(path, 4)
        queued = [engine.mem_write_pack(1, key(i), [(0, key(10 + i))], 0.9, "t%d" % i) for i in range(3)]
        # The fourth fills the buffer; its text cannot be appended.
        limit = largest_file(path) + (1 << 16)
        capped_files(limit)
        try:
            engine.mem_write_pack(1, key(3), [(0, key(13))], 0.9, "x" * (2 * limit))
            raise SystemExit("the write past the file-size cap succeeded")
        except RuntimeError as error:
            print("refused:", error)
        finally:
            lifted()
        assert engine.pack_count() == 0
        assert engine.durable_offset() == 0, engine.durable_offset()
        engine.flush_buffer()
        engine.flush()
        stored = lambda e: sorted(row["pack_id"] for row in e.list_packs(fetch_text=False))
        assert stored(engine) == queued, stored(engine)
        assert engine.durable_offset() == 4
        del engine
        reopened = _native.Engine(path)
        assert stored(reopened) == queued, stored(reopened)
        assert [reopened.pack_text(pack) for pack in queued] == ["t0", "t1", "t2"]
    """)
    result = run_child(source, str(tmp_path / "e"))
    assert result.returncode == 0, (result.stdout[-2000:], result.stderr[-4000:])
    assert "refused:" in result.stdout


# A buffered write that fills the buffer and runs short of memory in the
# flush it starts raises MemoryError and leaves its pack out of the queue: a
# retry must not store it twice. One that returns an id has its pack stored.
def test_a_buffered_write_short_of_memory_leaves_nothing_queued(tmp_path):
    source = MEMORY_PRELUDE + textwrap.dedent("""
        path = sys.argv[1]
        engine = _native.Engine.open_with_write_buffer(path, 2)
        small = [(0, key(0, 16))]
        # Starts the codec threads, whose stacks a capped call could not map.
        returned = engine.mem_write_batch_packs([(1, key(i), small, 0.9, None) for i in range(4)])
        stored = lambda e: sorted(row["pack_id"] for row in e.list_packs(fetch_text=False))
        outcomes = []
        for margin in range(256 * 1024, 8 * MIB, 256 * 1024):
            returned.append(engine.mem_write_pack(1, key(len(returned)), small, 0.9, None))  # queued
            filling = key(len(returned))
            got = [None]  # assigned in place: nothing allocated after the write returns
            outcome = capped(lambda: got.__setitem__(0, engine.mem_write_pack(1, filling, small, 0.9, None)), margin)
            outcomes.append(outcome)
            if got[0] is not None:
                returned.append(got[0])
            engine.flush_buffer()
            assert stored(engine) == sorted(returned), (margin, stored(engine), returned)
        print(" ".join(outcomes))
        del engine
        assert stored(_native.Engine(path)) == sorted(returned)
    """)
    result = run_child(source, str(tmp_path / "e"))
    assert result.returncode == 0, (result.returncode, result.stdout[-2000:], result.stderr[-4000:])
    outcomes = result.stdout.split()
    assert "memory" in outcomes and "ok" in outcomes, outcomes
