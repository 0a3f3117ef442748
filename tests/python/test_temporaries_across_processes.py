"""Snapshots, checkpoint saves and restores of a process in another pid
namespace (as containers sharing one volume are) against the sweep of
abandoned temporaries by a process here: its pid names no process here, yet
its files are never taken while it runs.

The other process is held in the middle of its work by construction: every
read it makes of the files it archives (or restores from) waits for this
test's permission (fanotify), and once its temporary is on disk, the next
such read is held while the sweep runs."""
import ctypes
import glob
import os
import select
import shutil
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import child_env

import _native

PACKS = 100
CAPTURES = 3  # runs caught in the middle of their work, per case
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


FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD = 0x1, 0x4, 0x1
FAN_ACCESS_PERM, FAN_EVENT_ON_CHILD, FAN_ALLOW = 0x20000, 0x8000000, 0x1
AT_FDCWD = -100
EVENT_HEADER = struct.Struct("=IBBHQii")  # struct fanotify_event_metadata


class HeldReads:
    """Makes every read of the watched file (or of the files in the watched
    directory) by any process wait until answered. Closing lets all go."""

    def __init__(self, watched):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, os.O_RDONLY | os.O_LARGEFILE)
        if self.fd < 0:
            pytest.skip(f"fanotify permission events unavailable: {os.strerror(ctypes.get_errno())}")
        mask = FAN_ACCESS_PERM | (FAN_EVENT_ON_CHILD if os.path.isdir(watched) else 0)
        if libc.fanotify_mark(self.fd, FAN_MARK_ADD, ctypes.c_uint64(mask), AT_FDCWD, os.fsencode(watched)) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            pytest.skip(f"fanotify marks unavailable: {os.strerror(error)}")

    def held(self, timeout):
        """The reads now waiting (their event descriptors), after waiting up to
        `timeout` seconds for one."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return []
        data, events = os.read(self.fd, 4096), []
        offset = 0
        while offset + EVENT_HEADER.size <= len(data):
            length, _, _, _, _, event_fd, _ = EVENT_HEADER.unpack_from(data, offset)
            events.append(event_fd)
            offset += length
        return events

    def allow(self, event_fd):
        os.write(self.fd, struct.pack("=iI", event_fd, FAN_ALLOW))
        os.close(event_fd)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """A large engine (its archive takes many reads), its archive, and a small
    engine and archive for the sweeping process."""
    root = tmp_path_factory.mktemp("stores")
    rng = np.random.default_rng(0)
    large = _native.Engine(str(root / "large"))
    large.mem_write_batch_packs([(1, rng.standard_normal(8).astype(np.float32),
                                  [(layer, rng.standard_normal(32768).astype(np.float32)) for layer in range(3)],
                                  10.0, None) for _ in range(PACKS)])
    large.snapshot(str(root / "large.tar"))
    del large
    small = _native.Engine(str(root / "small"))
    small.mem_write_pack(1, rng.standard_normal(8).astype(np.float32), [(0, np.ones(4, np.float32))], 10.0)
    small.snapshot(str(root / "small.tar"))
    return root, small


def run_caught(work, op, args, watched, in_progress, meanwhile):
    """Runs `op` in another pid namespace, its reads of `watched` held; at the
    first such read made once `in_progress()` finds its work on disk, runs
    `meanwhile()` before letting the read go. Returns its printed result, or
    None when no read was held while its work was on disk."""
    pid_file = work / "victim.pid"
    reads = HeldReads(watched)
    victim = subprocess.Popen(["unshare", "--pid", "--fork", sys.executable, "-c", LAUNCHER, str(free_pid()),
                               str(pid_file), op, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=child_env())
    try:
        caught = False
        end = time.monotonic() + DEADLINE
        # Polled only to notice the victim's end; the verdict never depends on it.
        while victim.poll() is None:
            assert time.monotonic() < end, "the victim did not finish in time"
            for event_fd in reads.held(timeout=0.1):
                try:
                    if not caught and in_progress():
                        caught = True
                        meanwhile()
                finally:
                    reads.allow(event_fd)
        reads.close()
        out, err = victim.communicate(timeout=DEADLINE)
    finally:
        reads.close()
        if victim.poll() is None:
            victim.kill()
            victim.wait()
    assert victim.returncode == 0, err
    return out.strip() if caught else None


def captured_runs(tmp_path, op, prepare, watched, in_progress, meanwhile):
    results = []
    for attempt in range(CAPTURES):
        work = tmp_path / f"run{attempt}"
        work.mkdir()
        args = prepare(work)
        result = run_caught(work, op, args, watched, lambda: in_progress(work), lambda: meanwhile(work))
        assert result is not None, "the victim read nothing once its work was on disk"
        results.append((work, result))
    return results


# Per operation: its arguments, the files whose reads are held, whether its
# work is on disk, and the sweep that runs meanwhile.
CASES = {
    # A snapshot beside the same archive sweeps its temporaries.
    "snapshot": (lambda root, work: [str(root / "large"), str(work / "snap.tar")], lambda root: root / "large",
                 lambda work: bool(glob.glob(str(work / "snap.tar.*.tmp"))),
                 lambda root, small, work: small.snapshot(str(work / "snap.tar"))),
    # A save into the same label sweeps the label's temporaries; the one
    # being written is the snapshot's beside the save's own.
    "checkpoint": (lambda root, work: [str(root / "large"), str(work / "repo")], lambda root: root / "large",
                   lambda work: bool(glob.glob(str(work / "repo" / "main" / ".checkpoint.*.tmp.*.tmp"))),
                   lambda root, small, work: _native.CheckpointRepository(str(work / "repo")).save(small, "main")),
    # A restore into a sibling sweeps the stagings of the parent.
    "restore": (lambda root, work: [str(root / "large.tar"), str(work / "restores" / "target")],
                lambda root: root / "large.tar",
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
    prepare, watched, in_progress, sweep = CASES[op]
    for work, result in captured_runs(tmp_path, op, lambda work: prepare(root, work), watched(root), in_progress,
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
                                      root / "large.tar", CASES["restore"][2], remove_staged_files):
        assert result.startswith("error: ") and "changed before the restore was published" in result, result
        assert os.listdir(work / "restores") == []
