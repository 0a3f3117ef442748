"""The module functions: find_chunk_boundary and the key/value layout
converters, NumPy and PyTorch forms."""
import inspect
import json
import subprocess
import sys

import numpy as np
import pytest

import _native

BOUNDARY_ERROR = 'unknown boundary strategy {}; expected one of "whitespace", "sentence", "paragraph"'


@pytest.mark.parametrize("name, signature", [
    ("find_chunk_boundary", "(text, max_pos, strategy)"),
    ("flat_to_paged", "(flat_kv, num_kv_heads, head_dim, block_size)"),
    ("paged_to_flat", "(k_blocks, v_blocks, seq_len, num_kv_heads, head_dim)"),
    ("flat_to_paged_torch", "(flat_kv, num_kv_heads, head_dim, block_size)"),
])
def test_functions_are_builtins_of_the_module(name, signature):
    function = getattr(_native, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__module__ == "_native" and function.__name__ == name
    assert str(inspect.signature(function)) == signature


# ---- find_chunk_boundary ---------------------------------------------------------------


@pytest.mark.parametrize("text, max_pos, strategy, expected", [
    ("abc def", 100, "sentence", 3),
    ("Hi. How are you", 100, "sentence", 3),
    ("Hi. How are you", 100, "whitespace", 11),
    ("Hi. How are you", 2, "whitespace", 2),
    ("Hi. How are you", 2, "sentence", 2),
    ("Hi. How are you", 2, "paragraph", 2),
    ("A.\n\nB", 100, "paragraph", 2),
    ("\n\nB", 100, "paragraph", 3),
    ("Hi there.", 9, "sentence", 9),
    ("Hi there.", 9, "paragraph", 2),
    ("\u4f60\u597d\u3002\u518d\u89c1", 100, "sentence", 9),  # byte offsets, not characters
    ("\u4f60\u597d\u3002\u518d\u89c1", 9, "whitespace", 9),
    ("", 100, "paragraph", 0),
    ("abc def", 0, "whitespace", 0),
    ("abc def", 2 ** 64 - 1, "whitespace", 3),
])
def test_find_chunk_boundary(text, max_pos, strategy, expected):
    assert _native.find_chunk_boundary(text, max_pos, strategy) == expected


def test_find_chunk_boundary_by_keyword():
    assert _native.find_chunk_boundary(strategy="whitespace", max_pos=5, text="ab cd ef") == 2


@pytest.mark.parametrize("strategy, shown", [
    ("Sentence", '"Sentence"'),
    ("", '""'),
    ('say "hi"\\', '"say \\"hi\\"\\\\"'),
    ("tab\there\n", '"tab\\there\\n"'),
])
def test_unknown_boundary_strategy(strategy, shown):
    with pytest.raises(ValueError) as raised:
        _native.find_chunk_boundary("abc def", 100, strategy)
    assert str(raised.value) == BOUNDARY_ERROR.format(shown)


def test_max_pos_inside_a_multibyte_character_is_refused():
    with pytest.raises(ValueError, match="multi-byte character"):
        _native.find_chunk_boundary("\u4f60\u597d", 1, "whitespace")


@pytest.mark.parametrize("args, error, message", [
    ((b"abc", 1, "whitespace"), TypeError, "argument 'text': 'bytes' object is not an instance of 'str'"),
    (("abc", 1.0, "whitespace"), TypeError, "argument 'max_pos': 'float' object cannot be interpreted as an integer"),
    (("abc", -1, "whitespace"), OverflowError, "can't convert negative int to unsigned"),
    (("abc", 1, None), TypeError, "argument 'strategy': 'NoneType' object is not an instance of 'str'"),
    (("abc", 1), TypeError, "find_chunk_boundary() missing 1 required positional argument: 'strategy'"),
    (("abc", 1, "whitespace", 4), TypeError, "find_chunk_boundary() takes 3 positional arguments but 4 were given"),
])
def test_find_chunk_boundary_argument_errors(args, error, message):
    with pytest.raises(error) as raised:
        _native.find_chunk_boundary(*args)
    assert str(raised.value) == message


def test_text_conversion_precedes_the_strategy_check():
    with pytest.raises(UnicodeEncodeError):
        _native.find_chunk_boundary("\ud800", 1, "nope")


# ---- flat_to_paged and paged_to_flat ----------------------------------------------------


def flat(seq_len, heads, head_dim, seed=0):
    return np.random.default_rng(seed).standard_normal(2 * seq_len * heads * head_dim).astype(np.float32)


def test_flat_to_paged_pads_the_last_block():
    values = np.arange(20, dtype=np.float32)  # 5 tokens, one head of dimension 2
    k_blocks, v_blocks = _native.flat_to_paged(values, 1, 2, 4)
    for blocks in (k_blocks, v_blocks):
        assert blocks.dtype == np.float32 and blocks.shape == (16,)
    np.testing.assert_array_equal(k_blocks, np.r_[np.arange(10), np.zeros(6)])
    np.testing.assert_array_equal(v_blocks, np.r_[np.arange(10, 20), np.zeros(6)])


@pytest.mark.parametrize("seq_len, heads, head_dim, block_size", [
    (1, 1, 1, 1), (7, 2, 4, 3), (16, 4, 8, 16), (17, 4, 8, 16), (3, 1, 5, 100),
    (1001, 8, 128, 16),  # results of several MiB, as NumPy allocates large arrays
])
def test_round_trip_and_block_layout(seq_len, heads, head_dim, block_size):
    values = flat(seq_len, heads, head_dim, seed=seq_len)
    k_blocks, v_blocks = _native.flat_to_paged(values, heads, head_dim, block_size)
    num_blocks = -(-seq_len // block_size)
    shape = (num_blocks, block_size, heads, head_dim)
    k_paged, v_paged = k_blocks.reshape(shape), v_blocks.reshape(shape)
    k_flat, v_flat = values.reshape(2, seq_len, heads, head_dim)
    np.testing.assert_array_equal(k_paged.reshape(-1, heads, head_dim)[:seq_len], k_flat)
    np.testing.assert_array_equal(v_paged.reshape(-1, heads, head_dim)[:seq_len], v_flat)
    assert not k_paged.reshape(-1, heads, head_dim)[seq_len:].any()
    back = _native.paged_to_flat(k_blocks, v_blocks, seq_len, heads, head_dim)
    assert back.dtype == np.float32 and back.ndim == 1
    np.testing.assert_array_equal(back, values)


def test_results_own_their_memory():
    values = flat(4, 2, 2)
    original = values.copy()
    k_blocks, v_blocks = _native.flat_to_paged(values, 2, 2, 4)
    values[:] = 0
    np.testing.assert_array_equal(np.r_[k_blocks, v_blocks], original)
    back = _native.paged_to_flat(k_blocks, v_blocks, 4, 2, 2)
    k_blocks[:] = 0
    np.testing.assert_array_equal(back, original)
    back[0] = 1.0  # writeable


def test_strided_inputs_are_read_in_index_order():
    base = np.arange(40, dtype=np.float32)
    k_blocks, v_blocks = _native.flat_to_paged(base[::2], 1, 2, 5)  # every second element, 5 tokens
    np.testing.assert_array_equal(k_blocks, base[:20:2])
    np.testing.assert_array_equal(v_blocks, base[20::2])
    reversed_k, reversed_v = base[:10][::-1], base[10:20][::-1]
    np.testing.assert_array_equal(_native.paged_to_flat(reversed_k, reversed_v, 5, 1, 2),
                                  np.r_[reversed_k, reversed_v])


def test_unaligned_inputs_are_read_whole():
    raw = bytearray(1 + 4 * 8)
    raw[1:] = np.arange(8, dtype=np.float32).tobytes()
    values = np.frombuffer(raw, dtype=np.float32, offset=1)
    assert not values.flags.aligned
    k_blocks, v_blocks = _native.flat_to_paged(values, 1, 2, 2)
    np.testing.assert_array_equal(np.r_[k_blocks, v_blocks], np.arange(8))
    np.testing.assert_array_equal(_native.paged_to_flat(values, values, 2, 1, 2), np.r_[np.arange(4), np.arange(4)])


def test_results_show_nothing_of_recycled_memory():
    # The results are written into arrays NumPy does not clear, and NumPy hands
    # a freed small buffer to the next array of its size: what the garbage
    # left there must never show through the zero fill.
    values = np.arange(20, dtype=np.float32)  # 5 tokens, one head of dimension 2; 8 per block
    for _ in range(3):
        garbage = np.full(16, np.nan, np.float32)
        del garbage
        k_blocks, v_blocks = _native.flat_to_paged(values, 1, 2, 8)
        np.testing.assert_array_equal(k_blocks, np.r_[np.arange(10), np.zeros(6)])
        np.testing.assert_array_equal(v_blocks, np.r_[np.arange(10, 20), np.zeros(6)])


def test_empty_inputs():
    k_blocks, v_blocks = _native.flat_to_paged(np.zeros(0, np.float32), 2, 4, 16)
    assert k_blocks.shape == v_blocks.shape == (0,) and k_blocks.dtype == np.float32
    empty = _native.paged_to_flat(np.zeros(32, np.float32), np.zeros(32, np.float32), 0, 2, 4)
    assert empty.shape == (0,) and empty.dtype == np.float32


def test_paged_to_flat_ignores_what_follows_the_tokens():
    k_blocks = np.arange(12, dtype=np.float32)
    v_blocks = np.arange(100, 108, dtype=np.float32)
    np.testing.assert_array_equal(_native.paged_to_flat(k_blocks, v_blocks, 2, 1, 2),
                                  np.r_[np.arange(4), np.arange(100, 104)])


@pytest.mark.parametrize("call, message", [
    (lambda: _native.flat_to_paged(np.zeros(8, np.float32), 1, 2, 0),
     "num_kv_heads, head_dim, block_size must all be > 0"),
    (lambda: _native.flat_to_paged(np.zeros(0, np.float32), 0, 2, 4),
     "num_kv_heads, head_dim, block_size must all be > 0"),
    (lambda: _native.flat_to_paged(np.zeros(10, np.float32), 1, 2, 4),
     "flat_kv length 10 is not a multiple of 2 * num_kv_heads * head_dim = 4"),
    (lambda: _native.paged_to_flat(np.zeros(4, np.float32), np.zeros(4, np.float32), 0, 1, 0),
     "num_kv_heads and head_dim must be > 0"),
    (lambda: _native.paged_to_flat(np.zeros(8, np.float32), np.zeros(6, np.float32), 4, 1, 2),
     "seq_len=4 exceeds block buffer capacity (k=8, v=6, kv_dim=2)"),
])
def test_converter_argument_errors_are_value_errors(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == "invalid argument: " + message


@pytest.mark.parametrize("call", [
    lambda: _native.flat_to_paged(np.zeros(4, np.float32), 2 ** 63, 4, 1),  # the stride overflows
    lambda: _native.flat_to_paged(np.zeros(4, np.float32), 1, 2, 2 ** 62),  # padded blocks beyond memory
    lambda: _native.flat_to_paged(np.zeros(4, np.float32), 1, 2, 2 ** 64 - 1),
    lambda: _native.paged_to_flat(np.zeros(4, np.float32), np.zeros(4, np.float32), 1, 2 ** 63, 4),
    lambda: _native.paged_to_flat(np.zeros(4, np.float32), np.zeros(4, np.float32), 2 ** 63, 2, 2),
])
def test_sizes_beyond_reach_are_refused_not_fatal(call):
    with pytest.raises(ValueError, match="^invalid argument: "):
        call()


@pytest.mark.parametrize("call, error, message", [
    (lambda: _native.flat_to_paged(np.zeros(4, np.float64), 1, 2, 1), TypeError,
     "argument 'flat_kv': expected a one-dimensional float32 ndarray, got float64 with shape (4,)"),
    (lambda: _native.flat_to_paged(np.zeros((2, 2), np.float32), 1, 2, 1), TypeError,
     "argument 'flat_kv': expected a one-dimensional float32 ndarray, got float32 with shape (2, 2)"),
    (lambda: _native.flat_to_paged([0.0] * 4, 1, 2, 1), TypeError,
     "argument 'flat_kv': 'list' object is not an instance of 'ndarray'"),
    (lambda: _native.flat_to_paged(np.zeros(4, np.float32), 1.0, 2, 1), TypeError,
     "argument 'num_kv_heads': 'float' object cannot be interpreted as an integer"),
    (lambda: _native.flat_to_paged(np.zeros(4, np.float32), 1, -2, 1), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda: _native.flat_to_paged(np.zeros(4, np.float32), 1, 2, block=1), TypeError,
     "flat_to_paged() got an unexpected keyword argument 'block'"),
    (lambda: _native.paged_to_flat(np.zeros(4, np.float32), np.zeros(4, np.int32), 1, 1, 2), TypeError,
     "argument 'v_blocks': expected a one-dimensional float32 ndarray, got int32 with shape (4,)"),
    (lambda: _native.paged_to_flat(np.zeros(4, np.float32), np.zeros(4, np.float32), 1, 1), TypeError,
     "paged_to_flat() missing 1 required positional argument: 'head_dim'"),
])
def test_converter_conversion_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_converters_accept_equivalent_dtypes_and_keywords():
    values = np.arange(8, dtype=np.dtype("<f4"))
    k_blocks, v_blocks = _native.flat_to_paged(flat_kv=values, block_size=2, head_dim=2, num_kv_heads=1)
    np.testing.assert_array_equal(_native.paged_to_flat(k_blocks=k_blocks, v_blocks=v_blocks, seq_len=2,
                                                        num_kv_heads=1, head_dim=2), values)


# ---- flat_to_paged_torch ----------------------------------------------------------------


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


def test_torch_form_matches_the_numpy_form(torch):
    values = flat(9, 2, 4, seed=5)
    tensor = torch.from_numpy(values.copy()).reshape(9 * 2, 2, 4)  # only the element count matters
    k_torch, v_torch = _native.flat_to_paged_torch(tensor, 2, 4, 4)
    k_numpy, v_numpy = _native.flat_to_paged(values, 2, 4, 4)
    assert k_torch.dtype == np.float32 and k_torch.ndim == 1
    np.testing.assert_array_equal(k_torch, k_numpy)
    np.testing.assert_array_equal(v_torch, v_numpy)
    tensor.zero_()  # the results are the module's own
    np.testing.assert_array_equal(k_torch, k_numpy)


def test_torch_form_of_gradient_views_slices_and_empty_tensors(torch):
    values = torch.arange(16, dtype=torch.float32, requires_grad=True)
    k_blocks, v_blocks = _native.flat_to_paged_torch(values, 1, 2, 2)  # detached, no autograd error
    np.testing.assert_array_equal(np.r_[k_blocks, v_blocks], np.arange(16))
    middle = torch.arange(20, dtype=torch.float32)[4:12]  # contiguous, at an offset in its storage
    k_blocks, v_blocks = _native.flat_to_paged_torch(middle, 1, 2, 3)
    np.testing.assert_array_equal(k_blocks, [4, 5, 6, 7, 0, 0])
    np.testing.assert_array_equal(v_blocks, [8, 9, 10, 11, 0, 0])
    k_blocks, v_blocks = _native.flat_to_paged_torch(torch.zeros(0), 1, 1, 1)
    assert k_blocks.shape == v_blocks.shape == (0,)


def test_torch_form_of_a_negated_view_is_what_it_means(torch):
    # Its memory holds x and it means -x; the export describes only the memory.
    values = torch.arange(1, 9, dtype=torch.float32)
    negated = torch._neg_view(values)
    assert negated.is_neg() and negated.is_contiguous()
    k_blocks, v_blocks = _native.flat_to_paged_torch(negated, 1, 2, 2)
    np.testing.assert_array_equal(np.r_[k_blocks, v_blocks], -np.arange(1, 9))
    assert not values.is_neg() and values[0] == 1.0, "the caller's tensor is left as it was"


def test_torch_form_refuses_a_flag_that_survives_resolving(torch):
    class Clinging(torch.Tensor):
        def resolve_neg(self):
            return self

        def is_neg(self):
            return True

    tensor = torch.arange(8, dtype=torch.float32).as_subclass(Clinging)
    with pytest.raises(TypeError, match="still carries the negation or conjugation flag"):
        _native.flat_to_paged_torch(tensor, 1, 2, 2)


def test_torch_form_of_an_unaligned_buffer(torch):
    raw = bytearray(1 + 4 * 8)
    raw[1:] = np.arange(8, dtype=np.float32).tobytes()
    tensor = torch.frombuffer(raw, dtype=torch.float32, offset=1)
    k_blocks, v_blocks = _native.flat_to_paged_torch(tensor, 1, 2, 2)
    np.testing.assert_array_equal(np.r_[k_blocks, v_blocks], np.arange(8))


@pytest.mark.parametrize("make, message", [
    (lambda t: t.zeros(8, device="meta"),
     "flat_to_paged_torch requires a cpu tensor; got device='meta'. Call tensor.cpu() before passing it in."),
    (lambda t: t.zeros(8, device="meta", dtype=t.float16),  # the device is checked first
     "flat_to_paged_torch requires a cpu tensor; got device='meta'. Call tensor.cpu() before passing it in."),
    (lambda t: t.zeros(8, dtype=t.float16),
     "flat_to_paged_torch requires float32; got dtype=torch.float16. Call tensor.to(torch.float32) before "
     "passing it in."),
    (lambda t: t.zeros(8, dtype=t.float64),
     "flat_to_paged_torch requires float32; got dtype=torch.float64. Call tensor.to(torch.float32) before "
     "passing it in."),
    (lambda t: t.zeros(4, 2).T,
     "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in."),
    (lambda t: t.zeros(8)[::2],
     "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in."),
])
def test_torch_refusals(torch, make, message):
    with pytest.raises(ValueError) as raised:
        _native.flat_to_paged_torch(make(torch), 1, 2, 2)
    assert str(raised.value) == message


def test_torch_form_errors_of_the_converter_and_of_the_sizes(torch):
    with pytest.raises(ValueError) as raised:
        _native.flat_to_paged_torch(torch.zeros(10), 1, 2, 4)
    assert str(raised.value) == ("invalid argument: flat_kv length 10 is not a multiple of "
                                 "2 * num_kv_heads * head_dim = 4")
    with pytest.raises(ValueError, match="must all be > 0"):
        _native.flat_to_paged_torch(torch.zeros(4), 1, 2, 0)
    with pytest.raises(OverflowError):
        _native.flat_to_paged_torch(torch.zeros(4), -1, 2, 2)
    with pytest.raises(TypeError) as raised:
        _native.flat_to_paged_torch(torch.zeros(4), 1, "2", 2)
    assert str(raised.value) == "argument 'head_dim': 'str' object cannot be interpreted as an integer"


def test_objects_without_tensor_methods_raise_their_own_errors():
    with pytest.raises(AttributeError, match="detach"):
        _native.flat_to_paged_torch(np.zeros(8, np.float32), 1, 2, 2)

    class Raising:
        def detach(self):
            raise KeyError("from detach")

    with pytest.raises(KeyError, match="from detach"):
        _native.flat_to_paged_torch(Raising(), 1, 2, 2)


class FakeTensor:
    """Answers every question a tensor is asked, naming memory of its choice."""

    dtype = "torch.float32"

    def __init__(self, contiguous=True, device_type="cpu"):
        self._contiguous = contiguous
        self.device = type("Device", (), {"type": device_type})()

    def detach(self):
        return self

    def is_contiguous(self):
        return self._contiguous

    def numel(self):
        return 1 << 40

    def data_ptr(self):
        return 16


@pytest.mark.parametrize("fake, error, message", [
    (FakeTensor(device_type=None), TypeError, "'NoneType' object is not an instance of 'str'"),
    (FakeTensor(device_type="cuda"), ValueError,
     "flat_to_paged_torch requires a cpu tensor; got device='cuda'. Call tensor.cpu() before passing it in."),
    (FakeTensor(contiguous=1), TypeError, "'int' object is not an instance of 'bool'"),
    (FakeTensor(contiguous=False), ValueError,
     "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in."),
    (FakeTensor(), TypeError, "flat_to_paged_torch requires a torch.Tensor; got 'FakeTensor'"),
])
def test_look_alike_objects_are_checked_and_never_read(fake, error, message):
    with pytest.raises(error) as raised:
        _native.flat_to_paged_torch(fake, 1, 2, 2)
    assert str(raised.value) == message


def test_torch_form_never_imports_torch():
    code = (
        "import sys, _native\n"
        "class T:\n"
        "    class device: type = 'cpu'\n"
        "    dtype = 'torch.float32'\n"
        "    def detach(self): return self\n"
        "    def is_contiguous(self): return True\n"
        "    def numel(self): return 4\n"
        "    def data_ptr(self): return 8\n"
        "try:\n"
        "    _native.flat_to_paged_torch(T(), 1, 1, 1)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "print('torch' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["flat_to_paged_torch requires a torch.Tensor; got 'T'", "False"]


# Each case builds a tensor in the child below whose own methods (or a mode
# around the call) misreport its memory; the child prints what the call did,
# one JSON line per case, so that a case that kills the interpreter shows as
# the last one started.
LYING_TENSOR_CHILD = r'''
import json, sys
import numpy as np, torch
from torch.overrides import TorchFunctionMode
import _native

def subclass(base, **methods):
    return base.as_subclass(type("Lying", (torch.Tensor,), methods))

class LyingMode(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        if getattr(func, "__name__", "") == "numel":
            return 1 << 28
        return func(*args, **(kwargs or {}))

class TorchFunctionLiar(torch.Tensor):
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        if getattr(func, "__name__", "") == "numel":
            return 1 << 28
        return super().__torch_function__(func, types, args, kwargs)

other = torch.zeros(4)
big = 1 << 26
cases = {
    "honest subclass": lambda: subclass(torch.arange(8.0)),
    "huge numel": lambda: subclass(torch.arange(8.0), numel=lambda self: 1 << 28),
    "smaller numel": lambda: subclass(torch.arange(8.0), numel=lambda self: 4),
    "bogus data_ptr": lambda: subclass(torch.arange(8.0), data_ptr=lambda self: 16),
    "data_ptr of another tensor": lambda: subclass(torch.arange(8.0)[:4],
                                                   data_ptr=lambda self: other.data_ptr()),
    "expanded, claims contiguous": lambda: subclass(torch.ones(1).expand(1 << 28),
                                                    is_contiguous=lambda self: True),
    "uint8, claims float32": lambda: subclass(torch.ones(big, dtype=torch.uint8),
                                              dtype=property(lambda self: torch.float32)),
    "meta, claims cpu": lambda: subclass(torch.zeros(8, device="meta"),
                                         device=property(lambda self: torch.device("cpu"))),
    "lying element_size": lambda: subclass(torch.arange(8.0), element_size=lambda self: 1 << 40),
    "lying shape and size": lambda: subclass(torch.arange(8.0), size=lambda self, *a: torch.Size([1 << 40]),
                                             shape=property(lambda self: torch.Size([1 << 40]))),
    "torch function lies": lambda: torch.arange(8.0).as_subclass(TorchFunctionLiar),
}
for name, make in cases.items():
    print(json.dumps({"case": name, "started": True}), flush=True)
    tensor = make()
    truth = torch.Tensor.as_subclass(tensor, torch.Tensor)
    try:
        k, v = _native.flat_to_paged_torch(tensor, 1, 1, 1)
        expected = _native.flat_to_paged(truth.numpy().astype(np.float32), 1, 1, 1)
        outcome = "equal" if np.array_equal(k, expected[0]) and np.array_equal(v, expected[1]) else "wrong"
    except Exception as error:
        outcome = type(error).__name__
    print(json.dumps({"case": name, "outcome": outcome}), flush=True)
print(json.dumps({"case": "mode", "started": True}), flush=True)
try:
    with LyingMode():
        _native.flat_to_paged_torch(torch.arange(8.0), 1, 1, 1)
    outcome = "no error"
except Exception as error:
    outcome = type(error).__name__
print(json.dumps({"case": "mode", "outcome": outcome}), flush=True)
'''

LYING_TENSOR_OUTCOMES = {
    "honest subclass": "equal",
    "huge numel": "TypeError",
    "smaller numel": "TypeError",
    "bogus data_ptr": "TypeError",
    "data_ptr of another tensor": "TypeError",
    "expanded, claims contiguous": "TypeError",
    "uint8, claims float32": "TypeError",
    "meta, claims cpu": "TypeError",
    "lying element_size": "equal",  # never asked
    "lying shape and size": "equal",  # only the element count matters
    "torch function lies": "TypeError",
    "mode": "TypeError",
}


def test_tensors_that_misreport_their_memory_are_refused_not_read(torch):
    result = subprocess.run([sys.executable, "-c", LYING_TENSOR_CHILD], capture_output=True, text=True,
                            timeout=300)
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    outcomes = {line["case"]: line["outcome"] for line in lines if "outcome" in line}
    last_started = lines[-1]["case"] if lines else None
    assert result.returncode == 0, f"the child died (code {result.returncode}) in {last_started!r}: " \
                                   f"{result.stderr[-2000:]}"
    assert outcomes == LYING_TENSOR_OUTCOMES
