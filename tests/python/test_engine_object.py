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


def test_many_threads_with_the_collector_running_never_hang(tmp_path, run_beside_collector):
    shared = _native.Engine(str(tmp_path / "shared"))

    def worker(index, stop):
        count = 0
        while not stop.is_set():
            repr(shared)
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
