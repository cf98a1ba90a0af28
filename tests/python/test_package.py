"""The package `quellmar`: the module's names re-exported in the module's order, the one-token key
helper and what a read with it finds that a plain read does not, and `pip install .` into a
fresh virtual environment."""

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import quellmar
from conftest import unit
from quellmar import _native, one_token_key

f32 = np.float32
ROOT = Path(__file__).resolve().parents[2]


def test_module_names_are_reexported_in_order():
    assert quellmar.__all__ == [*_native.__all__, "one_token_key"]
    for name in _native.__all__:
        assert getattr(quellmar, name) is getattr(_native, name), name
    star = {}
    exec("from quellmar import *", star)
    assert sorted(name for name in star if name != "__builtins__") == sorted(quellmar.__all__)


def header(width):
    h = np.zeros(_native.ENCODING_HEADER_SIZE, f32)
    h[0] = _native.ENCODING_SENTINEL
    h[_native.ENCODING_DIM_IDX] = width
    return h


@pytest.mark.parametrize("key", [[1, 2, 3], np.array([1.0, 2.0, 3.0]), np.array([1, 2, 3], f32)],
                         ids=["list", "float64", "float32"])
def test_one_token_key_is_the_header_then_the_key(key):
    got = one_token_key(key)
    assert got.dtype == f32 and got.ndim == 1
    np.testing.assert_array_equal(got, np.concatenate([header(3), np.array([1, 2, 3], f32)]))


@pytest.mark.parametrize("key, text", [
    (np.ones((2, 3), f32), r"one non-empty row of floats; got shape \(2, 3\)"),
    (np.float32(1.0), r"one non-empty row of floats; got shape \(\)"),
    ([], r"one non-empty row of floats; got shape \(0,\)"),
    (np.concatenate([header(2), np.ones(2, f32)]), "first value is above -1e8; got -1000000000.0"),
    ([-1e8, 1.0], "first value is above -1e8; got -100000000.0"),
], ids=["matrix", "scalar", "empty", "encoded", "sentinel-bound"])
def test_one_token_key_refuses_what_is_no_plain_key(key, text):
    with pytest.raises(ValueError, match=text):
        one_token_key(key)


def test_engine_reads_a_one_token_key_as_its_own_one_row_encoding(engine):
    """The engine's encoding of a one-row token matrix and the helper's give the same read."""
    cells = [engine.mem_write(1, 0, unit(axis, length=axis + 1.0), unit(axis), 1.0, None)
             for axis in range(4)]
    query = unit(2) + 0.5 * unit(3)
    by_matrix = engine.mem_read_tokens(query.reshape(1, -1), 3, None)
    by_helper = engine.mem_read(one_token_key(query), 3, None)
    assert [(r.cell_id, r.score) for r in by_helper] == [(r.cell_id, r.score) for r in by_matrix]
    assert [r.cell_id for r in by_helper][:2] == [cells[2], cells[3]]


def test_one_token_read_finds_a_pack_whose_key_left_the_recent_key_buffer(engine):
    """Once more packs were written after it than the buffer holds, a plain read of a pack's own
    key no longer returns it; the same key as a one-token key does, first."""
    dim, k = 32, 5
    rng = np.random.default_rng(11)
    keys = rng.standard_normal((engine.status()["slb_capacity"] + 1, dim), dtype=f32)
    keys /= np.linalg.norm(keys, axis=1, keepdims=True)
    target = engine.mem_write_pack(1, keys[0], [], 1.0, text="the best match")
    engine.mem_write_batch_packs([(1, key, [], 1.0, None) for key in keys[1:]])

    plain = engine.mem_read_pack(keys[0], k, None)
    assert len(plain) == k and target not in [hit["pack_id"] for hit in plain]
    one_token = engine.mem_read_pack(one_token_key(keys[0]), k, None)
    assert len(one_token) == k
    assert (one_token[0]["pack_id"], one_token[0]["text"]) == (target, "the best match")


# Run by the virtual environment's Python, outside the source tree: where the package landed,
# what it holds, and a round trip through it.
INSTALLED_CHECK = """
import importlib.metadata, importlib.util, json, pathlib, sys
import numpy as np
import quellmar
package = pathlib.Path(quellmar.__file__).parent
engine = quellmar.Engine(sys.argv[1])
key = np.arange(1, 9, dtype=np.float32)
pack = engine.mem_write_pack(1, key, [], 1.0, text="kept")
hit = engine.mem_read_pack(quellmar.one_token_key(key), 1, None)[0]
print(json.dumps({
    "package": str(package),
    "files": sorted(p.name for p in package.iterdir() if p.name != "__pycache__"),
    "version": quellmar.__version__,
    "distribution_version": importlib.metadata.version("quellmar"),
    "probe_importable": importlib.util.find_spec("_frame_probe") is not None,
    "hit": [hit["pack_id"] == pack, hit["text"]],
}))
"""

# Checked by mypy against the installed package: the revealed type comes from the stub, and the
# wrong argument is caught only when the stub and the py.typed marker are both found.
TYPED_USE = """
import quellmar

hits = quellmar.Engine("unused").mem_read_pack(quellmar.one_token_key([1.0]), 1, None)
reveal_type(hits[0]["text"])
quellmar.Engine("unused").mem_read_pack("not a key", 1, None)
"""


def test_pip_install_into_a_fresh_venv(tmp_path):
    """One install, of the module this run tests: its CMake tree is handed to the build, which
    then has nothing left to compile."""
    tree = Path(_native.__file__).resolve().parents[2]
    if not (tree / "CMakeCache.txt").is_file():
        pytest.skip("quellmar._native was not imported from a CMake build tree")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}

    def run(*args, **extra_env):
        return subprocess.run([python, *args], cwd=tmp_path, env=dict(env, **extra_env),
                              capture_output=True, text=True, timeout=600)

    install = run("-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
                  "--disable-pip-version-check", "--quiet", str(ROOT),
                  QUELLMAR_BUILD_DIR=str(tree))
    assert install.returncode == 0, install.stdout + install.stderr

    check = run("-c", INSTALLED_CHECK, str(tmp_path / "engine"))
    assert check.returncode == 0, check.stdout + check.stderr
    found = json.loads(check.stdout)
    assert Path(found["package"]).is_relative_to(venv)
    assert found["files"] == sorted(["__init__.py", "_native" + sysconfig.get_config_var(
        "EXT_SUFFIX"), "_native.pyi", "py.typed"])
    assert found["version"] == found["distribution_version"] == _native.__version__
    assert found["hit"] == [True, "kept"]
    assert not found["probe_importable"]
    assert not list(venv.rglob("*frame_probe*"))

    (tmp_path / "use.py").write_text(TYPED_USE)
    typed = run("-m", "mypy", "--cache-dir", str(tmp_path / "mypy-cache"), "use.py")
    assert 'use.py:5: note: Revealed type is "Union[builtins.str, None]"' in typed.stdout, (
        typed.stdout + typed.stderr)
    assert 'use.py:6: error: Argument 1 to "mem_read_pack" of "Engine" has incompatible type ' \
           '"str"' in typed.stdout
    assert typed.stdout.rstrip().endswith("Found 1 error in 1 file (checked 1 source file)")
