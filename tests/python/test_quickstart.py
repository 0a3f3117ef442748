"""The example the README's first command runs: it must keep working and
report its own checks as passed."""
import os
import pathlib
import subprocess
import sys

import _native

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_runs_and_finds_everything_after_reopening():
    module_dir = str(pathlib.Path(_native.__file__).parent)
    env = dict(os.environ, PYTHONPATH=module_dir)
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "owners, texts and layer shapes: True" in run.stdout
    assert "the same question finds the same packs: True" in run.stdout
