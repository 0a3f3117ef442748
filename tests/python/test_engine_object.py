"""Constructing, representing and dropping Engine objects, and the one
writer of a directory."""
import gc
import os
import pathlib
import select
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import child_env

import _native

DEADLINE = 30.0


def test_constructor_creates_the_directory_and_repr_shows_the_path_as_given(tmp_path):
    path = str(tmp_path / "new" / "engine dir")
    engine = _native.Engine(path)
    assert os.path.isdir(path)
    assert repr(engine) == f"Engine(path='{path}', cells=0)"


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"segment_size": None, "vamana_threshold": None}, {"segment_size": 1 << 20}, {"vamana_threshold": 5},
     {"segment_size": 1 << 20, "vamana_threshold": 5}],
)
def test_optional_arguments(tmp_path, kwargs):
    engine = _native.Engine(str(tmp_path / "e"), **kwargs)
    assert repr(engine).endswith("cells=0)")


@pytest.mark.parametrize(
    "args,kwargs,error,message",
    [
        ((123,), {}, TypeError,
         "argument 'path': 'int' object is not an instance of 'str' or 'os.PathLike'"),
        ((b"p",), {}, TypeError,
         "argument 'path': a bytes path is not accepted: pass a str or an os.PathLike whose os.fspath() is a str"),
        (("{dir}",), {"segment_size": 1.5}, TypeError,
         "argument 'segment_size': 'float' object cannot be interpreted as an integer"),
        (("{dir}",), {"vamana_threshold": -1}, OverflowError, "can't convert negative int to unsigned"),
        (("{dir}", 1 << 20), {"vamana_threshold": "x"}, TypeError,
         "argument 'vamana_threshold': 'str' object cannot be interpreted as an integer"),
        ((), {}, TypeError, "Engine.__new__() missing 1 required positional argument: 'path'"),
        (("{dir}", 1, 2, 3), {}, TypeError, "Engine.__new__() takes from 1 to 3 positional arguments but 4 were given"),
        (("{dir}",), {"segment": 1}, TypeError, "Engine.__new__() got an unexpected keyword argument 'segment'"),
    ],
)
def test_constructor_argument_errors_open_nothing(tmp_path, args, kwargs, error, message):
    directory = tmp_path / "never"
    args = tuple(str(directory) if a == "{dir}" else a for a in args)
    with pytest.raises(error) as caught:
        _native.Engine(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message
    assert not directory.exists()


def test_open_failure_is_a_runtime_error_with_the_engine_message(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError, match="^storage I/O error: "):
        _native.Engine(str(blocker / "engine"))


def test_engine_dropped_on_another_thread_closes_and_can_be_reopened(tmp_path):
    path = str(tmp_path / "e")
    box = [_native.Engine(path)]

    def drop():
        box.pop()
        gc.collect()

    thread = threading.Thread(target=drop)
    thread.start()
    thread.join(DEADLINE)
    assert not thread.is_alive() and box == []
    made = []
    maker = threading.Thread(target=lambda: made.append(_native.Engine(path)))
    maker.start()
    maker.join(DEADLINE)
    assert repr(made.pop()) == f"Engine(path='{path}', cells=0)"


ENGINES_PER_WORKER = 60  # two descriptors each at most: well below a limit of 1,024


def test_many_threads_with_the_collector_running_never_hang(tmp_path, run_beside_collector):
    shared = _native.Engine(str(tmp_path / "shared"))

    def worker(index, stop):
        count = 0
        while not stop.is_set():
            repr(shared)
            # Every engine holds its files open until it is collected, and a
            # collected engine closes them detached, so workers can outrun the
            # collector by thousands of engines: running out of descriptors
            # is not what this test is about. Each makes a bounded number.
            if count < ENGINES_PER_WORKER:
                own = _native.Engine(str(tmp_path / f"own{index}-{count % 3}"))
                cycle = [own]
                cycle.append(cycle)  # only the collector frees it
            count += 1

    hung, errors = run_beside_collector(worker, workers=6, deadline=DEADLINE)
    assert hung == [], "a thread hung"
    assert errors == []


def test_paths_with_an_embedded_nul_are_refused(tmp_path):
    # The system would read such a path only up to the NUL and so name another
    # directory; nothing may be created there.
    cut = tmp_path / "e"
    with pytest.raises(RuntimeError, match="path contains a NUL byte"):
        _native.Engine(str(cut) + "\0/x")
    assert not cut.exists()
    engine = _native.Engine(str(tmp_path / "ok"))
    with pytest.raises(RuntimeError, match="path contains a NUL byte"):
        engine.snapshot(str(tmp_path / "s.tar") + "\0/x")
    assert not (tmp_path / "s.tar").exists()


def write_pack(engine, seed):
    key = np.random.default_rng(seed).standard_normal(8).astype(np.float32)
    return engine.mem_write_pack(1, key, [(0, np.ones(4, np.float32))], 10.0)


def read_only_message(path):
    return (f"storage I/O error: engine directory {path} is open for writing by another handle; "
            "this handle is read-only")


def test_a_second_handle_is_a_reader_until_the_first_is_gone(tmp_path):
    # Both handles once handed out pack 1, and a reopen found only one of them.
    path = str(tmp_path / "e")
    first = _native.Engine(path)
    second = _native.Engine(path)
    assert write_pack(first, 1) == 1
    with pytest.raises(RuntimeError) as refused:
        write_pack(second, 2)
    assert str(refused.value) == read_only_message(path)
    assert second.refresh() is None
    assert second.pack_exists(1) and second.pack_count() == 1

    del first
    gc.collect()
    assert second.refresh() is None
    assert write_pack(second, 2) == 2
    del second
    gc.collect()
    reopened = _native.Engine(path)
    assert reopened.pack_count() == 2 and reopened.pack_exists(1) and reopened.pack_exists(2)


@pytest.mark.parametrize("set_text", [
    lambda engine, pack: engine.set_pack_text(pack, "from the reader"),
    lambda engine, pack: engine.set_pack_texts([(pack, "from the reader")]),
], ids=["set_pack_text", "set_pack_texts"])
def test_a_reader_refuses_to_set_a_pack_text(tmp_path, set_text):
    path = str(tmp_path / "e")
    writer = _native.Engine(path)
    pack = write_pack(writer, 1)
    reader = _native.Engine(path)
    with pytest.raises(RuntimeError) as refused:
        set_text(reader, pack)
    assert str(refused.value) == read_only_message(path)
    assert reader.pack_text(pack) is None
    del reader, writer
    gc.collect()
    assert _native.Engine(path).pack_text(pack) is None


HOLDER = """
import sys
import numpy as np
import _native
engine = _native.Engine(sys.argv[1])
engine.mem_write_pack(1, np.ones(8, np.float32), [(0, np.ones(4, np.float32))], 10.0)
print("written", flush=True)
sys.stdin.readline()  # keeps the engine, and with it the directory, until told to end
"""


def test_a_handle_in_another_process_keeps_this_one_a_reader_until_it_ends(tmp_path):
    path = str(tmp_path / "e")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(_native.__file__).parent))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=env)
    try:
        readable, _, _ = select.select([holder.stdout], [], [], DEADLINE)
        assert readable and holder.stdout.readline() == "written\n"
        engine = _native.Engine(path)
        with pytest.raises(RuntimeError) as refused:
            write_pack(engine, 2)
        assert str(refused.value) == read_only_message(path)
        assert engine.refresh() is None and engine.pack_count() == 1

        holder.stdin.close()
        assert holder.wait(DEADLINE) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait(DEADLINE)
    assert engine.refresh() is None
    assert write_pack(engine, 2) == 2


# A reader serves every pack of the state it last refreshed to while the
# writer (another handle here, another process in the second test) deletes
# most packs and compacts their segment files away.
COMPACTING_WRITER = """
import sys
import numpy as np
import _native
engine = _native.Engine(sys.argv[1], segment_size=4096)
for i in range(40):
    key = np.random.default_rng(i).standard_normal(8).astype(np.float32)
    engine.mem_write_pack(1, key, [(0, np.full(64, i, np.float32))], 10.0)
print("written", flush=True)
sys.stdin.readline()
for pack in range(1, 31):
    engine.delete_pack(pack)
print(engine.compact()["segments_compacted"], flush=True)
sys.stdin.readline()  # keeps the directory until told to end
"""


def read_line(process):
    readable, _, _ = select.select([process.stdout], [], [], DEADLINE)
    assert readable, "the writer process did not answer in time"
    return process.stdout.readline()


def assert_reader_serves_its_state(reader, packs, reads=40):
    for pack in packs:
        layers = reader.load_pack_by_id(pack)["layers"]
        assert [layer["layer_idx"] for layer in layers] == [0]
        assert np.allclose(layers[0]["data"], pack - 1, rtol=1e-3), pack  # 4-bit values, nearly exact here
    key = np.random.default_rng(0).standard_normal(8).astype(np.float32)
    assert len(reader.mem_read_pack(key, 40)) == reads


def write_compacted_packs(engine):
    for i in range(40):
        key = np.random.default_rng(i).standard_normal(8).astype(np.float32)
        engine.mem_write_pack(1, key, [(0, np.full(64, i, np.float32))], 10.0)


def delete_and_compact(engine):
    for pack in range(1, 31):
        engine.delete_pack(pack)
    return engine.compact()["segments_compacted"]


def test_a_reader_serves_its_state_across_the_compaction_of_a_writer_in_this_process(tmp_path):
    path = str(tmp_path / "e")
    writer = _native.Engine(path, segment_size=4096)
    write_compacted_packs(writer)
    reader = _native.Engine(path)
    assert delete_and_compact(writer) > 0
    assert_reader_serves_its_state(reader, range(1, 41))
    # The next refresh moves the reader to the writer's state.
    assert reader.refresh() is None and reader.pack_count() == 10
    assert [reader.pack_exists(p) for p in (1, 30, 31, 40)] == [False, False, True, True]
    assert_reader_serves_its_state(reader, range(31, 41), reads=10)


def test_a_reader_serves_its_state_across_the_compaction_of_a_writer_in_another_process(tmp_path):
    path = str(tmp_path / "e")
    writer = subprocess.Popen([sys.executable, "-c", COMPACTING_WRITER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert read_line(writer) == "written\n"
        reader = _native.Engine(path)
        writer.stdin.write("compact\n")
        writer.stdin.flush()
        assert int(read_line(writer)) > 0
        assert_reader_serves_its_state(reader, range(1, 41))
        assert reader.refresh() is None and reader.pack_count() == 10
        assert_reader_serves_its_state(reader, range(31, 41), reads=10)
        writer.stdin.close()
        assert writer.wait(DEADLINE) == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait(DEADLINE)


# Daemon threads in the middle of engine calls when the program ends: the
# interpreter ends each one as it re-attaches, and the program must still exit
# with its own status.
EXIT_WITH_BUSY_DAEMONS = r"""
import sys, threading
import numpy as np
import _native

engine = _native.Engine(sys.argv[1])
key = np.arange(8, dtype=np.float32)
payloads = [(0, np.ones(256, np.float32))]
calls = [threading.Semaphore(0) for _ in range(3)]

def write():
    while True:
        engine.mem_write_pack(1, key, payloads, 10.0)
        calls[0].release()

def read():
    while True:
        engine.mem_read_pack(key, 4)
        calls[1].release()

def batch():
    while True:
        engine.mem_write_batch_packs([(1, key, payloads, 10.0, None)] * 4)
        calls[2].release()

def start(body, done):
    for _ in range(2):
        threading.Thread(target=body, daemon=True).start()
    done.acquire()  # this kind of call has run at least once

# Readers first: once writers queue for the lock, they are served first.
start(read, calls[1])
start(write, calls[0])
start(batch, calls[2])
sys.exit(3)
"""


def test_daemon_threads_inside_engine_calls_let_the_program_exit_with_its_status(tmp_path):
    for run in range(10):
        result = subprocess.run([sys.executable, "-c", EXIT_WITH_BUSY_DAEMONS, str(tmp_path / f"e{run}")],
                                capture_output=True, text=True, timeout=120, env=child_env())
        assert (result.returncode, result.stderr) == (3, ""), f"run {run}"


# A forked child inherits the Engine object but not the engine: every call is
# refused at once, and releasing it leaves the lock, the threads and the
# buffered packs to the parent, which keeps writing meanwhile.
FORKED_CHILD = r"""
import gc, os, sys, time
import numpy as np
import _native

MESSAGE = ("this Engine was opened by another process (the parent of a fork); "
           "open it again in this process")
path = sys.argv[1]
engine = _native.Engine.open_with_write_buffer(path, 1000)
key = lambda i: np.random.default_rng(i).standard_normal(8).astype(np.float32)
payloads = [(0, np.ones(16, np.float32))]
packs = lambda first: [(1, key(i), payloads, 10.0, None) for i in range(first, first + 5)]
acknowledged = engine.mem_write_batch_packs(packs(0))  # starts the codec threads
acknowledged += [engine.mem_write_pack(1, key(i), payloads, 10.0) for i in range(5, 10)]  # buffered

child = os.fork()
if child == 0:
    calls = [
        lambda: engine.mem_write_pack(1, key(99), payloads, 10.0),
        lambda: engine.mem_write_batch_packs(packs(100)),
        lambda: engine.mem_write(1, 0, key(98), payloads[0][1], 1.0, None),
        lambda: engine.mem_read_pack(key(0), 3),
        lambda: engine.load_pack_by_id(acknowledged[0]),
        lambda: engine.pack_text(acknowledged[0]),
        lambda: engine.flush(),
        lambda: engine.start_maintenance(),
        lambda: repr(engine),
    ]
    wrong = []
    for call in calls:
        try:
            call()
            wrong.append("accepted")
        except RuntimeError as error:
            if str(error) != MESSAGE:
                wrong.append(str(error))
    del engine, calls
    gc.collect()
    print(wrong)
    sys.exit(1 if wrong else 0)

acknowledged += [engine.mem_write_pack(1, key(i), payloads, 10.0) for i in range(10, 15)]
deadline = time.monotonic() + 60
while (status := os.waitpid(child, os.WNOHANG))[0] == 0:
    assert time.monotonic() < deadline, "the child hangs"
    time.sleep(0.01)
assert os.waitstatus_to_exitcode(status[1]) == 0, "the child's calls were not all refused"
acknowledged += engine.mem_write_batch_packs(packs(15))
reader = _native.Engine(path)  # still the parent's directory: a second handle only reads
try:
    reader.mem_write_pack(1, key(0), payloads, 10.0)
    raise AssertionError("the child's release gave up the writer lock")
except RuntimeError:
    pass
del reader
engine.flush()
del engine
reopened = _native.Engine(path)
assert sorted(acknowledged) == list(range(1, 21)), acknowledged
assert [reopened.pack_exists(p) for p in acknowledged] == [True] * 20
assert reopened.pack_count() == 20
"""


def test_a_forked_child_is_refused_at_once_and_leaves_everything_to_the_parent(tmp_path):
    result = subprocess.run([sys.executable, "-c", FORKED_CHILD, str(tmp_path / "e")], capture_output=True,
                            text=True, timeout=120, env=child_env())
    assert (result.returncode, result.stderr) == (0, ""), result.stdout


# The parent releases its writer while a forked child (as a worker pool's is)
# still lives with a copy of the lock's descriptor: the parent's reopen is the
# writer, and once that is released too, the child's own handle becomes the
# writer at its refresh.
PARENT_RELEASES_BEFORE_CHILD = r"""
import os, sys
import numpy as np
import _native

path = sys.argv[1]
key = lambda i: np.random.default_rng(i).standard_normal(8).astype(np.float32)
def writes(engine, i):
    try:
        engine.mem_write_pack(1, key(i), [(0, np.ones(16, np.float32))], 10.0)
        return True
    except RuntimeError:
        return False

engine = _native.Engine(path)
assert writes(engine, 0)
opened, released = os.pipe(), os.pipe()
child = os.fork()
if child == 0:
    os.close(opened[0]); os.close(released[1])
    own = _native.Engine(path)
    reader_first = not writes(own, 100)  # the parent's handle lives
    os.write(opened[1], b"o")
    os.read(released[0], 1)  # the parent has released every handle (or is gone)
    own.refresh()
    os._exit(0 if reader_first and writes(own, 101) else 3)
os.close(opened[1]); os.close(released[0])
assert os.read(opened[0], 1) == b"o", "the child did not open its handle"
del engine
reopened = _native.Engine(path)
results = [writes(reopened, 1)]
del reopened
os.write(released[1], b"r")
results.append(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
print(results)
sys.exit(0 if results == [True, 0] else 1)
"""


def test_a_parents_release_ends_its_writer_lock_while_a_forked_child_lives(tmp_path):
    result = subprocess.run([sys.executable, "-c", PARENT_RELEASES_BEFORE_CHILD, str(tmp_path / "e")],
                            capture_output=True, text=True, timeout=120, env=child_env())
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
