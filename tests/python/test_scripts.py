"""What scripts/run-example asks of a fresh machine: the example's packages
only (no PyTorch, no test frameworks) and a build of the module alone."""
import pathlib
import re
import shlex
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]


def package_set(*flags):
    listed = subprocess.run([str(REPO / "scripts" / "install-deps"), *flags, "--list"], check=True,
                            capture_output=True, text=True, timeout=60)
    return set(listed.stdout.split())


def test_the_example_set_holds_what_the_module_and_example_need_and_nothing_of_the_tests():
    example, everything = package_set("--example"), package_set()
    assert {"cmake", "ninja-build", "g++", "python3-dev", "python3-numpy", "libzstd-dev"} <= example
    assert not {p for p in example if "torch" in p or "gtest" in p or "clang" in p or "pytest" in p}
    assert example < everything and "python3-torch" in everything and "python3-mypy" in everything


def script_commands(name):
    """The commands of a script, continuation lines joined, comments dropped."""
    text = (REPO / "scripts" / name).read_text().replace("\\\n", " ")
    return [shlex.split(line, comments=True) for line in text.splitlines() if line.strip()
            and not line.lstrip().startswith("#")]


def test_run_example_installs_the_example_set_and_builds_only_the_module():
    commands = script_commands("run-example")
    assert ["scripts/install-deps", "--example"] in commands
    builds = [c for c in commands if c[:2] == ["cmake", "--build"]]
    configures = [c for c in commands if c[:2] == ["cmake", "-S"]]
    assert builds and all(c[c.index("--target") + 1] == "_native" for c in builds if "--target" in c)
    assert all("--target" in c for c in builds)
    assert configures and all("-DCDW_BUILD_TESTS=OFF" in c for c in configures)
    assert not any(re.match(r"ctest|pytest", c[0]) for c in commands)
