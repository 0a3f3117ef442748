"""Shared setup: the test-only binding probe is built beside the module's
output directory (<build>/python-probe next to <build>/python), and the
fixtures of the method tests that need one fresh engine."""
import importlib.util
import pathlib
import sys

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
