"""`Tensor` operators, methods and indexing, compared with NumPy.

Each of them is a compiled built-in op: the results are `Tensor`s wrapping
JAX arrays, and the rules are the built-ins' own, which differ from NumPy on
purpose in a few places (no type promotion, flooring integer `/`, bounds and
extents checked as type errors, `@` only from rank 2 up).
"""

import operator
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import ormik

jax = pytest.importorskip("jax")

T = ormik.Tensor
RNG = np.random.default_rng(18)


def positive(*shape, dtype=np.float64):
    return RNG.uniform(0.5, 2.0, shape).astype(dtype)


def check(result, expected, rtol=1e-12):
    assert isinstance(result, ormik.Tensor)
    assert isinstance(result.to_tensor(), jax.Array)
    np.testing.assert_allclose(np.asarray(result), expected, rtol=rtol, atol=0)
    assert np.asarray(result).shape == np.shape(expected)


# --- elementwise binary operators ------------------------------------------------

A = positive(2, 3)
B = positive(2, 3)

SCALAR_ROWS = [
    ("t + 1.0", lambda t: t + 1.0, A + 1.0),
    ("1.0 + t", lambda t: 1.0 + t, 1.0 + A),
    ("t - 1.0", lambda t: t - 1.0, A - 1.0),
    ("1.0 - t", lambda t: 1.0 - t, 1.0 - A),
    ("t * 2.0", lambda t: t * 2.0, A * 2.0),
    ("2.0 * t", lambda t: 2.0 * t, 2.0 * A),
    ("t / 4.0", lambda t: t / 4.0, A / 4.0),
    ("4.0 / t", lambda t: 4.0 / t, 4.0 / A),
    ("t ** 2.0", lambda t: t ** 2.0, A ** 2.0),
    ("2.0 ** t", lambda t: 2.0 ** t, 2.0 ** A),
    ("pow(t, 2.0, None)", lambda t: pow(t, 2.0, None), A ** 2.0),
    ("t + a tuple", lambda t: t + (1.0, 2.0, 3.0), A + (1.0, 2.0, 3.0)),
]


@pytest.mark.parametrize("case, fn, expected", SCALAR_ROWS, ids=[r[0] for r in SCALAR_ROWS])
def test_operators_with_python_scalars(case, fn, expected):
    check(fn(T(A)), expected)


INT_A = np.array([[-7, 5, 3], [8, -9, 2]], dtype=np.int64)
INT_B = np.array([[2, -3, 4], [-5, 2, 7]], dtype=np.int64)
INT_EXP = np.array([[0, 1, 2], [3, 1, 2]], dtype=np.int64)

# (operator, Tensor expression, NumPy's, right operand for int64): `/` on
# integers floors, as NumPy's `//` does.
BINARY_ROWS = [
    ("+", operator.add, np.add, INT_B),
    ("-", operator.sub, np.subtract, INT_B),
    ("*", operator.mul, np.multiply, INT_B),
    ("/", operator.truediv, {"int64": np.floor_divide}, INT_B),
    ("**", operator.pow, np.power, INT_EXP),
]


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
@pytest.mark.parametrize("op, fn, np_fn, int_rhs", BINARY_ROWS, ids=[r[0] for r in BINARY_ROWS])
def test_operators_between_tensors(dtype, op, fn, np_fn, int_rhs):
    if dtype == "int64":
        a, b = INT_A, int_rhs
    else:
        a, b = A.astype(dtype), B.astype(dtype)
    if isinstance(np_fn, dict):
        np_fn = np_fn.get(dtype, np.true_divide)
    result = fn(T(a), T(b))
    assert np.asarray(result).dtype == np.dtype(dtype)
    check(result, np_fn(a, b), rtol=1e-6 if dtype == "float32" else 1e-12)


def test_forward_body_of_the_left_operand_decides():
    # Both operands are tensors: `t - s` is t's forward body, never s's
    # reflected one.
    check(T(A) - T(B), A - B)
    check(T(B) - T(A), B - A)


BROADCAST_ROWS = [
    pytest.param((2, 3), (3,), id="(2,3)+(3,)"),
    pytest.param((2, 3), (2, 1), id="(2,3)+(2,1)"),
    pytest.param((1, 3), (2, 3), id="(1,3)+(2,3)"),
]


@pytest.mark.parametrize("left, right", BROADCAST_ROWS)
def test_broadcasting(left, right):
    a, b = positive(*left), positive(*right)
    check(T(a) + T(b), a + b)
    check(T(a) * T(b), a * b)


def test_unary_operators():
    check(-T(A), -A)
    check(+T(A), A)
    check(-T(INT_A), -INT_A)


# --- matrix products ------------------------------------------------------------

MATMUL_ROWS = [((2, 3), (3, 4)), ((5, 2, 3), (3, 4)), ((2, 3), (5, 3, 4)), ((5, 2, 3), (5, 3, 4))]


@pytest.mark.parametrize("left, right", MATMUL_ROWS, ids=[f"{l}@{r}" for l, r in MATMUL_ROWS])
def test_matmul(left, right):
    a, b = positive(*left), positive(*right)
    check(T(a) @ T(b), np.matmul(a, b))


def test_module_has_no_matmul_op_yet_tensors_multiply():
    assert not hasattr(ormik, "__matmul__")
    a = positive(3, 3)
    t = T(a)
    check(t @ t, a @ a)


# --- methods ----------------------------------------------------------------------

C = positive(2, 3, 4)
REDUCERS = [("sum", np.sum), ("avg", np.mean), ("max", np.max), ("min", np.min)]
DIMS = [((), None), ((0,), 0), ((0, 1), (0, 1)), ((-1,), -1)]


@pytest.mark.parametrize("dims, axis", DIMS, ids=[str(d) for d, _ in DIMS])
@pytest.mark.parametrize("name, np_fn", REDUCERS, ids=[n for n, _ in REDUCERS])
def test_reducers(name, np_fn, dims, axis):
    check(getattr(T(C), name)(*dims), np_fn(C, axis=axis))


def test_an_integer_average_keeps_its_element_type():
    x = np.array([[-1, -2, -3], [4, 6, 9]])
    for got, axis in ((T(x).avg(1), 1), (T(x).avg(), None)):
        assert np.asarray(got).dtype == np.int64
        np.testing.assert_array_equal(np.asarray(got), np.mean(x, axis=axis, dtype=np.int64))


def test_an_average_of_narrow_integers_does_not_wrap():
    for dtype in (np.int8, np.int16, np.int32):
        top, bottom = np.iinfo(dtype).max, np.iinfo(dtype).min
        x = np.array([[top, top, top - 3], [bottom, bottom, bottom + 1]], dtype=dtype)
        for got, axis in ((T(x).avg(1), 1), (T(x).avg(), None)):
            assert np.asarray(got).dtype == dtype
            np.testing.assert_array_equal(np.asarray(got), np.trunc(np.mean(x, axis=axis)).astype(dtype))


def test_a_sum_of_narrow_integers_keeps_its_element_type():
    x = np.array([[100, -2, 3], [4, 6, 9]], dtype=np.int8)
    for got, axis in ((T(x).sum(1), 1), (T(x).sum(), None)):
        assert np.asarray(got).dtype == np.int8
        np.testing.assert_array_equal(np.asarray(got), np.sum(x, axis=axis, dtype=np.int8))


def test_boolean_sums_and_averages_stay_boolean():
    # Typed bool like their input: true where any element is, so false over
    # no elements (an average of none was true).
    for x in (np.array([[True, False, False], [False, False, False]]), np.zeros((2, 0), bool)):
        for name in ("sum", "avg"):
            for got, axis in ((getattr(T(x), name)(1), 1), (getattr(T(x), name)(), None)):
                assert np.asarray(got).dtype == np.bool_
                np.testing.assert_array_equal(np.asarray(got), np.any(x, axis=axis))


D = positive(4, 3)
METHOD_ROWS = [
    ("exp", lambda t: t.exp(), np.exp(A)),
    ("log", lambda t: t.log(), np.log(A)),
    ("sqrt", lambda t: t.sqrt(), np.sqrt(A)),
    ("larger", lambda t: t.larger(T(B)), np.maximum(A, B)),
    ("smaller of an array", lambda t: t.smaller(B), np.minimum(A, B)),
    ("concat", lambda t: t.concat(T(D)), np.concatenate([A, D])),
    ("unsqueeze(0)", lambda t: t.unsqueeze(0), np.expand_dims(A, 0)),
    ("unsqueeze(2)", lambda t: t.unsqueeze(2), np.expand_dims(A, 2)),
    ("reshape((3, 2))", lambda t: t.reshape((3, 2)), np.reshape(A, (3, 2))),
    ("reshape((6,))", lambda t: t.reshape((6,)), np.reshape(A, (6,))),
    ("reshape([3, 2])", lambda t: t.reshape([3, 2]), np.reshape(A, (3, 2))),
    ("permute(1, 0)", lambda t: t.permute(1, 0), np.transpose(A, (1, 0))),
]


@pytest.mark.parametrize("case, fn, expected", METHOD_ROWS, ids=[r[0] for r in METHOD_ROWS])
def test_methods(case, fn, expected):
    check(fn(T(A)), expected)


def test_every_tensor_position_of_the_registry_is_called_by_an_operator_or_method():
    positions, called = ormik._tensor_builtins()
    missing = sorted(set(positions) - set(called))
    assert not missing, f"registry rows with a Tensor position that no operator or method calls: {missing}"


def test_permute_of_one_and_of_three_axes():
    check(T(A[0]).permute(0), A[0])
    check(T(C).permute(2, 0, 1), np.transpose(C, (2, 0, 1)))


def test_keyword_arguments_of_one_argument_methods():
    check(T(A).reshape(shape=(3, 2)), np.reshape(A, (3, 2)))
    check(T(A).unsqueeze(dim=1), np.expand_dims(A, 1))
    check(T(A).concat(other=D), np.concatenate([A, D]))


# --- indexing ---------------------------------------------------------------------

E = RNG.standard_normal((3, 4, 5))
INDEX_KEYS = [
    1, -1, (1, 2), (0, slice(1, 3)), (slice(1, 3), -1), slice(None, 2), slice(2, None),
    slice(None), slice(None, None, 1), (), (1, slice(None), slice(2, 4)),
]


@pytest.mark.parametrize("key", INDEX_KEYS, ids=[repr(k) for k in INDEX_KEYS])
def test_indexing(key):
    check(T(E)[key], E[key])


def test_a_repeated_key_follows_its_receiver():
    # One subscript over receivers of other shapes and dtypes in turn, twice.
    receivers = [
        RNG.standard_normal((3, 4)),
        np.arange(12, dtype=np.int32).reshape(4, 3),
        RNG.standard_normal((2, 4)),
    ]
    for _ in range(2):
        for data in receivers:
            check(T(data)[1, 1:3], data[1, 1:3])
    with pytest.raises(TypeError, match="index 1 is out of bounds for axis 0 with size 1"):
        T(RNG.standard_normal((1, 4)))[1, 1:3]


def dims(rank):
    return st.lists(st.integers(1, 4), min_size=rank, max_size=rank)


@st.composite
def shape_and_key(draw):
    shape = draw(st.integers(1, 3).flatmap(dims))
    items = []
    for size in shape[: draw(st.integers(0, len(shape)))]:
        if draw(st.booleans()):
            items.append(draw(st.integers(-size, size - 1)))
        else:
            start = draw(st.one_of(st.none(), st.integers(0, size)))
            stop = draw(st.one_of(st.none(), st.integers(start or 0, size)))
            items.append(slice(start, stop))
    key = items[0] if len(items) == 1 and draw(st.booleans()) else tuple(items)
    return tuple(shape), key


@settings(max_examples=25, deadline=None)
@given(shape_and_key())
def test_indexing_property(shape_key):
    shape, key = shape_key
    data = RNG.standard_normal(shape)
    check(T(data)[key], data[key])


@st.composite
def suffix_shapes(draw):
    longer = draw(st.integers(1, 3).flatmap(dims))
    shorter = longer[draw(st.integers(0, len(longer))):]
    return (longer, shorter) if draw(st.booleans()) else (shorter, longer)


@settings(max_examples=25, deadline=None)
@given(suffix_shapes(), st.sampled_from([operator.add, operator.mul]))
def test_broadcast_property(shapes, fn):
    a, b = (RNG.standard_normal(tuple(s)) for s in shapes)
    check(fn(T(a), T(b)), fn(a, b))


# --- errors -----------------------------------------------------------------------

TYPE_ERROR_ROWS = [
    # No promotion: a Python int is an int64 array, a float a float64 one.
    ("float64 + 1", lambda: T(A) + 1,
     "cannot apply `__add__` to `InMemoryTensor[Tensor[i64][[]]]`:\n`f64` != `i64`"),
    ("float32 + 1.0", lambda: T(A.astype(np.float32)) + 1.0,
     "cannot apply `__add__` to `InMemoryTensor[Tensor[f64][[]]]`:\n`f32` != `f64`"),
    ("int32 + 2", lambda: T(INT_A.astype(np.int32)) + 2,
     "cannot apply `__add__` to `InMemoryTensor[Tensor[i64][[]]]`:\n`i32` != `i64`"),
    ("vector @ matrix", lambda: T(A[0]) @ T(D.T),
     "cannot apply `__matmul__` to `InMemoryTensor[Tensor[f64][[3]]]`:\n`[?1, ?2]` != `[3]`"),
    ("t[5], axis of size 3", lambda: T(E)[5], "`tensor_index` index 5 is out of bounds for axis 0 with size 3"),
    ("t[3:1]", lambda: T(E)[3:1], "`tensor_index` slice on axis 0 has negative static extent: start 3, stop 1"),
    ("t[0:10]", lambda: T(E)[0:10], "`tensor_index` slice stop 10 is out of bounds for axis 0 with size 3"),
    # Negative extents multiplying out to the count are still no shape.
    ("reshape to [-2, -3]", lambda: T(np.zeros(6)).reshape([-2, -3]), "unable to solve: `6` == `-2 * -3`"),
]


@pytest.mark.parametrize("case, fn, message", TYPE_ERROR_ROWS, ids=[r[0] for r in TYPE_ERROR_ROWS])
def test_type_errors_have_no_internal_bug_suffix(case, fn, message):
    with pytest.raises(TypeError) as info:
        fn()
    text = str(info.value)
    assert message in text
    assert "[Ormik Internal Bug]" not in text


STEP = "Tensor.__getitem__ slice steps are not supported except for step 1"
SELECTOR = "Tensor.__getitem__ expects int, slice, or tuple selectors, found `{}`"
SELECTOR_ERROR_ROWS = [
    ("t[::2]", slice(None, None, 2), TypeError, STEP),
    ("t[::True]", slice(None, None, True), TypeError, STEP),
    ("t[::1.0]", slice(None, None, 1.0), TypeError, STEP),
    ("t[1.5::2] reports the step", slice(1.5, None, 2), TypeError, STEP),
    ("t[True]", True, TypeError, "boolean tensor indices are not supported"),
    ("t[0, True]", (0, True), TypeError, "boolean tensor indices are not supported"),
    ("t[0:True]", slice(0, True), TypeError, "boolean tensor slice bounds are not supported"),
    ("t[1.5:]", slice(1.5, None), TypeError, "tensor slice bounds must be integers, found `float`"),
    ("t[:'a']", slice(None, "a"), TypeError, "tensor slice bounds must be integers, found `str`"),
    ("t[[0, 1]]", [0, 1], TypeError, SELECTOR.format("list")),
    ("t[None]", None, TypeError, SELECTOR.format("NoneType")),
    ("t[...]", Ellipsis, TypeError, SELECTOR.format("ellipsis")),
    ("t[(0, (1,))]", (0, (1,)), TypeError, SELECTOR.format("tuple")),
    ("t[1.5]", 1.5, TypeError, SELECTOR.format("float")),
    ("t[np.int64(1)]", np.int64(1), TypeError, SELECTOR.format("int64")),
    ("t[2**70]", 2**70, OverflowError, None),
    ("t[::2**70]", slice(None, None, 2**70), OverflowError, None),
]


@pytest.mark.parametrize("case, key, error, message", SELECTOR_ERROR_ROWS, ids=[r[0] for r in SELECTOR_ERROR_ROWS])
def test_selector_errors(case, key, error, message):
    with pytest.raises(error) as info:
        T(E)[key]
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_pow_with_a_modulo_is_refused_on_either_side():
    t = T(A)
    for call in (lambda: pow(t, 2.0, 5), lambda: pow(2, t, 5), lambda: pow(t, "not converted", 5)):
        with pytest.raises(TypeError, match="^`Tensor.__pow__` does not support modulo$"):
            call()
    # A float on the left refuses a modulo itself, before the tensor's turn.
    with pytest.raises(TypeError, match="3rd argument not allowed"):
        pow(2.0, t, 5)
    check(t ** 2.0, A ** 2.0)
    check(2.0 ** t, 2.0 ** A)


BAD_OPERAND_ROWS = [
    ("t + 'a'", lambda t: t + "a", "unsupported tensor dtype `<U1`"),
    ("'a' + t", lambda t: "a" + t, "unsupported tensor dtype `<U1`"),
    ("t + None", lambda t: t + None, "unsupported tensor dtype `object`"),
    ("t * object()", lambda t: t * object(), "unsupported tensor dtype `object`"),
    ("t.larger(None)", lambda t: t.larger(None), "unsupported tensor dtype `object`"),
]


@pytest.mark.parametrize("case, fn, message", BAD_OPERAND_ROWS, ids=[r[0] for r in BAD_OPERAND_ROWS])
def test_operands_that_are_not_arrays(case, fn, message):
    with pytest.raises(TypeError) as info:
        fn(T(A))
    assert message in str(info.value)


def test_numpy_on_the_left_computes_with_numpy():
    # NumPy takes the first turn and reads the tensor through `__array__`.
    result = A + T(B)
    assert type(result) is np.ndarray
    np.testing.assert_allclose(result, A + B)


# --- caching and threads ----------------------------------------------------------


def compiled_mains(capfd, fn):
    capfd.readouterr()
    fn()
    err = capfd.readouterr().err
    return sum(1 for line in err.splitlines() if line.startswith("[ORMIK_REWRITER_PROFILE]\tmain\t"))


def test_programs_are_cached_per_call_shape(capfd, monkeypatch):
    monkeypatch.setenv("ORMIK_JAX_PROFILE_REWRITER", "1")
    # A shape no other test uses, so the process-wide cache starts cold.
    a, b = positive(7, 11), positive(7, 11)
    t, s = T(a), T(b)
    assert compiled_mains(capfd, lambda: t + s) == 1
    assert compiled_mains(capfd, lambda: t + s) == 0
    assert compiled_mains(capfd, lambda: t[0]) == 1
    assert compiled_mains(capfd, lambda: t[0]) == 0
    assert compiled_mains(capfd, lambda: t[1]) == 1
    other = T(positive(7, 11))
    assert compiled_mains(capfd, lambda: (other + s, other[0], other[1])) == 0


def test_operators_run_on_any_thread():
    a, b = positive(3, 4), positive(3, 4)
    t, s = T(a), T(b)
    results, errors = {}, []

    def work(i):
        try:
            for _ in range(5):
                results[i] = (np.asarray(t + s), np.asarray(t[1]))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(results) == 4
    for added, row in results.values():
        np.testing.assert_allclose(added, a + b)
        np.testing.assert_allclose(row, a[1])


class NoData:
    """Claims a float64 (2, 3) array through its attributes, yet yields no
    data: the call type-checks and compiles, then fails at run time."""

    shape = (2, 3)
    dtype = np.dtype("float64")

    def __dlpack__(self, stream=None):
        raise RuntimeError("no data here")

    def __dlpack_device__(self):
        return (1, 0)

    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no data here")


@pytest.mark.parametrize("fn", [lambda t: t + 1.0, lambda t: t[0], lambda t: t.sum()], ids=["t + 1.0", "t[0]", "sum"])
def test_failures_after_the_type_check_keep_their_type_with_the_suffix(fn):
    with pytest.raises(RuntimeError) as info:
        fn(T(NoData()))
    assert str(info.value) == "no data here\n\n[Ormik Internal Bug]"
