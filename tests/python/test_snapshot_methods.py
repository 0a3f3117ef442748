"""Snapshots and checkpoints from Python: Engine.snapshot, Engine.restore_from
and the CheckpointRepository class."""
import fcntl
import inspect
import io
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import threading
import time

import numpy as np
import pytest
from conftest import wait_until

import _native

DIM = 8
MANIFEST_KEYS = ["magic", "format_version", "created_at", "pack_count", "owner_count", "sha256",
                 "quantization_codec", "key_codec"]
DEADLINE = 10.0  # seconds: only ever reached when something hangs


def key(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def layers(seed, count=3):
    rng = np.random.default_rng(1000 + seed)
    return [(i, rng.standard_normal(2 * 4 * 3).astype(np.float32)) for i in range(count)]


def write_pack(engine, seed, owner=1, text=None):
    return engine.mem_write_pack(owner, key(seed), layers(seed), 10.0, text)


@pytest.fixture
def engine(tmp_path):
    return _native.Engine(str(tmp_path / "engine"))


def packs_of(engine):
    """Every stored pack as (owner, text, [(layer, data bytes)]), by pack id."""
    out = {}
    for pack_id in range(1, engine.pack_count() + 1):
        pack = engine.load_pack_by_id(pack_id)
        out[pack_id] = (pack["owner"], pack["tier"], pack["text"],
                        [(layer["layer_idx"], layer["data"].tobytes()) for layer in pack["layers"]])
    return out


def counter(engine, name):
    """A process-wide metric's sample value from the Prometheus text (0 when absent)."""
    text = engine.metrics_prometheus_text()
    found = re.search(rf"^{name} (\S+)$", text, re.MULTILINE)
    return float(found.group(1)) if found else 0.0


def runtime_error(call, *args):
    with pytest.raises(RuntimeError) as caught:
        call(*args)
    return str(caught.value)


# --- snapshot and restore ------------------------------------------------------


def test_snapshot_restores_every_pack_with_identical_layers_and_text(engine, tmp_path):
    for seed in range(6):
        write_pack(engine, seed, owner=1 + seed % 2, text=None if seed == 3 else f"note {seed} \u00e9\u4e2d")
    expected = packs_of(engine)
    archive = str(tmp_path / "snap.tar")
    engine.snapshot(archive)

    restored = _native.Engine.restore_from(archive, str(tmp_path / "new" / "restored"))
    assert type(restored) is _native.Engine
    assert repr(restored) == f"Engine(path='{tmp_path / 'new' / 'restored'}', cells={engine.cell_count()})"
    assert packs_of(restored) == expected
    assert restored.list_owners() == engine.list_owners() == [1, 2]
    hit = restored.mem_read_pack(key(4), 1, owner=1)
    assert [pack["pack_id"] for pack in hit] == [5]

    # Both engines stay open and independent.
    assert write_pack(engine, 10) == 7 and engine.pack_count() == 7
    assert write_pack(restored, 11, text="later") == 7 and restored.pack_text(7) == "later"
    assert packs_of(restored)[7] != packs_of(engine)[7]


def test_manifest_dict_shape_and_values(engine, tmp_path):
    write_pack(engine, 1, owner=4)
    write_pack(engine, 2, owner=9)
    write_pack(engine, 3, owner=4)
    before = int(time.time())
    manifest = engine.snapshot(str(tmp_path / "snap.tar"))
    after = int(time.time())
    assert list(manifest) == MANIFEST_KEYS
    assert {k: manifest[k] for k in ("magic", "format_version", "pack_count", "owner_count", "quantization_codec",
                                     "key_codec")} == {
        "magic": "cdw!", "format_version": 1, "pack_count": 3, "owner_count": 2, "quantization_codec": "q4",
        "key_codec": "top5avg"}
    assert re.fullmatch(r"[0-9a-f]{64}", manifest["sha256"])
    assert re.fullmatch(r"@\d+", manifest["created_at"]) and before <= int(manifest["created_at"][1:]) <= after
    assert all(type(manifest[k]) is int for k in ("format_version", "pack_count", "owner_count"))

    # The dict is what the archive's manifest says.
    with tarfile.open(tmp_path / "snap.tar") as archive:
        assert archive.getnames()[0] == "manifest.json"
        assert f'"sha256": "{manifest["sha256"]}"' in archive.extractfile("manifest.json").read().decode()


def test_snapshot_writes_queued_packs_first_and_counts_in_the_metric(tmp_path):
    engine = _native.Engine.open_with_write_buffer(str(tmp_path / "buffered"), 100)
    for seed in range(3):
        write_pack(engine, seed, text=f"t{seed}")
    assert engine.pack_count() == 0
    count_before = counter(engine, "cdw_snapshot_write_seconds_count")
    manifest = engine.snapshot(str(tmp_path / "snap.tar"))
    assert counter(engine, "cdw_snapshot_write_seconds_count") == count_before + 1
    assert manifest["pack_count"] == 3 and engine.pack_count() == 3
    restored = _native.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "restored"))
    assert packs_of(restored) == packs_of(engine)


def test_empty_engine_round_trips(engine, tmp_path):
    manifest = engine.snapshot(str(tmp_path / "snap.tar"))
    assert (manifest["pack_count"], manifest["owner_count"]) == (0, 0)
    restored = _native.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "restored"))
    assert restored.pack_count() == 0 and restored.status()["cell_count"] == 0


def test_snapshot_inside_the_engine_directory_is_refused(engine, tmp_path):
    write_pack(engine, 1)
    inside = str(tmp_path / "engine" / "snap.tar")
    engine_dir = str(tmp_path / "engine")
    assert runtime_error(engine.snapshot, inside) == (
        f"snapshot integrity check failed: out_path ({inside}) is inside engine_dir ({engine_dir}); "
        "pick a path outside the engine directory")
    assert not os.path.exists(inside)
    assert write_pack(engine, 2) == 2  # still open and usable


def test_restore_refuses_a_non_empty_target_and_leaves_it_alone(engine, tmp_path):
    write_pack(engine, 1)
    engine.snapshot(str(tmp_path / "snap.tar"))
    target = tmp_path / "occupied"
    target.mkdir()
    (target / "keep.txt").write_text("mine")
    assert runtime_error(_native.Engine.restore_from, str(tmp_path / "snap.tar"), str(target)) == (
        f"invalid argument: target_dir ({target}) is not empty; restore into a new or empty directory")
    assert os.listdir(target) == ["keep.txt"] and (target / "keep.txt").read_text() == "mine"
    # An existing empty directory is fine.
    (tmp_path / "empty").mkdir()
    assert _native.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "empty")).pack_count() == 1


@pytest.mark.parametrize("target", ["link", "real/.", "."])
def test_restore_into_an_empty_directory_however_it_is_named(engine, tmp_path, monkeypatch, target):
    write_pack(engine, 1, text="one")
    engine.snapshot(str(tmp_path / "snap.tar"))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path / "real" if target == "." else tmp_path)
    restored = _native.Engine.restore_from(str(tmp_path / "snap.tar"), target)
    assert packs_of(restored) == packs_of(engine)
    assert sorted(os.listdir(tmp_path)) == ["engine", "link", "real", "snap.tar"]
    assert (tmp_path / "link").is_symlink() and "text_store.bin" in os.listdir(tmp_path / "real")


# The longest names the file system takes: 255 bytes, some of them in
# two-byte characters so that a name cut short must respect them.
LONGEST_NAMES = {"snapshot": "é" * 100 + "s" * 55, "new target": "t" * 255, "empty target": "ü" * 127 + "d"}


def test_names_as_long_as_the_file_system_takes_work_as_snapshot_path_and_restore_target(engine, tmp_path):
    assert all(len(name.encode()) == 255 for name in LONGEST_NAMES.values())
    write_pack(engine, 1, text="one")
    archive = str(tmp_path / LONGEST_NAMES["snapshot"])
    assert engine.snapshot(archive)["pack_count"] == 1
    engine.snapshot(archive)  # over the first one
    (tmp_path / LONGEST_NAMES["empty target"]).mkdir()
    for target in ("new target", "empty target"):
        restored = _native.Engine.restore_from(archive, str(tmp_path / LONGEST_NAMES[target]))
        assert packs_of(restored) == packs_of(engine) and restored.pack_text(1) == "one"
    assert sorted(os.listdir(tmp_path)) == sorted(["engine", *LONGEST_NAMES.values()])


OWNER_MARKER = b"calderwisp temporary owner\n"


def test_a_sweep_removes_only_marked_entries_whose_owner_lock_is_free(engine, tmp_path):
    """What a killed save, snapshot or restore left (its owner file marked, its
    lock gone with the process) goes with the next one beside it; an entry
    without an owner file (a user's, or an earlier build's) stays whatever its
    digits, and so does one whose owner lock a live process holds."""
    write_pack(engine, 1)
    label_dir = tmp_path / "root" / "main"
    label_dir.mkdir(parents=True)
    restore_parent = tmp_path / "restores"
    restore_parent.mkdir()

    def owned(entry, directory=False, marker=OWNER_MARKER):
        if directory:
            (entry / "engine_state").mkdir(parents=True)
            (entry / "engine_state" / "x").write_bytes(b"left")
        else:
            entry.write_bytes(b"left")
        owner = entry.with_name(entry.name + ".owner")
        owner.write_bytes(marker)
        return [entry, owner]

    abandoned = (owned(label_dir / ".checkpoint.1.1.tmp") + owned(label_dir / ".checkpoint.1.1.tmp.1.2.tmp") +
                 owned(tmp_path / "snap.tar.9.7.tmp") + owned(restore_parent / ".old.restore.9.3", True) +
                 [label_dir / ".checkpoint.5.5.tmp.owner"])  # an owner file whose entry is already gone
    abandoned[-1].write_bytes(OWNER_MARKER)
    user_staging = restore_parent / ".x.restore.1.2"
    (user_staging / "mine").mkdir(parents=True)
    (user_staging / "mine" / "data").write_bytes(b"left")
    kept = [label_dir / ".checkpoint.1.9.tmp", tmp_path / "snap.tar.1.1.tmp",  # no owner file
            tmp_path / "snap.tar.9.1.bak", tmp_path / "other.tar.9.1.tmp", restore_parent / "old.restore.9.3",
            restore_parent / ".old.restore.9.3.mine", user_staging / "mine" / "data",
            *owned(tmp_path / "snap.tar.2.2.tmp", marker=b"someone else's\n")]
    for path in kept:
        if not path.exists():
            path.write_bytes(b"left")
    live = owned(tmp_path / "snap.tar.3.3.tmp") + owned(restore_parent / ".new.restore.3.3", True)
    holders = [open(path, "rb") for path in live if path.name.endswith(".owner")]
    try:
        for holder in holders:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        _native.CheckpointRepository(str(tmp_path / "root")).save(engine, "main")
        engine.snapshot(str(tmp_path / "snap.tar"))
        _native.Engine.restore_from(str(tmp_path / "snap.tar"), str(restore_parent / "new"))
        _native.Engine.restore_from(str(tmp_path / "snap.tar"), str(restore_parent / "old"))
    finally:
        for holder in holders:
            holder.close()
    assert [path for path in abandoned if os.path.lexists(path)] == []
    assert [path for path in kept + live if not path.exists()] == []
    assert sorted(os.listdir(label_dir)) == sorted(["0001.tar", ".checkpoint.1.9.tmp"])
    assert packs_of(_native.Engine(str(restore_parent / "old"))) == packs_of(engine)


def tamper(source, destination, change):
    """Copies a tar archive member by member, letting `change(name, data)` alter each member's bytes."""
    with tarfile.open(source) as src, tarfile.open(destination, "w", format=tarfile.GNU_FORMAT) as dst:
        for member in src.getmembers():
            data = src.extractfile(member).read() if member.isfile() else None
            if data is not None:
                data = change(member.name, data)
                member.size = len(data)
            dst.addfile(member, io.BytesIO(data) if data is not None else None)


def test_restore_errors_leave_no_target(engine, tmp_path):
    write_pack(engine, 1, text="abc")
    good = str(tmp_path / "snap.tar")
    engine.snapshot(good)

    flipped = str(tmp_path / "flipped.tar")
    tamper(good, flipped, lambda name, data: data.replace(b"abc", b"abd") if name.endswith("text_store.bin") else data)
    version2 = str(tmp_path / "v2.tar")
    tamper(good, version2,
           lambda name, data: data.replace(b'"format_version": 1', b'"format_version": 2') if name == "manifest.json"
           else data)
    no_manifest = str(tmp_path / "bare.tar")
    with tarfile.open(no_manifest, "w", format=tarfile.GNU_FORMAT) as bare:
        bare.addfile(tarfile.TarInfo("engine_state"))

    cases = [
        (flipped, r"snapshot integrity check failed: sha256 mismatch: manifest=[0-9a-f]{64}, computed=[0-9a-f]{64}"),
        (version2, r"unsupported snapshot format version 2, supported: 1"),
        (no_manifest, r"not a Calderwisp snapshot: manifest\.json missing"),
        (str(tmp_path / "absent.tar"), r"storage I/O error: .+"),
    ]
    for index, (archive, message) in enumerate(cases):
        target = tmp_path / f"target{index}"
        assert re.fullmatch(message, runtime_error(_native.Engine.restore_from, archive, str(target))), archive
        assert not target.exists()


# --- checkpoints -------------------------------------------------------------------


def test_repository_on_a_missing_root(tmp_path):
    root = tmp_path / "no" / "root"
    repository = _native.CheckpointRepository(str(root))
    assert type(repository) is _native.CheckpointRepository
    assert not root.exists()  # construction touches nothing
    assert repository.list() == [] and repository.list("a") == []
    assert repository.latest("a") is None
    assert runtime_error(repository.restore_latest, "a", str(tmp_path / "t")) == (
        'snapshot integrity check failed: no checkpoint found for label "a"')
    assert not (tmp_path / "t").exists()


def test_save_list_latest_and_restore_latest(engine, tmp_path):
    root = tmp_path / "checkpoints"
    repository = _native.CheckpointRepository(str(root))
    write_pack(engine, 1, text="one")
    first = repository.save(engine, "main")
    write_pack(engine, 2, text="two")
    second = repository.save(engine, "main")
    other = repository.save(engine=engine, label="alt")

    assert list(first) == ["label", "seq", "path", "manifest"]
    assert list(first["manifest"]) == MANIFEST_KEYS
    assert (first["label"], first["seq"], first["path"]) == ("main", 1, str(root / "main" / "0001.tar"))
    assert (second["seq"], second["path"]) == (2, str(root / "main" / "0002.tar"))
    assert (first["manifest"]["pack_count"], second["manifest"]["pack_count"]) == (1, 2)
    assert (other["label"], other["seq"]) == ("alt", 1)

    # By label, then sequence; each entry as save returned it.
    assert repository.list() == [other, first, second]
    assert repository.list("main") == [first, second]
    assert repository.list(label=None) == repository.list()
    assert repository.list("missing") == []
    assert repository.latest("main") == second and repository.latest("nothing") is None

    restored = repository.restore_latest("main", str(tmp_path / "restored"))
    assert type(restored) is _native.Engine
    assert packs_of(restored) == packs_of(engine)
    assert restored.pack_text(2) == "two"
    assert write_pack(engine, 3) == 3  # the saved engine stays usable


def test_failed_save_leaves_the_engine_usable(engine, tmp_path):
    write_pack(engine, 1)
    inside = _native.CheckpointRepository(str(tmp_path / "engine" / "ckpt"))
    # Named after the archive the save would have made, not its temporary.
    assert runtime_error(inside.save, engine, "x").startswith(
        f"snapshot integrity check failed: out_path ({tmp_path / 'engine' / 'ckpt' / 'x' / '0001.tar'}) is inside")
    assert engine.pack_count() == 1 and write_pack(engine, 2) == 2


def test_save_numbers_after_foreign_files(engine, tmp_path):
    label_dir = tmp_path / "root" / "lab"
    label_dir.mkdir(parents=True)
    for name in ("0003.tar.bak", "x.tar", ".tar", "-1.tar"):
        (label_dir / name).write_bytes(b"")
    repository = _native.CheckpointRepository(str(tmp_path / "root"))
    assert repository.save(engine, "lab")["seq"] == 1
    os.rename(label_dir / "0001.tar", label_dir / "7.tar")
    saved = repository.save(engine, "lab")
    assert (saved["seq"], pathlib.Path(saved["path"]).name) == (8, "0008.tar")
    assert [entry["seq"] for entry in repository.list("lab")] == [7, 8]


# --- argument errors ----------------------------------------------------------------


def argument_cases(engine, repository, tmp_path):
    out = str(tmp_path / "x.tar")
    Engine, Repo = _native.Engine, _native.CheckpointRepository
    not_a_path = "object is not an instance of 'str' or 'os.PathLike'"
    bytes_path = "a bytes path is not accepted: pass a str or an os.PathLike whose os.fspath() is a str"
    return [
        # binding
        (lambda: engine.snapshot(), TypeError, "Engine.snapshot() missing 1 required positional argument: 'out_path'"),
        (lambda: engine.snapshot(out, out), TypeError, "Engine.snapshot() takes 1 positional arguments but 2 were given"),
        (lambda: engine.snapshot(path=out), TypeError, "Engine.snapshot() got an unexpected keyword argument 'path'"),
        (lambda: Engine.restore_from(out), TypeError,
         "Engine.restore_from() missing 1 required positional argument: 'target_dir'"),
        (lambda: Repo(), TypeError, "CheckpointRepository.__new__() missing 1 required positional argument: 'root'"),
        (lambda: repository.save(engine), TypeError,
         "CheckpointRepository.save() missing 1 required positional argument: 'label'"),
        (lambda: repository.save(engine, "a", engine=engine), TypeError,
         "CheckpointRepository.save() got multiple values for argument 'engine'"),
        (lambda: repository.list("a", "b"), TypeError,
         "CheckpointRepository.list() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: repository.latest(), TypeError,
         "CheckpointRepository.latest() missing 1 required positional argument: 'label'"),
        (lambda: repository.restore_latest(), TypeError,
         "CheckpointRepository.restore_latest() missing 2 required positional arguments: 'label' and 'target_dir'"),
        # conversions, in declaration order
        (lambda: engine.snapshot(1), TypeError, f"argument 'out_path': 'int' {not_a_path}"),
        (lambda: engine.snapshot(out.encode()), TypeError, f"argument 'out_path': {bytes_path}"),
        (lambda: Engine.restore_from(None, 1), TypeError, f"argument 'in_path': 'NoneType' {not_a_path}"),
        (lambda: Engine.restore_from(out, 1), TypeError, f"argument 'target_dir': 'int' {not_a_path}"),
        (lambda: Repo(b"root"), TypeError, f"argument 'root': {bytes_path}"),
        (lambda: repository.save("engine", 1), TypeError,
         "argument 'engine': 'str' object is not an instance of 'Engine'"),
        (lambda: repository.save(repository, "a"), TypeError,
         "argument 'engine': 'CheckpointRepository' object is not an instance of 'Engine'"),
        (lambda: repository.save(engine, 5), TypeError, "argument 'label': 'int' object is not an instance of 'str'"),
        (lambda: repository.list(3), TypeError, "argument 'label': 'int' object is not an instance of 'str'"),
        (lambda: repository.latest(None), TypeError,
         "argument 'label': 'NoneType' object is not an instance of 'str'"),
        (lambda: repository.restore_latest(1, 2), TypeError,
         "argument 'label': 'int' object is not an instance of 'str'"),
        (lambda: repository.restore_latest("a", 2.0), TypeError, f"argument 'target_dir': 'float' {not_a_path}"),
        # engine-side refusals of the label
        (lambda: repository.save(engine, "a/b"), RuntimeError, 'snapshot integrity check failed: invalid checkpoint label "a/b".*'),
    ]


def test_argument_errors(engine, tmp_path):
    repository = _native.CheckpointRepository(str(tmp_path / "root"))
    for call, error_type, message in argument_cases(engine, repository, tmp_path):
        with pytest.raises(error_type) as caught:
            call()
        assert type(caught.value) is error_type, message
        if message.endswith(".*"):
            assert re.fullmatch(message, str(caught.value))
        else:
            assert str(caught.value) == message
    assert not os.path.exists(tmp_path / "x.tar") and not os.path.exists(tmp_path / "root")
    assert engine.pack_count() == 0


def test_text_that_is_not_utf8_encodable_is_refused(engine, tmp_path):
    # A lone surrogate (what os.fsdecode makes of a non-UTF-8 byte) has no UTF-8 form.
    with pytest.raises(UnicodeEncodeError):
        engine.snapshot(str(tmp_path) + "/\udcff.tar")
    with pytest.raises(UnicodeEncodeError):
        _native.CheckpointRepository("\udcff")


# --- class surface ------------------------------------------------------------------


def test_checkpoint_repository_cannot_be_subclassed_and_has_no_dict(tmp_path):
    with pytest.raises(TypeError):
        class Derived(_native.CheckpointRepository):  # noqa: F841
            pass
    repository = _native.CheckpointRepository(str(tmp_path))
    with pytest.raises(AttributeError):
        repository.extra = 1
    assert repr(repository).startswith("<_native.CheckpointRepository object at ")


def test_signatures_and_docstrings():
    Engine, Repo = _native.Engine, _native.CheckpointRepository
    assert str(inspect.signature(Engine.snapshot)) == "(self, /, out_path)"
    assert str(inspect.signature(Engine.restore_from)) == "(in_path, target_dir)"
    assert isinstance(inspect.getattr_static(Engine, "restore_from"), staticmethod)
    assert str(inspect.signature(Repo)) == "(root)"
    assert str(inspect.signature(Repo.save)) == "(self, /, engine, label)"
    assert str(inspect.signature(Repo.list)) == "(self, /, label=None)"
    assert str(inspect.signature(Repo.latest)) == "(self, /, label)"
    assert str(inspect.signature(Repo.restore_latest)) == "(self, /, label, target_dir)"
    assert Engine.snapshot.__doc__ == (
        "Snapshot the engine state to a portable tar archive at\n``out_path``. Returns the manifest as a dict with keys\n"
        "``magic``, ``format_version``, ``created_at``, ``pack_count``,\n``owner_count``, ``sha256``.\n\n"
        "``out_path`` must be outside the engine's working directory \u2014\n"
        "otherwise the tar walker would read its own output.")
    assert Engine.restore_from.__doc__ == (
        "Restore a snapshot archive at ``in_path`` into ``target_dir``\nand return a freshly opened :class:`Engine`.\n\n"
        "``target_dir`` must be empty or non-existent. Raises\n:py:exc:`RuntimeError` with a typed message on integrity,\n"
        "magic, version, or codec mismatch.")
    assert Repo.save.__doc__ == (
        "Save ``engine``'s current state under ``label``. Returns a\ndict with ``label``, ``seq``, ``path``, and "
        "``manifest``.")
    assert Repo.list.__doc__ == "Return all checkpoints, optionally filtered by ``label``."
    assert Repo.latest.__doc__ == "Latest checkpoint for ``label`` or ``None`` if none exist."
    assert Repo.restore_latest.__doc__ == "Restore the latest checkpoint for ``label`` into ``target_dir``."
    assert [name for name in vars(Repo) if not name.startswith("__")] == ["save", "list", "latest", "restore_latest"]
    names = [name for name in vars(Engine) if not name.startswith("__")]
    assert names[names.index("snapshot") + 1] == "restore_from"


# --- concurrency --------------------------------------------------------------------


def test_snapshots_and_saves_beside_writers_are_each_consistent(engine, tmp_path):
    repository = _native.CheckpointRepository(str(tmp_path / "root"))
    stop = threading.Event()
    errors = []

    def writer(owner):
        seed = owner * 1000
        try:
            while not stop.is_set():
                write_pack(engine, seed, owner=owner)
                seed += 1
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    writers = [threading.Thread(target=writer, args=(owner,), daemon=True) for owner in (1, 2, 3)]
    for thread in writers:
        thread.start()
    try:
        manifests = []
        written = engine.pack_count()
        for round_ in range(4):
            # The writers are at work: each round catches them in the middle.
            assert wait_until(lambda: engine.pack_count() > written)
            manifests.append((str(tmp_path / f"s{round_}.tar"), engine.snapshot(str(tmp_path / f"s{round_}.tar"))))
            saved = repository.save(engine, "live")
            manifests.append((saved["path"], saved["manifest"]))
            written = saved["manifest"]["pack_count"]
    finally:
        stop.set()
        for thread in writers:
            thread.join(DEADLINE)
    assert not errors and not any(thread.is_alive() for thread in writers)
    for index, (archive, manifest) in enumerate(manifests):
        restored = _native.Engine.restore_from(archive, str(tmp_path / f"r{index}"))
        assert restored.pack_count() == manifest["pack_count"]


def test_save_while_stop_maintenance_holds_the_engine_is_refused(engine, tmp_path, refused_during_stop):
    repository = _native.CheckpointRepository(str(tmp_path / "root"))
    write_pack(engine, 0)
    refused = refused_during_stop(
        engine, (lambda: repository.save(engine, "m"), lambda: engine.snapshot(str(tmp_path / "m.tar"))))
    assert refused == {"Already mutably borrowed"}
