"""Array-like inputs as every entry point sees them: the kinds accepted, the
element-type rules, contiguity rules and errors. Exercised through operators:
a float64 receiver converts its operand to float64, a float32 receiver with a
float32 operand converts to float32, and an int64 receiver compared with a
non-Array converts to int64."""
import array as pyarray
import sys

import numpy as np
import pytest

from quillmarsh._core import Array


def as_f64(value):
    """The float64 conversion of `value` (as elements and shape)."""
    zero = Array([], [0.0])
    out = zero + value
    return out.shape, out.tolist()


def as_i64(value, n):
    """The int64 conversion of `value`, read back through == against 0..n-1 receivers."""
    return (Array([n], list(range(n)), "int") == value).tolist()


class WithToNumpy:
    def __init__(self, result):
        self.result = result
        self.called_with = None

    def to_numpy(self, dtype):
        self.called_with = dtype
        return self.result


@pytest.mark.parametrize(
    "value, shape, values",
    [
        ([1.0, 2.0], [2], [1.0, 2.0]),
        ((1, 2, 3), [3], [1.0, 2.0, 3.0]),
        ([[1, 2], [3, 4]], [2, 2], [[1.0, 2.0], [3.0, 4.0]]),
        ([[]], [1, 0], [[]]),
        (range(3), [3], [0.0, 1.0, 2.0]),
        (3, [], 3.0),
        (2.5, [], 2.5),
        (True, [], 1.0),
        (2**70, [], float(2**70)),
        (bytes([1, 2]), [2], [1.0, 2.0]),
        (bytearray([3]), [1], [3.0]),
        (memoryview(np.arange(4.0).reshape(2, 2)), [2, 2], [[0.0, 1.0], [2.0, 3.0]]),
        (pyarray.array("d", [1.5, 2.5]), [2], [1.5, 2.5]),
        (pyarray.array("i", [7, 8]), [2], [7.0, 8.0]),
        (np.arange(6.0).reshape(2, 3), [2, 3], [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        (np.asfortranarray(np.arange(6.0).reshape(2, 3)), [2, 3], [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        (np.arange(12.0).reshape(3, 4)[::2, ::-2], [2, 2], [[3.0, 1.0], [11.0, 9.0]]),
        (np.arange(3, dtype=np.float32), [3], [0.0, 1.0, 2.0]),
        (np.float64(4.0), [], 4.0),
        (Array([2], [1, 2], "float32"), [2], [1.0, 2.0]),
    ],
)
def test_float64_conversion(value, shape, values):
    assert as_f64(value) == (shape, values)


def test_to_numpy_objects():
    obj = WithToNumpy(np.array([1.0, 2.0]))
    assert as_f64(obj) == ([2], [1.0, 2.0])
    assert obj.called_with is np.float64

    class Raising:
        def to_numpy(self, dtype):
            raise KeyError("boom")

    # Operators discard conversion errors: the operand is simply not supported.
    assert Array.__add__(Array([1], [1.0]), Raising()) is NotImplemented


def test_to_numpy_returning_non_array_is_read_as_the_object_itself():
    class ListLike(list):
        def to_numpy(self, dtype):
            return [9.0, 9.0]

    assert as_f64(ListLike([1.0, 2.0])) == ([2], [1.0, 2.0])


def test_attribute_lookup_errors_are_ignored():
    class Weird(list):
        def __getattribute__(self, name):
            if name == "to_numpy":
                raise RuntimeError("no")
            return super().__getattribute__(name)

    assert as_f64(Weird([1.0])) == ([1], [1.0])


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([], ValueError, "Cannot create array from empty nested list"),
        ([[1, 2], [3]], ValueError, "Nested lists must have consistent dimensions"),
        (np.arange(3), TypeError, "expected float32 or float64 numpy array"),
        (np.arange(3.0).astype(">f8"), TypeError, "expected float32 or float64 numpy array"),
        (np.array([True]), TypeError, "expected float32 or float64 numpy array"),
        (Array([1], [1], "int"), TypeError, "expected float array; got integer array"),
    ],
)
def test_float64_conversion_errors(value, error, message):
    with pytest.raises(error, match=message):
        Array([], [0.0]) + value


@pytest.mark.parametrize("value", ["text", None, {"a": 1}, [1, "x"], object()])
def test_unaccepted_values_give_not_implemented(value):
    assert Array.__add__(Array([1], [0.0]), value) is NotImplemented
    assert Array([1], [0.0]).__eq__(value) is NotImplemented


def test_misaligned_buffers_and_arrays_are_read_correctly():
    raw = b"\0" + np.array([1.5, 2.5, 3.5, 4.5]).tobytes()
    view = memoryview(bytearray(raw))[1:].cast("d")
    assert as_f64(view) == ([4], [1.5, 2.5, 3.5, 4.5])
    misaligned = np.frombuffer(raw, dtype=np.uint8)[1:].view(np.float64)
    assert not misaligned.flags.aligned
    assert as_f64(misaligned) == ([4], [1.5, 2.5, 3.5, 4.5])


def test_float32_conversion_needs_contiguous_numpy():
    recv = Array([2, 2], [0, 0, 0, 0], "float32")
    fortran = np.asfortranarray(np.arange(4, dtype=np.float32).reshape(2, 2))
    assert (recv + fortran).tolist() == [[0.0, 1.0], [2.0, 3.0]]
    strided = np.arange(16, dtype=np.float32).reshape(4, 4)[::2, ::2]
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        recv + strided


@pytest.mark.parametrize(
    "value, want",
    [
        (np.array([0, 1, 2], np.int64), [1, 1, 1]),
        (np.array([0.9, 1.9, 2.9]), [1, 1, 1]),
        ([0.5, 1.5, -2.5], [1, 1, 0]),
        (pyarray.array("q", [0, 1, 2]), [1, 1, 1]),
        (bytes([0, 1, 2]), [1, 1, 1]),
        (np.array([np.nan, 1e300, -1e300]), [1, 0, 0]),
    ],
)
def test_int64_conversion(value, want):
    assert as_i64(value, 3) == want


@pytest.mark.parametrize(
    "value, message",
    [
        (np.arange(6, dtype=np.int64)[::2], "The given array is not contiguous"),
        (np.arange(3, dtype=np.int32), "expected int64 or float64 numpy array"),
    ],
)
def test_int64_conversion_errors(value, message):
    with pytest.raises(TypeError, match=message):
        Array([3], [0, 1, 2], "int") == value


def test_cast_memoryview_keeps_its_shape():
    m = memoryview(np.arange(6.0)).cast("B").cast("d", (2, 3))
    assert as_f64(m) == ([2, 3], [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]])


def test_conversion_keeps_the_source_unchanged():
    src = np.arange(3.0)
    before = sys.getrefcount(src)
    Array([3], [1, 1, 1]) + src
    assert sys.getrefcount(src) == before
    assert src.tolist() == [0.0, 1.0, 2.0]


class Shrinking:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 1.0

    def __index__(self):
        self.holder.clear()
        return 1


@pytest.mark.parametrize(
    "convert",
    [
        lambda lst: Array([3], lst),
        lambda lst: Array(lst, [0.0]),
        lambda lst: Array([3], [1.0, 2.0, 3.0]).take(lst),
        lambda lst: Array([3], [1.0, 2.0, 3.0]).get(lst),
        lambda lst: Array([3], [1.0, 2.0, 3.0]) + lst,
        lambda lst: Array([3], [1.0, 2.0, 3.0]) + [lst, lst],
        lambda lst: Array([1], [1], "int") == lst,
    ],
)
def test_list_changed_by_its_own_conversion(convert):
    # The conversion reads only the items still there; it never reads freed items.
    lst = [0.0, 0.0, 0.0]
    lst[0] = Shrinking(lst)
    try:
        convert(lst)
    except (ValueError, TypeError):
        pass
    assert lst == []


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


class Faulting:
    def __float__(self):
        Array([2], [1.0, 2.0], "float32") + Array([1], [1.0], "float32")
        return 1.0


@pytest.mark.parametrize("item, error", [(Interrupting(), KeyboardInterrupt), (Faulting(), "fault")])
@pytest.mark.parametrize(
    "use",
    [
        lambda x: Array([1], [1.0]) + [x],
        lambda x: Array([1], [1.0]) == [[x]],
        lambda x: Array([1], [1.0]) * x,
        lambda x: Array([1], [1], "int") - [x],
    ],
)
def test_only_ordinary_errors_are_dropped_while_probing_an_operand(use, item, error, fault):
    # A conversion that fails as an ordinary Exception makes the operand
    # unsupported; an interrupt or a fault inside it is raised.
    with pytest.raises(fault if error == "fault" else error):
        use(item)
