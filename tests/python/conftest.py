"""Shared setup: the test-only binding probe is built beside the module's
output directory (<build>/python-probe next to <build>/python)."""
import importlib.util
import pathlib
import sys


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
