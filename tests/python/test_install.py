"""The install step: the module, its type stub and py.typed go into a prefix
of the caller's choice, and a program elsewhere imports the module from
there. The program is the README's own Python example, run against the
installed module and type-checked against the installed stub, so the API the
README shows is the one that is built."""
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import _native

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(_native.__file__).resolve().parent.parent
INSTALL_SCRIPT = BUILD / "src" / "python" / "cmake_install.cmake"
DEADLINE = 300  # seconds: only a hang reaches it

pytestmark = pytest.mark.skipif(not INSTALL_SCRIPT.is_file() or shutil.which("cmake") is None,
                                reason="not run from a CMake build tree")


def readme_example():
    blocks = re.findall(r"```python\n(.*?)```", (REPO / "README.md").read_text(), re.S)
    assert blocks, "the README shows no Python example"
    return blocks[0]


def readme_api_section():
    text = (REPO / "README.md").read_text()
    return text[text.index("\n## API\n"):].split("\n## ")[1]


def public_calls():
    """Every method of the three classes and every module function."""
    names = {name for name in dir(_native) if callable(getattr(_native, name)) and not name.startswith("_")}
    for cls in (_native.Engine, _native.ReadResult, _native.CheckpointRepository):
        names |= {name for name in vars(cls) if not name.startswith("_")}
    return names - {"Engine", "ReadResult", "CheckpointRepository"}


def test_the_readme_api_map_names_every_call_and_only_calls_that_exist():
    mapped = set(re.findall(r"`(?:Engine\.)?([a-z_]+)\(", readme_api_section()))
    assert public_calls() - mapped - {"cell_id", "owner", "layer", "score", "tier", "importance"} == set()
    # Besides the calls: the builtins it shows, and the close() it says is not there.
    assert mapped - public_calls() == {"help", "repr", "close"}
    assert not hasattr(_native.Engine, "close")


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    # The module's own install rules, as `cmake --install` runs them, without
    # the install manifest that command writes into the build tree.
    subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", str(INSTALL_SCRIPT)], check=True,
                   capture_output=True, timeout=DEADLINE)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    return prefix / "lib" / version / "site-packages"


def test_install_puts_the_module_its_stub_and_py_typed_in_site_packages(installed):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert sorted(p.name for p in installed.iterdir()) == sorted([f"_native{suffix}", "_native.pyi", "py.typed"])


def test_the_readme_example_runs_against_the_installed_module(installed, tmp_path):
    program = tmp_path / "program.py"
    program.write_text("import _native\nprint(_native.__file__)\n" + readme_example())
    done = subprocess.run([sys.executable, str(program)], cwd=tmp_path,
                          env={"PYTHONPATH": str(installed), "TMPDIR": str(tmp_path)}, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].startswith(str(installed))


def test_the_readme_example_type_checks_against_the_installed_stub(installed, tmp_path):
    pytest.importorskip("mypy")
    program = tmp_path / "program.py"
    program.write_text(readme_example() + "\nreveal_type(_native.Engine.mem_read_pack)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(program)],
                          cwd=tmp_path, env={"MYPYPATH": str(installed), "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "list[TypedDict('_native._Pack'" in done.stdout
