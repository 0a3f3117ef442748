"""The engine's files in a directory others can write to: planted links and
special files, damaged log tails, left-over temporaries, and errors that say
which file they concern. Every case that could hang or exhaust the process
runs in a child with a deadline."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile

import numpy as np
import pytest

import _native

DEADLINE = 60.0  # seconds: only a hang reaches it

ENGINE_FILES = ["segment_000000.cdw", "synaptic.cdw", "trace.wal", "text_store.bin", "deletion_log.bin",
                "scheduled_actions.json", "vamana.idx", "reader_boundary.bin"]
PLANTED_KINDS = {"symlink": "a symbolic link", "fifo": "a FIFO", "directory": "a directory", "socket": "a socket"}

# Plants a file in place of one of the engine's and runs the ordinary writes
# against the engine; prints what each call did.
CHILD_PRELUDE = r"""
import json, os, socket, sys
import numpy as np
import _native

def key(seed):
    return np.random.default_rng(seed).standard_normal(8).astype(np.float32)

def plant(path, name, kind, decoy):
    full = os.path.join(path, name)
    os.unlink(full)
    if kind == "symlink":
        os.symlink(decoy, full)
    elif kind == "fifo":
        os.mkfifo(full)
    elif kind == "directory":
        os.mkdir(full)
    elif kind == "socket":
        here = os.getcwd()
        os.chdir(path)  # a short name: socket paths are limited to 108 bytes
        try:
            s = socket.socket(socket.AF_UNIX)
            s.bind(name)
            s.close()
        finally:
            os.chdir(here)

def outcome(call):
    try:
        call()
        return None
    except RuntimeError as error:
        return str(error)

def writes(e):
    return {
        "pack": outcome(lambda: e.mem_write_pack(1, key(9), [(0, np.ones(4, np.float32))], 10.0)),
        "text": outcome(lambda: e.set_pack_text(1, "new text")),
        "delete": outcome(lambda: e.delete_pack(2)),
        "edge": outcome(lambda: e.add_pack_edge(1, 1, 2)),
        "synapsis": outcome(lambda: e.store_synapsis(2, 1, np.ones(2, np.float32), np.ones(2, np.float32),
                                                     1.0, 1, 2)),
        "schedule": outcome(lambda: e.schedule_evict_draft(4e9, 1, 6.0)),
        "refresh": outcome(e.refresh),
        "flush": outcome(e.flush),
    }
"""

PLANTED_CHILD = CHILD_PRELUDE + r"""
path, name, kind, decoy, phase = sys.argv[1:]
result = {}
if phase == "before_open":
    plant(path, name, kind, decoy)
    try:
        e = _native.Engine(path, vamana_threshold=2)
    except RuntimeError as error:
        result["open"] = str(error)
    else:
        result.update(writes(e))
else:
    e = _native.Engine(path, vamana_threshold=2)
    plant(path, name, kind, decoy)
    result.update(writes(e))
print(json.dumps(result))
"""


def key(seed):
    return np.random.default_rng(seed).standard_normal(8).astype(np.float32)


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """An engine directory in which every file the engine keeps exists."""
    path = tmp_path_factory.mktemp("filled") / "e"
    e = _native.Engine(str(path), vamana_threshold=2)
    a = e.mem_write_pack(1, key(1), [(0, np.ones(4, np.float32))], 10.0)
    b = e.mem_write_pack(1, key(2), [(0, np.ones(4, np.float32))], 10.0)
    c = e.mem_write_pack(1, key(3), [(0, np.ones(4, np.float32))], 10.0)
    e.set_pack_text(a, "text of a")
    e.add_pack_edge(a, b, 1)
    e.delete_pack(c)
    e.store_synapsis(1, 1, np.ones(2, np.float32), np.ones(2, np.float32), 1.0, 1, 2)
    e.schedule_evict_draft(4e9, 1, 5.0)
    e.flush()
    del e
    e = _native.Engine(str(path), vamana_threshold=2)  # saves the graph index
    assert e.has_vamana()
    del e
    assert sorted(os.listdir(path)) == sorted(ENGINE_FILES)
    return path


def run_child(script, *args):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(_native.__file__).parent))
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("phase", ["before_open", "while_open"])
@pytest.mark.parametrize("kind", PLANTED_KINDS)
@pytest.mark.parametrize("name", ENGINE_FILES)
def test_a_planted_file_is_refused_by_name_and_nothing_outside_is_touched(tmp_path, filled, name, kind, phase):
    decoy = tmp_path / "decoy"
    original = bytes(range(256)) * 4  # 1 KiB a log could take for records
    decoy.write_bytes(original)
    path = tmp_path / "e"
    shutil.copytree(filled, path)
    result = run_child(PLANTED_CHILD, path, name, kind, decoy, phase)

    assert decoy.read_bytes() == original
    planted = f"{path / name}: {PLANTED_KINDS[kind]}, not a regular file"
    if phase == "before_open":
        assert planted in result["open"]
    # Every call either worked (on a regular file of its own) or was refused
    # naming the planted file and what it is.
    for call, message in result.items():
        assert message is None or planted in message, (call, message)


@pytest.mark.parametrize("call, named", [
    (lambda tmp: _native.Engine(""), '""'),
    (lambda tmp: _native.Engine(str(tmp / "e")).restore_from(str(tmp / "missing.tar"), str(tmp / "r")),
     "{tmp}/missing.tar"),
    # The missing directory, not the temporary the snapshot would have made.
    (lambda tmp: _native.Engine(str(tmp / "e")).snapshot(str(tmp / "absent" / "s.tar")), "{tmp}/absent: "),
    (lambda tmp: _native.Engine(str(tmp / "file") + "/e"), "{tmp}/file"),
])
def test_an_io_error_names_the_path_it_concerns(tmp_path, monkeypatch, call, named):
    monkeypatch.chdir(tmp_path)  # Engine("") must not find anything here either
    (tmp_path / "file").write_bytes(b"x")
    with pytest.raises(RuntimeError) as error:
        call(tmp_path)
    message = str(error.value)
    assert message.startswith("storage I/O error: " + named.format(tmp=tmp_path)), message
    assert message.endswith(" (os error 2)") or message.endswith(" (os error 20)"), message


def write_packs(engine, count):
    return [engine.mem_write_pack(1, key(seed), [(0, np.ones(4, np.float32))], 10.0) for seed in range(count)]


GARBAGE = bytes([1]) + bytes(range(200, 225)) + bytes([0x7F]) + bytes(range(25))  # a tag-1 record, then a bad tag


@pytest.mark.parametrize("tail", [bytes(26), bytes(37), b"\xff" * 37, GARBAGE, bytes([1]) * 20],
                         ids=["26 zeros", "37 zeros", "37 0xff", "52 garbage", "torn record"])
def test_an_edge_acknowledged_after_a_damaged_trace_log_tail_survives_reopen(tmp_path, tail):
    path = str(tmp_path / "e")
    engine = _native.Engine(path)
    a, b, c = write_packs(engine, 3)
    engine.add_pack_edge(a, b, 1)
    del engine
    wal = tmp_path / "e" / "trace.wal"
    with open(wal, "ab") as f:
        f.write(tail)

    engine = _native.Engine(path)
    assert engine.pack_links(a) == [b]
    engine.add_pack_edge(a, c, 3)
    engine.flush()
    del engine

    engine = _native.Engine(path)
    assert sorted(engine.pack_links(a)) == [b, c]
    assert engine.pack_links_by_type(a, 3) == [c]


# Opens the engine on a log with a long tail of zeros, reports how much the
# peak resident size grew, then appends to that log and reopens: what was
# written after the damaged tail must be read back.
TAIL_CHILD = CHILD_PRELUDE + r"""
import resource
path, name = sys.argv[1:]
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = peak()
try:
    e = _native.Engine(path, vamana_threshold=2)
except RuntimeError as error:
    print(json.dumps({"grown": peak() - before, "open": str(error)}))
    sys.exit(0)
grown = peak() - before
write = {
    "segment_000000.cdw": lambda: e.mem_write_pack(1, key(9), [(0, np.ones(4, np.float32))], 10.0),
    "text_store.bin": lambda: e.set_pack_text(1, "after the tail"),
    "deletion_log.bin": lambda: e.delete_pack(2),
    "trace.wal": lambda: e.add_pack_edge(1, 2, 3),
    "synaptic.cdw": lambda: e.store_synapsis(5, 1, np.ones(2, np.float32), np.ones(2, np.float32), 1.0, 1, 2),
}[name]
written = write()
e.flush()
del e
e = _native.Engine(path, vamana_threshold=2)
kept = {
    "segment_000000.cdw": lambda: e.pack_exists(written),
    "text_store.bin": lambda: e.pack_text(1) == "after the tail",
    "deletion_log.bin": lambda: not e.pack_exists(2),
    "trace.wal": lambda: e.pack_links_by_type(1, 3) == [2],
    "synaptic.cdw": lambda: [entry["id"] for entry in e.load_synapsis(1)] == [1, 5],
}[name]()
print(json.dumps({"grown": grown, "kept": kept}))
"""

ZERO_TAIL = 64 << 20
SPARSE_TAIL = 16 << 30


@pytest.mark.parametrize("sparse", [False, True], ids=["zero-filled", "sparse"])
@pytest.mark.parametrize("name", ["segment_000000.cdw", "text_store.bin", "deletion_log.bin", "trace.wal",
                                  "synaptic.cdw"])
def test_a_log_with_a_long_zero_tail_opens_in_bounded_memory_and_takes_appends(tmp_path, filled, name, sparse):
    path = tmp_path / "e"
    shutil.copytree(filled, path)
    log = path / name
    if sparse:
        os.truncate(log, log.stat().st_size + SPARSE_TAIL)
    else:
        with open(log, "ab") as f:
            f.write(bytes(ZERO_TAIL))
    result = run_child(TAIL_CHILD, path, name)
    assert result["grown"] < ZERO_TAIL // 4, result
    assert result["kept"], result


@pytest.mark.parametrize("size", [(64 << 20) + 1, SPARSE_TAIL])
def test_a_schedule_file_larger_than_any_schedule_is_refused_by_name(tmp_path, filled, size):
    path = tmp_path / "e"
    shutil.copytree(filled, path)
    os.truncate(path / "scheduled_actions.json", size)
    result = run_child(TAIL_CHILD, path, "scheduled_actions.json")
    assert result["grown"] < ZERO_TAIL // 4, result
    assert result["open"] == (f"storage I/O error: {path}/scheduled_actions.json: {size} bytes, "
                              f"more than any schedule file holds ({64 << 20})")


def test_the_writer_removes_its_stale_temporaries_and_a_snapshot_never_carries_any(tmp_path, filled):
    path = tmp_path / "e"
    shutil.copytree(filled, path)
    decoy = tmp_path / "decoy"
    decoy.write_bytes(b"not the engine's")
    ours = ["scheduled_actions.json.tmp", "vamana.idx.tmp", "text_store.bin.4242.7.tmp", "segment_000000.cdw.tmp"]
    for name in ours:
        (path / name).write_bytes(b"half written")
    os.symlink(decoy, path / "trace.wal.tmp")
    ours.append("trace.wal.tmp")
    (path / "synaptic.cdw.tmp").mkdir()  # a directory is not a temporary of ours
    (path / "notes.tmp").write_bytes(b"someone else's")

    writer = _native.Engine(str(path), vamana_threshold=2)
    left = set(os.listdir(path))
    assert not left & set(ours)
    assert {"synaptic.cdw.tmp", "notes.tmp"} <= left
    assert decoy.read_bytes() == b"not the engine's"

    # While the writer lives, a temporary may be its save in progress: a
    # reader's open leaves it; a snapshot leaves it out.
    (path / "vamana.idx.tmp").write_bytes(b"in progress")
    reader = _native.Engine(str(path), vamana_threshold=2)
    assert (path / "vamana.idx.tmp").exists()
    archive = tmp_path / "s.tar"
    writer.snapshot(str(archive))
    with tarfile.open(archive) as tar:
        names = tar.getnames()
    assert "engine_state/text_store.bin" in names
    assert not [n for n in names if n.endswith(".tmp")], names
    del reader, writer
