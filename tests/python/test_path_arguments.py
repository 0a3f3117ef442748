"""Every path argument (engine directory, snapshot and restore paths,
checkpoint roots and targets) takes a str or any os.PathLike whose
os.fspath() is a str; bytes paths are refused with a TypeError that says so."""
import os
import pathlib

import numpy as np
import pytest

import _native

BYTES_REFUSED = "a bytes path is not accepted: pass a str or an os.PathLike whose os.fspath() is a str"


class StrSubclass(str):
    pass


class FsPath:
    """A path-like object of the caller's own, not a pathlib class."""

    def __init__(self, path, as_bytes=False):
        self._path = os.fsencode(path) if as_bytes else str(path)

    def __fspath__(self):
        return self._path


PATH_KINDS = {
    "str": str,
    "str subclass": StrSubclass,
    "pathlib.Path": pathlib.Path,
    "pathlib.PurePosixPath": pathlib.PurePosixPath,
    "own os.PathLike": FsPath,
}


def key(seed):
    return np.random.default_rng(seed).standard_normal(8).astype(np.float32)


@pytest.mark.parametrize("kind", PATH_KINDS.values(), ids=PATH_KINDS.keys())
def test_every_path_argument_takes_the_path_kind(tmp_path, kind):
    engine = _native.Engine(kind(tmp_path / "engine"))
    pack = engine.mem_write_pack(1, key(1), [(0, key(2))], 60.0)
    assert repr(engine).startswith(f"Engine(path='{tmp_path / 'engine'}',")

    engine.snapshot(kind(tmp_path / "snap.tar"))
    restored = _native.Engine.restore_from(kind(tmp_path / "snap.tar"), kind(tmp_path / "restored"))
    assert restored.pack_exists(pack)

    repository = _native.CheckpointRepository(kind(tmp_path / "checkpoints"))
    saved = repository.save(engine, "lab")
    assert saved["path"] == str(tmp_path / "checkpoints" / "lab" / "0001.tar")
    from_checkpoint = repository.restore_latest("lab", kind(tmp_path / "from-checkpoint"))
    assert from_checkpoint.pack_exists(pack)
    del engine, restored, from_checkpoint

    buffered = _native.Engine.open_with_write_buffer(kind(tmp_path / "buffered"), 4)
    assert buffered.pack_count() == 0
    assert (tmp_path / "buffered").is_dir()


def path_calls(tmp_path):
    engine = _native.Engine(str(tmp_path / "engine"))
    repository = _native.CheckpointRepository(str(tmp_path / "checkpoints"))
    return {
        "Engine(path)": lambda p: _native.Engine(p),
        "open_with_write_buffer(path)": lambda p: _native.Engine.open_with_write_buffer(p, 4),
        "snapshot(out_path)": lambda p: engine.snapshot(p),
        "restore_from(in_path)": lambda p: _native.Engine.restore_from(p, str(tmp_path / "r")),
        "restore_from(target_dir)": lambda p: _native.Engine.restore_from(str(tmp_path / "x.tar"), p),
        "CheckpointRepository(root)": lambda p: _native.CheckpointRepository(p),
        "restore_latest(target_dir)": lambda p: repository.restore_latest("lab", p),
    }


@pytest.mark.parametrize(
    "value,message",
    [
        (b"/tmp/never", BYTES_REFUSED),
        (bytearray(b"/tmp/never"), BYTES_REFUSED),
        (FsPath("/tmp/never", as_bytes=True), BYTES_REFUSED),
        (7, "'int' object is not an instance of 'str' or 'os.PathLike'"),
        (None, "'NoneType' object is not an instance of 'str' or 'os.PathLike'"),
    ],
    ids=["bytes", "bytearray", "os.PathLike of bytes", "int", "None"],
)
def test_paths_that_are_not_str_are_refused_naming_the_argument(tmp_path, value, message):
    parameters = {"Engine(path)": "path", "open_with_write_buffer(path)": "path", "snapshot(out_path)": "out_path",
                  "restore_from(in_path)": "in_path", "restore_from(target_dir)": "target_dir",
                  "CheckpointRepository(root)": "root", "restore_latest(target_dir)": "target_dir"}
    for name, call in path_calls(tmp_path).items():
        with pytest.raises(TypeError) as caught:
            call(value)
        assert str(caught.value) == f"argument '{parameters[name]}': {message}", name
    assert sorted(p.name for p in tmp_path.iterdir()) == ["engine"]


def test_an_fspath_that_raises_passes_its_exception_through(tmp_path):
    class Broken:
        def __fspath__(self):
            raise KeyError("no path today")

    with pytest.raises(KeyError):
        _native.Engine(Broken())
