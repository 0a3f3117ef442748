"""Argument binding, every argument kind's conversion and messages, result
conversion and the salience modes, run through the binding probe."""
import pathlib
import re

import numpy as np
import pytest

probe = pytest.importorskip("_binding_probe")

F32 = np.float32
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def f32(*values):
    return np.array(values, dtype=F32)


def misaligned(n):
    raw = np.zeros(4 * n + 1, dtype=np.uint8)
    view = raw[1:].view(F32)
    assert not view.flags.aligned
    return view


class Ix:
    """An object the interpreter accepts as an integer index."""

    def __index__(self):
        return 9


# --- scalars and text -------------------------------------------------------

ACCEPTED = [
    (probe.u64, 0, 0),
    (probe.u64, 2**64 - 1, 2**64 - 1),
    (probe.u64, np.uint64(7), 7),
    (probe.u64, Ix(), 9),
    (probe.u32, 2**32 - 1, 2**32 - 1),
    (probe.u16, 65535, 65535),
    (probe.f32, 1.1, float(F32(1.1))),
    (probe.f32, 3, 3.0),
    (probe.f32, 1e300, float("inf")),
    (probe.f64, 1.1, 1.1),
    (probe.f64, np.float32(0.5), 0.5),
    (probe.boolean, True, True),
    (probe.boolean, False, False),
    (probe.boolean, np.bool_(True), True),
    (probe.text, "h\u00e9llo \u2014", "h\u00e9llo \u2014"),
    (probe.text, type("S", (str,), {})("sub"), "sub"),
    (probe.owner_filter, None, None),
    (probe.owner_filter, 12, 12),
]


@pytest.mark.parametrize("convert,value,expected", ACCEPTED)
def test_scalar_and_text_values_are_accepted(convert, value, expected):
    result = convert(value)
    assert result == expected and type(result) is type(expected)


REFUSED = [
    # A TypeError from a conversion names its parameter.
    (probe.u64, 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (probe.u64, "1", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    (probe.u32, 2.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (probe.f32, "x", TypeError, "argument 'value': must be real number, not str"),
    (probe.f64, None, TypeError, "argument 'value': must be real number, not NoneType"),
    (probe.boolean, 1, TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
    (probe.boolean, None, TypeError, "argument 'value': 'NoneType' object is not an instance of 'bool'"),
    (probe.text, b"x", TypeError, "argument 'value': 'bytes' object is not an instance of 'str'"),
    (probe.text, pathlib.Path("p"), TypeError, "argument 'value': 'PosixPath' object is not an instance of 'str'"),
    (probe.owner_filter, "a", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    # Range errors keep the interpreter's type and carry no argument name.
    (probe.u64, -1, OverflowError, "can't convert negative int to unsigned"),
    (probe.u64, 2**64, OverflowError, "int too big to convert"),
    (probe.owner_filter, -1, OverflowError, "can't convert negative int to unsigned"),
    (probe.u32, 2**32, OverflowError, "out of range integral type conversion attempted"),
    (probe.u32, -1, OverflowError, "out of range integral type conversion attempted"),
    (probe.u16, 65536, OverflowError, "out of range integral type conversion attempted"),
    (probe.u16, -1, OverflowError, "out of range integral type conversion attempted"),
    (probe.u16, 2**64, OverflowError, None),
]


@pytest.mark.parametrize("convert,value,error,message", REFUSED)
def test_scalar_and_text_values_are_refused(convert, value, error, message):
    with pytest.raises(error) as caught:
        convert(value)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert_named_with_its_cause(caught.value)


def assert_named_with_its_cause(error):
    """A named TypeError carries the conversion's own TypeError as its cause,
    whose text is the named one without the prefix; any other error is
    raised as it is, unchained."""
    assert error.__context__ is None
    if type(error) is not TypeError:
        assert error.__cause__ is None
        return
    cause = error.__cause__
    assert type(cause) is TypeError and error.__suppress_context__ and cause.__cause__ is None
    assert re.fullmatch(r"argument '\w+': (.*)", str(error), re.S)[1] == str(cause)
    # Printed with its cause, the chain repeats the complaint and never
    # contradicts it.
    assert not re.match(r"'([\w.]+)' object is not an instance of '\1'", str(cause))


def test_text_with_a_lone_surrogate_raises_the_interpreters_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        probe.text("a\ud800")


# --- arrays -----------------------------------------------------------------


def test_contiguous_vector_is_copied():
    source = f32(1, 2, 3)
    result = probe.contiguous_vector(source)
    assert result.dtype == F32 and result.tolist() == [1, 2, 3]
    assert not np.shares_memory(result, source)


class SubArray(np.ndarray):
    pass


@pytest.mark.parametrize(
    "value",
    [
        np.zeros(0, dtype=F32),
        np.zeros(5, dtype=F32)[::-1][:0],  # empty always counts as contiguous
        np.arange(4, dtype="<f4"),
        np.arange(4, dtype=F32).view(SubArray),
        np.asfortranarray(np.arange(3, dtype=F32)),
    ],
)
def test_contiguous_vector_accepts(value):
    assert probe.contiguous_vector(value).tolist() == value.tolist()


@pytest.mark.parametrize(
    "value",
    [np.arange(4, dtype=F32)[::-1], np.arange(8, dtype=F32)[::2], misaligned(3)],
    ids=["reversed", "strided", "misaligned"],
)
def test_contiguous_vector_refuses_strided_reversed_and_misaligned_arrays(value):
    with pytest.raises(RuntimeError, match=f"^{NOT_CONTIGUOUS}$"):
        probe.contiguous_vector(value)


ONE_DIM = "expected a one-dimensional float32 ndarray, got"
TWO_DIM = "expected a two-dimensional float32 ndarray, got"


# Every argument kind that holds an array, with a wrong dtype, a wrong number
# of dimensions and a non-array: an array of the wrong kind is told apart from
# a non-array, and says what was expected and what came.
@pytest.mark.parametrize(
    "convert,value,message",
    [
        (probe.contiguous_vector, np.zeros((8, 2)), f"{ONE_DIM} float64 with shape (8, 2)"),
        (probe.contiguous_vector, np.zeros(3, dtype=np.int32), f"{ONE_DIM} int32 with shape (3,)"),
        (probe.contiguous_vector, np.zeros(3, dtype=">f4"), f"{ONE_DIM} >f4 with shape (3,)"),
        (probe.contiguous_vector, np.zeros((2, 2, 2), dtype=F32), f"{ONE_DIM} float32 with shape (2, 2, 2)"),
        (probe.contiguous_vector, np.float32(1.0), "'float32' object is not an instance of 'ndarray'"),
        (probe.contiguous_vector, [1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
        (probe.strided_vector, np.array(1.0, dtype=F32), f"{ONE_DIM} float32 with shape ()"),
        (probe.strided_vector, np.zeros(3), f"{ONE_DIM} float64 with shape (3,)"),
        (probe.strided_vector, None, "'NoneType' object is not an instance of 'ndarray'"),
        (probe.matrix, np.zeros(4, dtype=F32), f"{TWO_DIM} float32 with shape (4,)"),
        (probe.matrix, np.zeros((2, 3), dtype=np.float16), f"{TWO_DIM} float16 with shape (2, 3)"),
        (probe.matrix, [[1.0]], "'list' object is not an instance of 'ndarray'"),
        (probe.vector_list, [f32(1), np.zeros(1)], f"{ONE_DIM} float64 with shape (1,)"),
        (probe.vector_list, [f32(1), (1.0,)], "'tuple' object is not an instance of 'ndarray'"),
        (probe.layer_payloads, [(1, np.zeros((1, 4), dtype=F32))], f"{ONE_DIM} float32 with shape (1, 4)"),
        (probe.write_requests, [(1, 2, f32(1), np.zeros(2), 0.5, None)], f"{ONE_DIM} float64 with shape (2,)"),
        (probe.packs, [(1, np.zeros(8), [], 1.0, None)], f"{ONE_DIM} float64 with shape (8,)"),
    ],
)
def test_array_arguments_of_the_wrong_kind_are_refused_once(convert, value, message):
    with pytest.raises(TypeError) as caught:
        convert(value)
    parameter = {probe.layer_payloads: "layer_payloads", probe.write_requests: "requests",
                 probe.packs: "packs"}.get(convert, "value")
    assert type(caught.value) is TypeError
    assert str(caught.value) == f"argument '{parameter}': {message}"
    assert str(caught.value.__cause__) == message
    assert_named_with_its_cause(caught.value)


class ndarray:  # another package's array type, of numpy's short name
    pass


def test_another_type_of_the_expected_short_name_is_named_in_full():
    with pytest.raises(TypeError) as caught:
        probe.contiguous_vector(ndarray())
    message = f"'{__name__}.ndarray' object is not an instance of 'ndarray'"
    assert str(caught.value) == f"argument 'value': {message}"
    assert_named_with_its_cause(caught.value)


def test_strided_vector_copies_in_index_order():
    source = np.arange(10, dtype=F32)
    assert probe.strided_vector(source[::-3]).tolist() == [9, 6, 3, 0]
    assert probe.strided_vector(misaligned(2)).tolist() == [0, 0]
    result = probe.strided_vector(source)
    assert not np.shares_memory(result, source)
    assert result.flags.writeable and result.base is not None  # takes over its buffer


def test_matrix_copies_row_major_with_its_shape():
    source = np.arange(6, dtype=F32).reshape(2, 3)
    rows, cols, data = probe.matrix(source.T)
    assert (rows, cols) == (3, 2)
    assert data.tolist() == source.T.ravel().tolist()


# --- sequences and tuples ---------------------------------------------------


def test_vector_list_takes_any_sequence_in_order():
    items = [f32(1), f32(2, 3)[::-1]]
    for sequence in (items, tuple(items)):
        assert [v.tolist() for v in probe.vector_list(sequence)] == [[1], [3, 2]]
    assert probe.vector_list([]) == []


@pytest.mark.parametrize(
    "value,message",
    [
        ("abc", "argument 'value': a str is not accepted as a sequence"),
        (5, "argument 'value': 'int' object is not an instance of 'Sequence'"),
        ({1: 2}, "argument 'value': 'dict' object is not an instance of 'Sequence'"),
        ((v for v in []), "argument 'value': 'generator' object is not an instance of 'Sequence'"),
    ],
)
def test_vector_list_refusals(value, message):
    with pytest.raises(TypeError) as caught:
        probe.vector_list(value)
    assert str(caught.value) == message


def test_layer_payloads_convert_in_order():
    result = probe.layer_payloads([(3, f32(1, 2)), (0, f32())])
    assert [(layer, data.tolist()) for layer, data in result] == [(3, [1, 2]), (0, [])]


@pytest.mark.parametrize(
    "value,error,message",
    [
        ([(1, f32(1), 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([(1,)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([[1, f32(1)]], TypeError, "argument 'layer_payloads': 'list' object is not an instance of 'tuple'"),
        ([(70000, f32(1))], OverflowError, "out of range integral type conversion attempted"),
        ([(1.0, f32(1))], TypeError, "argument 'layer_payloads': 'float' object cannot be interpreted as an integer"),
        ([(1, np.zeros(1))], TypeError,
         "argument 'layer_payloads': expected a one-dimensional float32 ndarray, got float64 with shape (1,)"),
        ([(1, np.arange(4, dtype=F32)[::-1])], RuntimeError, NOT_CONTIGUOUS),
        # Contiguity is checked only after the whole list converted.
        ([(1, np.arange(4, dtype=F32)[::-1]), [2, f32()]], TypeError,
         "argument 'layer_payloads': 'list' object is not an instance of 'tuple'"),
        ("ab", TypeError, "argument 'layer_payloads': a str is not accepted as a sequence"),
    ],
)
def test_layer_payload_refusals(value, error, message):
    with pytest.raises(error) as caught:
        probe.layer_payloads(value)
    assert type(caught.value) is error and str(caught.value) == message


def request(*extra, owner=1, parent=None):
    return (owner, 2, f32(1, 2), f32(3), 0.5, parent) + extra


def test_write_requests_read_six_items_by_position_and_ignore_the_rest():
    result = probe.write_requests([request(), request("ignored", parent=4)])
    assert [(o, l, k.tolist(), v.tolist(), s, p) for o, l, k, v, s, p in result] == [
        (1, 2, [1, 2], [3], 0.5, None),
        (1, 2, [1, 2], [3], 0.5, 4),
    ]


@pytest.mark.parametrize(
    "item,error,message",
    [
        (request()[:5], IndexError, "tuple index out of range"),
        (list(request()), TypeError, "argument 'requests': 'list' object is not an instance of 'tuple'"),
        (request(owner=-1), OverflowError, "can't convert negative int to unsigned"),
        (request()[:2] + (np.arange(4, dtype=F32)[::-1],) + request()[3:], RuntimeError, NOT_CONTIGUOUS),
    ],
)
def test_write_request_refusals(item, error, message):
    with pytest.raises(error) as caught:
        probe.write_requests([item])
    assert type(caught.value) is error and str(caught.value) == message


def pack(*, text=None, layers=None, length=5):
    return (7, f32(1, 0), layers if layers is not None else [(0, f32(5))], 9.5, text)[:length]


def test_packs_convert_five_items():
    [(owner, key, layers, salience, text)] = probe.packs([pack(text="t\u00e9")])
    assert (owner, key.tolist(), salience, text) == (7, [1, 0], 9.5, "t\u00e9")
    assert [(l, d.tolist()) for l, d in layers] == [(0, [5])]
    assert probe.packs([pack()])[0][4] is None


@pytest.mark.parametrize(
    "item,error,message",
    [
        (pack(length=4), ValueError, "expected tuple of length 5, but got tuple of length 4"),
        (pack() + (1,), ValueError, "expected tuple of length 5, but got tuple of length 6"),
        ([1, 2, 3, 4, 5], TypeError, "argument 'packs': 'list' object is not an instance of 'tuple'"),
        (pack(text=b"x"), TypeError, "argument 'packs': 'bytes' object is not an instance of 'str'"),
        (pack(layers=[(0, f32(1), 1)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ],
)
def test_pack_refusals(item, error, message):
    with pytest.raises(error) as caught:
        probe.packs([item])
    assert type(caught.value) is error and str(caught.value) == message


def test_view_key_items_that_are_not_contiguous_fail_with_an_unnamed_type_error():
    with pytest.raises(TypeError) as caught:
        probe.view_keys([f32(1), np.arange(4, dtype=F32)[::2]])
    assert str(caught.value) == NOT_CONTIGUOUS


# --- argument binding -------------------------------------------------------

MEM_READ = "Probe.mem_read()"


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda p: p.mem_read(), f"{MEM_READ} missing 3 required positional arguments: 'query_key', 'k', and 'owner'"),
        (lambda p: p.mem_read(1), f"{MEM_READ} missing 2 required positional arguments: 'k' and 'owner'"),
        (lambda p: p.mem_read(1, owner=2), f"{MEM_READ} missing 1 required positional argument: 'k'"),
        (lambda p: p.mem_read(1, 2, 3, 4), f"{MEM_READ} takes 3 positional arguments but 4 were given"),
        (lambda p: p.mem_read(1, 2, 3, extra=1), f"{MEM_READ} got an unexpected keyword argument 'extra'"),
        (lambda p: p.mem_read(1, 2, 3, k=1), f"{MEM_READ} got multiple values for argument 'k'"),
        (lambda p: probe.mixed(1, 2, 3, 4, d=0), "mixed() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda p: probe.mixed(1, 2), "mixed() missing 1 required keyword argument: 'd'"),
        (lambda p: probe.mixed(1, 2, 3, 4), "mixed() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda p: probe.mixed(1, d=1), "mixed() missing 1 required positional argument: 'b'"),
        (lambda p: probe.result_arrays(1), "result_arrays() takes 0 positional arguments but 1 was given"),
        (lambda p: probe.u64(), "u64() missing 1 required positional argument: 'value'"),
        (lambda p: probe.Probe(1), "Probe.__new__() takes 0 positional arguments but 1 was given"),
    ],
)
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as caught:
        call(probe.Probe())
    assert str(caught.value) == message


def test_binding_fills_parameters_by_position_and_keyword():
    absent = ...
    assert probe.mixed(1, 2, d=3) == (1, 2, absent, 3, absent)
    assert probe.mixed(e=5, d=4, c=3, b=2, a=1) == (1, 2, 3, 4, 5)
    assert probe.Probe().mem_read(1, owner=3, k=2) == (1, 2, 3)


def test_binding_happens_before_any_conversion():
    # A bad value and a missing argument: the binding error wins.
    with pytest.raises(TypeError, match="missing"):
        probe.mixed("not converted anyway")


# --- results ----------------------------------------------------------------


def test_result_arrays_and_dict_helpers():
    u64s, u8s, record = probe.result_arrays()
    assert u64s.dtype == np.uint64 and u64s.tolist() == [0, 1, 2**64 - 1]
    assert u8s.dtype == np.uint8 and u8s.tolist() == [0, 7, 255]
    assert list(record) == ["count", "tier", "text", "last", "vamana_active", "data"]
    assert record["count"] == 2**64 - 1 and record["tier"] == 2 and record["text"] is None
    assert record["last"] == 5 and record["vamana_active"] is True
    assert record["data"].dtype == F32 and record["data"].tolist() == [1.5, -2.0]


# --- salience modes ---------------------------------------------------------

HEADER = [0.0] * 64


@pytest.mark.parametrize(
    "mode,tail,given,expected",
    [
        ("l2", [1.0] * 100, 7.0, 5.0),  # sqrt(100) / 100 * 50
        ("max", [0.5, -3.0], 7.0, 100.0),  # 150 capped
        ("max", [0.0, 0.0], 7.0, 0.0),
        ("max", [float("nan"), -0.25], 7.0, 12.5),  # NaN ignored
        ("l2", [float("nan")], 7.0, 100.0),  # a NaN product ends at the cap
        ("l2", [], 7.0, 7.0),  # a key of exactly the header keeps the salience
        ("max", [], 7.0, 7.0),
        ("none", [4.0], 7.0, 7.0),
        ("explicit", [4.0], 7.0, 7.0),
        (None, [4.0], 7.0, 7.0),
    ],
)
def test_salience_modes(mode, tail, given, expected):
    assert probe.salience(mode, np.array(HEADER + tail, dtype=F32), given) == pytest.approx(expected)


@pytest.mark.parametrize(
    "mode,shown",
    [("L2", '"L2"'), ("", '""'), ('a"b\\c\n', '"a\\"b\\\\c\\n"'), ("\x01", '"\\u{1}"')],
)
def test_unknown_salience_mode(mode, shown):
    with pytest.raises(ValueError) as caught:
        probe.salience(mode, f32(1), 1.0)
    assert str(caught.value) == f'unknown salience_mode {shown}; expected one of "l2", "max", "none"'
