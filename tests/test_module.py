"""Module start-up: classes, submodules, __all__ and the shape of the Python surface."""
import importlib
import inspect
import sys
import weakref

import pytest

from quillmarsh import FaultException, _core
from quillmarsh._core import spatial

TOP_CLASSES = ["Array", "PyArrayIter", "PyIntArrayIter", "Generator", "BallTree", "KDTree"]
SUBMODULES = ["ndutils", "linalg", "stats", "random", "spatial"]
TREE_CLASSES = ["TaskType", "SplitCriterion", "SplitGeometry", "TreeConfig", "Tree", "EnsembleConfig", "Ensemble"]
SPATIAL_ALL = ["SpatialResult", "_reconstruct", "ProjectionReducer", "BallTree", "KDTree", "VPTree", "AggTree",
               "BruteForce", "RPTree"]


def test_all_lists_names_in_start_up_order():
    dotted = [f"quillmarsh._core.{m}" for m in SUBMODULES]
    assert _core.__all__ == TOP_CLASSES + dotted + TREE_CLASSES
    assert spatial.__all__ == SPATIAL_ALL


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodules_live_under_full_dotted_names(name):
    full = f"quillmarsh._core.{name}"
    mod = getattr(_core, full)
    assert mod.__name__ == full
    assert sys.modules[full] is mod
    assert importlib.import_module(full) is mod
    assert not hasattr(_core, name)


def test_reimport_returns_the_same_module():
    assert importlib.import_module("quillmarsh._core") is _core
    assert importlib.reload(_core) is _core
    assert _core.__all__.count("Array") == 1


def test_import_after_removal_from_sys_modules_returns_the_same_module():
    saved = sys.modules.pop("quillmarsh._core")
    try:
        assert importlib.import_module("quillmarsh._core") is saved
    finally:
        sys.modules["quillmarsh._core"] = saved


def test_index_classes_are_shared_with_spatial():
    assert _core.KDTree is spatial.KDTree
    assert _core.BallTree is spatial.BallTree
    assert spatial.KDTree.__module__ == "quillmarsh._core.spatial"
    assert _core.Array.__module__ == "builtins"


@pytest.mark.parametrize(
    "cls, signature",
    [
        (_core.Array, "(shape, data, dtype=None)"),
        (_core.Generator, "()"),
        (_core.KDTree, '(array, leaf_size=20, metric="euclidean", copy=True)'),
        (spatial.RPTree, '(array, leaf_size=20, metric="euclidean", projection="gaussian", seed=0, copy=True)'),
        (spatial.BruteForce, '(array, metric="euclidean")'),
        (_core.EnsembleConfig, "(n_trees, tree_config, bootstrap=True, max_samples=None, seed=42)"),
    ],
)
def test_class_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ in ("", None)


@pytest.mark.parametrize(
    "method, signature",
    [("tolist", "($self)"), ("to_numpy", "($self)"), ("__array__", "($self, dtype=None)")],
)
def test_method_text_signatures(method, signature):
    fn = getattr(_core.Array, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ in ("", None)
    inspect.signature(fn)


@pytest.mark.parametrize("cls", [getattr(_core, n) for n in TOP_CLASSES + TREE_CLASSES])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [_core.PyArrayIter, _core.PyIntArrayIter, spatial.SpatialResult, _core.TaskType])
def test_classes_without_constructor_refuse_instantiation(cls):
    with pytest.raises(TypeError):
        cls()


def test_instances_have_no_dict_and_no_weakrefs():
    a = _core.Array([1], [1.0])
    assert not hasattr(a, "__dict__")
    with pytest.raises(AttributeError):
        a.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(a)
    with pytest.raises(AttributeError):
        a.shape = [2]
    with pytest.raises(AttributeError):
        del a.shape


def test_instances_are_unhashable_and_truth_follows_len():
    with pytest.raises(TypeError):
        hash(_core.Array([1], [1.0]))
    assert not _core.Array([0], [])
    assert _core.Array([], [0.0])


def test_argument_matching_errors_name_the_callee():
    a = _core.Array([2], [1.0, 2.0])
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given|takes no arguments"):
        a.tolist(1)
    with pytest.raises(TypeError, match=r"Array\.__array__\(\) got an unexpected keyword argument 'copy'"):
        a.__array__(copy=True)
    with pytest.raises(TypeError, match=r"Array\(\) missing 1 required positional argument: 'data'"):
        _core.Array([1])
    with pytest.raises(TypeError, match=r"Array\(\) got multiple values for argument 'shape'"):
        _core.Array([1], [1.0], shape=[1])
    with pytest.raises(TypeError, match=r"Array\(\) takes from 2 to 3 positional arguments but 4 were given"):
        _core.Array([1], [1.0], None, 4)


def test_conversion_errors_carry_the_argument_name():
    with pytest.raises(TypeError, match=r"^argument 'shape': ") as info:
        _core.Array("ab", [1.0, 2.0])
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        _core.Array([1], ["x"])
    with pytest.raises(TypeError, match=r"^argument 'dtype': "):
        _core.Array([1], [1.0], dtype=3)
    with pytest.raises(OverflowError):
        _core.Array([-1], [])
    with pytest.raises(OverflowError):
        _core.Array([2**64], [])


def test_delete_item_is_refused():
    a = _core.Array([2], [1.0, 2.0])
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del a[0]


def test_fault_exception_escapes_except_exception():
    assert issubclass(FaultException, BaseException)
    assert not issubclass(FaultException, Exception)


def test_exports_and_iterators_hold_the_array_only_while_they_live():
    a = _core.Array([3], [1.0, 2.0, 3.0])
    before = sys.getrefcount(a)
    it = iter(a)
    assert sys.getrefcount(a) == before  # the iterator reads its own copy
    m = memoryview(a)
    assert sys.getrefcount(a) == before + 1
    m.release()
    assert sys.getrefcount(a) == before
    assert list(it) == [1.0, 2.0, 3.0]


def test_faults_pass_through_except_exception():
    a = _core.Array([2], [1.0, 2.0], "float32")
    b = _core.Array([1], [1.0], "float32")
    caught_by_exception = False
    with pytest.raises(FaultException, match="^Storage length 1 doesn't match shape size 2$"):
        try:
            a + b
        except Exception:
            caught_by_exception = True
    assert not caught_by_exception


def test_iterators_hash_by_identity():
    it, other = iter(_core.Array([1], [1.0])), iter(_core.Array([1], [1.0]))
    assert {it: 1, other: 2}[it] == 1


def test_module_functions_belong_to_their_submodule():
    for name in ("quillmarsh._core.ndutils", "quillmarsh._core.linalg", "quillmarsh._core.stats",
                 "quillmarsh._core.random", "quillmarsh._core.spatial"):
        module = sys.modules[name]
        for attr in module.__all__:
            fn = getattr(module, attr)
            if isinstance(fn, type):
                continue
            assert fn.__module__ == name, attr
            assert fn.__self__ is module, attr
