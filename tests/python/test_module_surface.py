"""What importing _native gives: __all__ and its order, the version and
constants, the three classes and their flags, text signatures, and an import
that needs neither NumPy nor a silence of warnings."""
import importlib
import inspect
import subprocess
import sys

import pytest

import _native

CLASSES = ["Engine", "ReadResult", "CheckpointRepository"]
CONSTANTS = {
    "ENCODING_HEADER_SIZE": 64,
    "ENCODING_SENTINEL": -1e9,
    "ENCODING_N_TOKENS_IDX": 32,
    "ENCODING_DIM_IDX": 33,
    "SALIENCE_SCALE": 50.0,
    "SALIENCE_CAP": 100.0,
}
FUNCTIONS = ["find_chunk_boundary", "flat_to_paged", "paged_to_flat", "flat_to_paged_torch"]
HAVE_GC = 1 << 14
BASETYPE = 1 << 10


def test_all_lists_the_attributes_in_the_order_they_are_added():
    assert _native.__all__ == ["__version__", *CLASSES, *CONSTANTS, *FUNCTIONS]
    for name in _native.__all__:
        assert hasattr(_native, name)


def test_version_docstring_and_constants():
    assert _native.__version__ == "0.8.1"
    assert _native.__doc__ == "`Calderwisp` \u2014 LLM-native database kernel for persistent KV cache memory."
    for name, value in CONSTANTS.items():
        constant = getattr(_native, name)
        assert constant == value and type(constant) is type(value), name


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_module_qualified_final_heap_types(name):
    cls = getattr(_native, name)
    assert cls.__name__ == name and cls.__qualname__ == name and cls.__module__ == "_native"
    assert cls.__bases__ == (object,)
    assert not cls.__flags__ & BASETYPE and not cls.__flags__ & HAVE_GC
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_read_result_cannot_be_instantiated():
    with pytest.raises(TypeError):
        _native.ReadResult()


def test_docstrings_and_text_signatures():
    assert str(inspect.signature(_native.Engine)) == "(path, segment_size=None, vamana_threshold=None)"
    assert _native.Engine.__doc__.startswith("`Calderwisp` engine \u2014 persistent KV cache memory for LLM agents.")
    assert "take it\nexclusively" in _native.Engine.__doc__
    assert _native.ReadResult.__doc__ == "A single retrieval result returned from `mem_read`."
    assert str(inspect.signature(_native.CheckpointRepository)) == "(root)"
    assert _native.CheckpointRepository.__doc__.startswith("Labeled checkpoint repository.\n\nWraps ")


def test_module_defines_no_public_exception_class():
    assert not [n for n in _native.__all__ if isinstance(getattr(_native, n), type) and issubclass(getattr(_native, n), BaseException)]


def test_a_second_module_object_shares_the_process_wide_types():
    first_engine = _native.Engine
    spec = importlib.util.find_spec("_native")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _native
    assert again.Engine is first_engine
    assert again.__all__ == _native.__all__


def run_python(code, *flags):
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, timeout=60)


def test_import_raises_no_warning_under_w_error():
    result = run_python("import _native; print(_native.Engine.__module__)", "-W", "error")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "_native"


def test_module_imports_and_opens_an_engine_without_numpy(tmp_path):
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import _native\n"
        f"e = _native.Engine({str(tmp_path / 'e')!r})\n"
        "print(repr(e), 'numpy' in sys.modules and sys.modules['numpy'] is not None)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"Engine(path='{tmp_path / 'e'}', cells=0) False"
