"""Ops across processes: forks, start methods of `multiprocessing`, folders
shared by several processes. Every child runs under a deadline, and every
grandchild under an alarm, so that a hang fails the test instead of CI."""

import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_script(tmp_path):
    """Runs `source` as a script file (ops need a readable source) in a new
    interpreter and returns what it printed."""

    def run(source, env=None, timeout=240):
        path = tmp_path / "script.py"
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        done = subprocess.run(
            [sys.executable, "-W", "ignore", str(path)],
            capture_output=True, text=True, timeout=timeout, cwd=tmp_path, env=env,
        )
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    return run


def test_a_fork_while_another_thread_sets_jax_up_leaves_the_child_usable(run_script):
    # The thread holds the set-up lock inside JAX's config when the fork
    # happens; the child has no such thread and must set JAX up itself.
    out = run_script(
        """
        import os, signal, threading
        signal.alarm(150)
        import jax
        from ormik import op

        def inc(x: float) -> float:
            return x + 1.0

        update = jax.config.update
        inside, resume = threading.Event(), threading.Event()
        def held_update(name, value):
            if threading.current_thread() is not threading.main_thread():
                inside.set()
                resume.wait()
            return update(name, value)
        jax.config.update = held_update

        results = []
        worker = threading.Thread(target=lambda: results.append(float(op(inc)(1.0))))
        worker.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            os._exit(0 if op(inc)(2.0) == 3.0 else 1)
        resume.set()
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(results, os.waitstatus_to_exitcode(status))
        """
    )
    assert out == "[2.0] 0\n"
