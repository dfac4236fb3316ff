"""Modules threaded with random keys, run by the runtime: each run draws from
the key of the next seed, and the runs share one compiled executable."""

from jax_runtime_support import ROOT

GOLDEN = ROOT / "tests" / "golden" / "jax"


def test_each_run_of_a_threaded_module_draws_from_the_next_seed(child):
    out = child(
        f"""
        import pathlib
        import jax, jax.numpy as jnp, numpy as np
        import _ormik_jax_driver as d
        d.ensure_setup()
        src = pathlib.Path({str(GOLDEN / "sps_entry.py")!r}).read_text(encoding="utf-8")
        before = d.cache_sizes()
        draws = []
        for seed in range(3):
            r = d.run("main", src, [2.0, 5.0], True)
            subkey = jax.random.split(jax.random.key(seed))[1]
            want = jax.random.uniform(subkey, (3,), minval=2.0, maxval=5.0, dtype=jnp.float64)
            assert r.dtype == jnp.float64
            np.testing.assert_array_equal(np.asarray(r), np.asarray(want))
            draws.append(tuple(np.asarray(r).tolist()))
        assert len(set(draws)) == 3
        # The key's value changes from run to run, its description does not.
        assert tuple(b - a for a, b in zip(before, d.cache_sizes())) == (1, 1, 1)
        print("ok")
        """
    )
    assert out.stdout.strip().endswith("ok")
