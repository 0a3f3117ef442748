"""Snapshots, checkpoint saves and restores of a process in another pid
namespace (as containers sharing one volume are) against the sweep of
abandoned temporaries by a process here: its pid names no process here, yet
its files are never taken while it runs."""
import glob
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import wait_until

import _native

PACKS = 1000
CAPTURES = 3  # runs caught in the middle of their work, per case
ATTEMPTS = 20  # runs tried to catch them: a run may finish before it is caught
DEADLINE = 120.0  # seconds: only ever reached when something hangs

pytestmark = pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0,
                                reason="needs unshare(1) and root to run a process in a pid namespace of its own")

# Run by `unshare --pid --fork` as pid 1 of a new namespace: makes the next pid
# there argv[1] (a pid no process here has), forks, and runs the operation in
# the child, which first writes its pid as seen here (/proc is this
# namespace's) to argv[2].
LAUNCHER = r"""
import os, sys
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(int(sys.argv[1]) - 1))
child = os.fork()
if child == 0:
    assert os.getpid() == int(sys.argv[1]), os.getpid()
    with open(sys.argv[2] + ".part", "w") as f:
        f.write(os.readlink("/proc/self"))
    os.rename(sys.argv[2] + ".part", sys.argv[2])
    import _native
    op, args = sys.argv[3], sys.argv[4:]
    try:
        if op == "snapshot":
            manifest = _native.Engine(args[0]).snapshot(args[1])
            result = manifest["pack_count"]
        elif op == "checkpoint":
            entry = _native.CheckpointRepository(args[1]).save(_native.Engine(args[0]), "main")
            result = entry["manifest"]["pack_count"]
        else:
            result = _native.Engine.restore_from(args[0], args[1]).pack_count()
        print(result)
    except RuntimeError as error:
        print("error:", error)
    sys.stdout.flush()
    os._exit(0)
_, status = os.waitpid(child, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def free_pid():
    """The id of a process that has ended (and been waited for): no process here has it."""
    child = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True,
                           check=True)
    return int(child.stdout)


def child_env():
    return dict(os.environ, PYTHONPATH=str(pathlib.Path(_native.__file__).parent))


def state_of(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """A large engine (so that its snapshot takes a while), its archive, and a
    small engine and archive for the sweeping process."""
    root = tmp_path_factory.mktemp("stores")
    rng = np.random.default_rng(0)
    large = _native.Engine(str(root / "large"))
    for _ in range(PACKS // 100):
        large.mem_write_batch_packs([(1, rng.standard_normal(8).astype(np.float32),
                                      [(layer, rng.standard_normal(32768).astype(np.float32)) for layer in range(3)],
                                      10.0, None) for _ in range(100)])
    large.snapshot(str(root / "large.tar"))
    del large
    small = _native.Engine(str(root / "small"))
    small.mem_write_pack(1, rng.standard_normal(8).astype(np.float32), [(0, np.ones(4, np.float32))], 10.0)
    small.snapshot(str(root / "small.tar"))
    return root, small


def stop_and_run(pid, in_progress, meanwhile):
    """Stops process `pid` and, when its work is still in progress then, runs
    `meanwhile()`; lets it go on either way. Returns whether it ran."""
    try:
        os.kill(pid, signal.SIGSTOP)
    except ProcessLookupError:
        return False  # it has finished
    try:
        assert wait_until(lambda: state_of(pid) in ("T", "Z", None), DEADLINE)
        if state_of(pid) != "T" or not in_progress():
            return False
        meanwhile()
        return True
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def run_caught(work, op, args, in_progress, meanwhile):
    """Runs `op` in another pid namespace; once `in_progress()` finds its work
    on disk, stops it, runs `meanwhile()`, and lets it go on. Returns its
    printed result, or None when it finished before it could be caught."""
    pid_file = work / "victim.pid"
    victim = subprocess.Popen(["unshare", "--pid", "--fork", sys.executable, "-c", LAUNCHER, str(free_pid()),
                               str(pid_file), op, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=child_env())
    try:
        assert wait_until(lambda: pid_file.exists() or victim.poll() is not None, DEADLINE), "the victim never started"
        caught = False
        if pid_file.exists():
            host_pid = int(pid_file.read_text())
            wait_until(lambda: in_progress() or state_of(host_pid) in (None, "Z"), DEADLINE)
            caught = stop_and_run(host_pid, in_progress, meanwhile)
        out, err = victim.communicate(timeout=DEADLINE)
    finally:
        if victim.poll() is None:
            victim.kill()
            victim.wait()
    assert victim.returncode == 0, err
    return out.strip() if caught else None


def captured_runs(tmp_path, op, prepare, in_progress, meanwhile):
    results = []
    for attempt in range(ATTEMPTS):
        work = tmp_path / f"run{attempt}"
        work.mkdir()
        args = prepare(work)
        result = run_caught(work, op, args, lambda: in_progress(work), lambda: meanwhile(work))
        if result is not None:
            results.append((work, result))
        if len(results) == CAPTURES:
            return results
    pytest.fail(f"only {len(results)} of {ATTEMPTS} runs were caught in the middle of their work")


CASES = {
    # A snapshot beside the same archive sweeps its temporaries.
    "snapshot": (lambda root, work: [str(root / "large"), str(work / "snap.tar")],
                 lambda work: bool(glob.glob(str(work / "snap.tar.*.tmp"))),
                 lambda root, small, work: small.snapshot(str(work / "snap.tar"))),
    # A save into the same label sweeps the label's temporaries; the one
    # being written is the snapshot's beside the save's own.
    "checkpoint": (lambda root, work: [str(root / "large"), str(work / "repo")],
                   lambda work: bool(glob.glob(str(work / "repo" / "main" / ".checkpoint.*.tmp.*.tmp"))),
                   lambda root, small, work: _native.CheckpointRepository(str(work / "repo")).save(small, "main")),
    # A restore into a sibling sweeps the stagings of the parent.
    "restore": (lambda root, work: [str(root / "large.tar"), str(work / "restores" / "target")],
                lambda work: bool(glob.glob(str(work / "restores" / ".target.restore.*" / "*"))),
                lambda root, small, work: _native.Engine.restore_from(str(root / "small.tar"),
                                                                      str(work / "restores" / "sibling"))),
}


def ours_left_in(work):
    """Temporaries, owner files and stagings anywhere below `work`."""
    return [os.path.join(top, name) for top, dirs, files in os.walk(work) for name in dirs + files
            if name.endswith((".tmp", ".owner")) or ".restore." in name]


@pytest.mark.parametrize("op", list(CASES))
def test_work_of_a_process_in_another_pid_namespace_survives_a_sweep_here(stores, tmp_path, op):
    root, small = stores
    prepare, in_progress, sweep = CASES[op]
    for work, result in captured_runs(tmp_path, op, lambda work: prepare(root, work), in_progress,
                                      lambda work: sweep(root, small, work)):
        assert result == str(PACKS), result
        assert ours_left_in(work) == []


def test_a_restore_whose_staged_files_are_removed_under_it_fails_and_leaves_no_target(stores, tmp_path):
    root, _ = stores

    def remove_staged_files(work):
        for staging in glob.glob(str(work / "restores" / ".target.restore.*[0-9]")):
            for top, _, files in os.walk(staging):
                for name in files:
                    os.remove(os.path.join(top, name))

    for work, result in captured_runs(tmp_path, "restore",
                                      lambda work: [str(root / "large.tar"), str(work / "restores" / "target")],
                                      CASES["restore"][1], remove_staged_files):
        assert result.startswith("error: ") and "changed before the restore was published" in result, result
        assert os.listdir(work / "restores") == []
