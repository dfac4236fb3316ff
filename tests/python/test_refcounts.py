"""References taken by the module are released: no leaks, no early frees."""
import gc
import sys
import tracemalloc
import weakref

import jax.numpy as jnp
import numpy as np
import pytest

import ormik


class C:
    pass


def exercise(a, s):
    t = ormik.Tensor(a)
    len(t)
    for _ in iter(t):
        pass
    ormik.Tensor[C]
    ormik.Tensor[C][s]
    str(ormik.Tensor[C][s])
    try:
        ormik.Tensor([[1, 2], [3]])
    except TypeError:
        pass
    try:
        ormik.Tensor(object())
    except TypeError:
        pass


def test_objects_held_are_released():
    a = np.arange(6.0).reshape(2, 3)
    s = (3, 4)
    dtype = a.dtype
    exercise(a, s)
    # Garbage left by earlier tests may hold the dtype (not immortal before 3.13).
    gc.collect()
    before = [sys.getrefcount(x) for x in (a, C, s, dtype)]
    for _ in range(100):
        exercise(a, s)
    gc.collect()
    assert [sys.getrefcount(x) for x in (a, C, s, dtype)] == before


def test_a_cycle_through_an_annotation_is_collected():
    class Node:
        pass

    Node.annotation = ormik.Tensor[Node]
    Node.shaped = ormik.Tensor[Node][[Node]]
    alive = weakref.ref(Node)
    del Node
    gc.collect()
    assert alive() is None


def test_a_cycle_through_a_tensor_is_collected():
    class Box:
        shape = (1,)
        dtype = "float32"

        def __dlpack__(self):
            raise AssertionError("not called")

    box = Box()
    box.tensor = ormik.Tensor(box)
    box.iterator = iter(box.tensor)
    alive = weakref.ref(box)
    del box
    gc.collect()
    assert alive() is None


def resident_pages():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1])


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_many_rounds_stay_within_a_small_bound():
    a = np.arange(6.0).reshape(2, 3)
    s = (3, 4)
    for _ in range(2000):
        exercise(a, s)
    gc.collect()
    tracemalloc.start()
    rss_before = resident_pages()
    traced_before, _ = tracemalloc.get_traced_memory()
    for _ in range(20000):
        exercise(a, s)
    gc.collect()
    traced_after, _ = tracemalloc.get_traced_memory()
    rss_after = resident_pages()
    tracemalloc.stop()
    assert traced_after - traced_before < 256 * 1024
    assert (rss_after - rss_before) * 4096 < 8 * 1024 * 1024


DTYPE_FINALIZER_SCRIPT = """
import sys
import numpy as np
import ormik

base = np.ones(3)
fired = []

class Dtype:
    converts = False

    def __str__(self):
        return "float64"

    def __del__(self):
        if self.converts and not fired:
            fired.append(True)
            ormik.Tensor(Producer(Dtype())) + 1.0

class Producer:
    shape = (3,)

    def __init__(self, dtype):
        self.dtype = dtype

    def __dlpack__(self, **kwargs):
        return base.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return base.__dlpack_device__()

converting = Dtype()
converting.converts = True
ormik.Tensor(Producer(converting)) + 1.0
del converting
witnesses = []
for _ in range(200):
    witnesses.append(Dtype())
    np.testing.assert_array_equal(np.asarray(ormik.Tensor(Producer(witnesses[-1])) + 1.0), base + 1.0)
assert fired
# As many references as one never converted has, at most the table's besides.
witnesses.append(Dtype())
counts = [sys.getrefcount(d) for d in witnesses]
assert set(counts) <= {counts[-1], counts[-1] + 1}, counts
print("ok")
"""


def test_a_dtype_finalizer_converting_while_dtypes_are_released():
    # Dtype objects are remembered by identity in a bounded table, released
    # all at once when it fills up. There the last reference to one dtype is
    # the table's, and its finalizer converts another tensor meanwhile: the
    # other dtypes must each lose exactly the one reference the table held.
    # A fault here corrupts the interpreter, hence a process of its own.
    import subprocess

    proc = subprocess.run(
        [sys.executable, "-c", DTYPE_FINALIZER_SCRIPT], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr[-2000:]


RECORD_MODULE = """
from ormik import Tensor, op


class Point:
    x: Tensor[float][[3]]

    def __init__(self, x):
        self.x = x


@op
def double(p: Point) -> Tensor[float][[3]]:
    return p.x * 2.0
"""


def test_a_class_whose_instance_was_converted_is_not_kept(load_module):
    # Conversion remembers, per class, whether it is a dtype class; holding
    # the class for that kept it alive, and through its methods its module.
    m = load_module(RECORD_MODULE)
    np.testing.assert_array_equal(np.asarray(m.double(m.Point(np.ones(3)))), np.full(3, 2.0))
    alive = weakref.ref(m.Point)
    sys.modules.pop(m.__name__)
    del m
    gc.collect()
    assert alive() is None


def test_a_producers_dtype_object_is_not_kept():
    # Dtype objects are remembered by identity too; one that can be held
    # weakly must not outlive its producer, nor its entry outlive it.
    class Dtype:
        def __init__(self, name):
            self.name = name

        def __str__(self):
            return self.name

    class Producer:
        def __init__(self, array):
            self.array = array
            self.shape = array.shape
            self.dtype = Dtype(str(array.dtype))

        def __dlpack__(self, **kwargs):
            return self.array.__dlpack__(**kwargs)

        def __dlpack_device__(self):
            return self.array.__dlpack_device__()

    producers = [Producer(np.ones(3)) for _ in range(3)]
    alive = [weakref.ref(p.dtype) for p in producers]
    for p in producers:
        np.testing.assert_array_equal(np.asarray(ormik.Tensor(p) + 1.0), np.full(3, 2.0))
    del producers, p
    gc.collect()
    assert [a() for a in alive] == [None] * 3
    # New dtype objects, some perhaps at freed addresses, are read afresh.
    for _ in range(20):
        t = ormik.Tensor(Producer(np.ones(3, dtype=np.float32)))
        assert np.asarray(t + np.float32(1.0)).dtype == np.float32


CALLS_MODULE = """
import numpy as np
from ormik import Model, Tensor, op, rand


class Params:
    w: Tensor[float][[3]]
    b: Tensor[float][[2]]

    def __init__(self, w, b):
        self.w = w
        self.b = b


class Refused:
    w: Tensor[float][[3]]

    def __init__(self, w):
        raise ValueError("refused")


@op
def scale(x: Tensor[float][[3]], k: float) -> Tensor[float][[3]]:
    return x * k


@op
def shrink(x: float, d: float) -> float:
    return x - 0.5 * d


@op
def step(p: Params, g: Params) -> Params:
    return adapt(shrink, p, g)


@op
def quadratic(x: Tensor[float][[3]]) -> float:
    return (x * x).sum()


@op
def pullback(x: Tensor[float][[3]], c: float) -> Tensor[float][[3]]:
    return __ormik_vjp__(quadratic, x, c)


@op
def jitter(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x + rand([3], 0.0, 1.0)


@op
def keep(r: Refused) -> Refused:
    return r


class Linear(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g


def wrong(x: Tensor[float][[4, 3]], w: Tensor[float][[2, 3]]) -> Tensor[float][[4, 3]]:
    return x @ w
"""


class Opaque:
    pass


def refused(exc, f, *args, **kwargs):
    with pytest.raises(exc):
        f(*args, **kwargs)


def test_calls_that_succeed_or_fail_release_what_they_took(load_module):
    # Each path is run many times over the same objects: a reference kept or
    # dropped anywhere on it shows in their counts, and a kept temporary in
    # the number of live objects.
    m = load_module(CALLS_MODULE)
    v, x = np.ones(3), np.ones((8, 3))
    p, g = m.Params(np.ones(3), np.ones(2)), {"w": np.ones(3), "b": np.ones(2)}
    t, opaque = ormik.Tensor(np.arange(6.0).reshape(2, 3)), Opaque()
    m.scale(v, 2.0)  # JAX now makes float64 arrays
    dead = jnp.ones(3)
    dead.delete()
    unbuilt = m.Refused.__new__(m.Refused)
    unbuilt.w = v
    cases = {
        "warm": lambda: m.scale(v, 2.0),
        "record": lambda: m.step(p, g),
        "vjp": lambda: m.pullback(v, 0.5),
        "random": lambda: m.jitter(v),
        "learn": lambda: m.Linear.learn(x, v[:1].repeat(8), v, 1, batch_size=4),
        "tensor": lambda: (t + t)[1, 0:2],
        "wrong dtype": lambda: refused(TypeError, m.scale, v.astype(np.float32), 2.0),
        "wrong shape": lambda: refused(TypeError, m.scale, np.ones(4), 2.0),
        "wrong arity": lambda: refused(TypeError, m.scale, v),
        "bad keyword": lambda: refused(TypeError, m.scale, v, 2.0, z=opaque),
        "unknown keyword": lambda: refused(TypeError, m.scale, v, c=2.0),
        "twice by keyword": lambda: refused(TypeError, m.scale, v, x=v),
        "unconvertible": lambda: refused(TypeError, m.scale, opaque, 2.0),
        "deleted array": lambda: refused(RuntimeError, m.scale, dead, 2.0),
        "result class refuses": lambda: refused(ValueError, m.keep, unbuilt),
        "tensor refused": lambda: refused(TypeError, lambda: t + 1),
        "index refused": lambda: refused(TypeError, lambda: t[5]),
        "decoration refused": lambda: refused(TypeError, ormik.op, m.wrong),
    }
    held = (v, x, p, g, t, dead, opaque, unbuilt, m.Params, m.Refused, m.scale, m.Linear)
    for name, call in cases.items():
        for _ in range(20):
            call()
        gc.collect()
        counts, objects = [sys.getrefcount(o) for o in held], len(gc.get_objects())
        for _ in range(300):
            call()
        gc.collect()
        assert [sys.getrefcount(o) for o in held] == counts, name
        assert len(gc.get_objects()) - objects < 100, name


FINALIZER_SCRIPT = """
import gc
import numpy as np
import ormik
from ormik import Tensor
from calls import scale

done = []


class Cycle:
    def __init__(self, n):
        self.me, self.n = self, n

    def __del__(self):
        # Runs whenever a collection falls inside an ormik call or JAX,
        # compiling now and then.
        try:
            y = np.asarray(scale(np.full(3, float(self.n)), 2.0))
            z = np.asarray(Tensor(np.ones((self.n % 4 + 1, 3))).sum())
            done.append(bool((y == 2.0 * self.n).all()) and float(z) == 3.0 * (self.n % 4 + 1))
        except BaseException as e:
            done.append(repr(e))


# A finalizer that runs during the set-up fails instead (tested elsewhere).
scale(np.ones(3), 1.0)
gc.set_threshold(5)
for i in range(300):
    Cycle(i)
    assert (np.asarray(scale(np.full(3, 1.0), float(i % 7))) == i % 7).all()
gc.set_threshold(700)
gc.collect()
assert len(done) == 300 and set(done) == {True}, [d for d in done if d is not True][:3]
print("ok")
"""


def test_ops_called_from_finalizers_during_calls_on_the_same_thread(tmp_path):
    # A collection can run finalizers at any allocation inside a call,
    # including while compiling, between a cache lookup and its insert, or
    # inside JAX; an op called there must neither wait for the outer call
    # nor disturb it. Changing the collection thresholds is process-wide,
    # hence a process of its own.
    import subprocess

    (tmp_path / "calls.py").write_text(CALLS_MODULE, encoding="utf-8")
    proc = subprocess.run(
        [sys.executable, "-c", FINALIZER_SCRIPT], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr[-2000:]
