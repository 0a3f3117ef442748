"""The install step: the module, stripped, and its type stub, as the stub-only
package type checkers look for, go into a fresh virtual environment as the
README installs them, and a program there imports the module. The program is
the README's own Python example, run against the installed module and
type-checked by mypy with nothing pointing it at the stub, so the API the
README shows is the one that is built; mypy's stubtest finds the installed
stub as well and checks it against the installed module."""
import pathlib
import re
import shutil
import struct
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


class Installed:
    def __init__(self, venv):
        self.python = venv / "bin" / "python"
        self.site = venv / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"

    def run(self, *args, cwd):
        """The environment's interpreter in a bare environment: no PYTHONPATH,
        no MYPYPATH."""
        return subprocess.run([str(self.python), *args], cwd=cwd, env={"PATH": "/usr/bin:/bin", "TMPDIR": str(cwd)},
                              capture_output=True, text=True, timeout=DEADLINE)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    # A fresh virtual environment that sees the system's NumPy and mypy, as
    # the README makes one.
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True,
                   capture_output=True, timeout=DEADLINE)
    # The module's own install rules, as `cmake --install --prefix "$VIRTUAL_ENV"`
    # runs them, without the install manifest that command writes into the
    # build tree.
    subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={venv}", "-P", str(INSTALL_SCRIPT)], check=True,
                   capture_output=True, timeout=DEADLINE)
    return Installed(venv)


def elf_section_names(path):
    """The section names of a 64-bit little-endian ELF file."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    names_offset = header(shstrndx)[4]
    return {data[names_offset + header(i)[0]:].split(b"\0", 1)[0].decode() for i in range(1, shnum)}


def test_install_puts_the_stripped_module_and_a_stub_only_package_in_site_packages(installed):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert sorted(p.name for p in installed.site.iterdir()) == sorted([f"_native{suffix}", "_native-stubs"])
    stubs = installed.site / "_native-stubs"
    assert sorted(p.name for p in stubs.iterdir()) == ["__init__.pyi", "py.typed"]
    assert (stubs / "__init__.pyi").read_text() == (REPO / "src" / "python" / "_native.pyi").read_text()
    assert (stubs / "py.typed").read_text() == ""  # complete stubs, not "partial"
    sections = elf_section_names(installed.site / f"_native{suffix}")
    assert ".dynsym" in sections and ".symtab" not in sections
    assert not {name for name in sections if name.startswith(".debug")}


def test_the_readme_example_runs_against_the_installed_module(installed, tmp_path):
    program = tmp_path / "program.py"
    program.write_text("import _native\nprint(_native.__file__)\n" + readme_example())
    done = installed.run(str(program), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].startswith(str(installed.site))


def test_mypy_finds_the_installed_stub_with_no_path_pointing_at_it(installed, tmp_path):
    pytest.importorskip("mypy")
    program = tmp_path / "program.py"
    program.write_text(readme_example() + "\nreveal_type(_native.Engine.mem_read_pack)\n")
    done = installed.run("-m", "mypy", "--no-incremental", "--strict", str(program), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "list[TypedDict('_native._Pack'" in done.stdout
    # The stub's types are enforced, not only found.
    program.write_text("import _native\n_native.Engine('d').pack_count(1)\n")
    done = installed.run("-m", "mypy", "--no-incremental", "--strict", str(program), cwd=tmp_path)
    assert done.returncode == 1 and 'Too many arguments for "pack_count" of "Engine"' in done.stdout, done.stdout


def test_stubtest_checks_the_installed_stub_against_the_installed_module(installed, tmp_path):
    pytest.importorskip("mypy.stubtest")
    done = installed.run("-m", "mypy.stubtest", "_native", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
