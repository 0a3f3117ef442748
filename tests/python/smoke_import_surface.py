"""Import-and-surface smoke check of _native for an interpreter that may have
neither NumPy nor pytest (for example a 3.13 build beside the distribution's
3.11). Run as: PYTHONPATH=<build>/python <python> -W error smoke_import_surface.py
Prints "smoke: ok" and exits 0, or fails with an assertion."""
import inspect
import sys
import tempfile

import _native

HEAD = ["__version__", "Engine", "ReadResult", "CheckpointRepository", "ENCODING_HEADER_SIZE",
        "ENCODING_SENTINEL", "ENCODING_N_TOKENS_IDX", "ENCODING_DIM_IDX", "SALIENCE_SCALE", "SALIENCE_CAP"]
FUNCTIONS = ["find_chunk_boundary", "flat_to_paged", "paged_to_flat", "flat_to_paged_torch"]

assert _native.__all__ == HEAD + FUNCTIONS, _native.__all__
assert _native.__version__ == "0.8.1"
assert _native.ENCODING_SENTINEL == -1e9 and _native.SALIENCE_CAP == 100.0
for name in ("Engine", "ReadResult", "CheckpointRepository"):
    cls = getattr(_native, name)
    assert cls.__module__ == "_native" and cls.__name__ == name
    try:
        type("Sub", (cls,), {})
    except TypeError:
        pass
    else:
        raise AssertionError(f"{name} can be subclassed")
try:
    _native.ReadResult()
except TypeError:
    pass
else:
    raise AssertionError("ReadResult() was allowed")
assert str(inspect.signature(_native.Engine)) == "(path, segment_size=None, vamana_threshold=None)"
with tempfile.TemporaryDirectory() as directory:
    engine = _native.Engine(directory + "/e")
    assert repr(engine) == f"Engine(path='{directory}/e', cells=0)", repr(engine)
    del engine
gil = getattr(sys, "_is_gil_enabled", lambda: True)()
print(f"smoke: ok (Python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'})")
