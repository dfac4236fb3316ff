"""Ops and threads, and memory: ops of many threads share one program, an
op belongs to its thread, and warm calls keep no reference."""

import gc
import os
import sys
import threading
import tracemalloc
import weakref

import jax.numpy as jnp
import numpy as np
import pytest

import ormik

from op_call_support import B, RNG, W, profile_lines, reference


def collect_garbage_here():
    """Ops of this thread left in reference cycles by earlier tests would
    otherwise be collected on a worker thread, which reports them as
    dropped on a foreign thread."""
    gc.collect()


def test_ops_of_many_threads_share_one_program(m, monkeypatch, capsys):
    monkeypatch.setenv("ORMIK_JAX_PROFILE_REWRITER", "1")
    collect_garbage_here()
    n = 8
    barrier = threading.Barrier(n)
    x = RNG.standard_normal((11, 3))
    results, errors = [None] * n, []

    def worker(i):
        try:
            f = ormik.op(m.affine)
            barrier.wait()
            results[i] = np.asarray(f(x, W, B))
            del f  # an op is dropped on its own thread
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in results:
        np.testing.assert_allclose(r, reference(x, W, B), rtol=1e-12)
    capsys.readouterr()
    ormik.op(m.affine)(x, W, B)
    assert profile_lines(capsys.readouterr().err) == []


def test_an_op_belongs_to_its_thread(affine):
    collect_garbage_here()
    caught = []

    def worker():
        try:
            affine(np.ones((2, 3)), W, B)
        except BaseException as e:  # noqa: BLE001
            # Not the exception itself: its traceback would keep this frame,
            # and with it the op, alive until a collection on any thread.
            caught.append((isinstance(e, Exception), str(e)))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert caught == [(False, "ormik::frontend::op::OP is unsendable, but sent to another thread")] * 4
    assert affine(np.ones((2, 3)), W, B).shape == (2, 2)


def test_mixed_shapes_from_several_threads(m):
    collect_garbage_here()
    errors = []

    def worker(seed):
        try:
            f = ormik.op(m.affine)
            rng = np.random.default_rng(seed)
            for i in range(25):
                x = rng.standard_normal((1 + (i + seed) % 5, 3))
                np.testing.assert_allclose(np.asarray(f(x, W, B)), reference(x, W, B), rtol=1e-12)
            del f  # an op is dropped on its own thread
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_warm_calls_keep_no_reference(affine):
    x = jnp.ones((3, 3))
    for _ in range(200):
        affine(x, W, B)
    before = sys.getrefcount(x)
    gc.collect()
    resident = resident_bytes()
    tracemalloc.start()
    start, _ = tracemalloc.get_traced_memory()
    for _ in range(10_000):
        affine(x, W, B)
    gc.collect()
    end, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert sys.getrefcount(x) == before
    assert end - start < 256 * 1024
    assert resident_bytes() - resident < 64 * 1024 * 1024
    alive = weakref.ref(x)
    del x
    gc.collect()
    assert alive() is None
