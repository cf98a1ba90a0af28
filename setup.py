"""The package's build: CMake builds the extension module `quellmar._native`, setuptools packs it
with the Python files of python/quellmar (pyproject.toml holds the rest).

By default the module is built in a CMake tree of its own under build-pip/, without the tests.
QUELLMAR_BUILD_DIR names an already-configured CMake build tree (such as build/) to build the
module in instead, so that an install after `make build` compiles nothing again.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# setuptools' own build folders (and its metadata) stay out of the CMake trees and the sources.
BUILD_BASE = ROOT / "build-pip"


def project_version():
    """The version of CMakeLists.txt's project(), the one place it is written."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(\s*quellmar\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    if not found:
        raise RuntimeError("CMakeLists.txt has no project(quellmar VERSION ...) line")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the one extension, quellmar._native, with CMake and copies it where setuptools
    packs it from."""

    def build_extension(self, ext):
        tree_env = os.environ.get("QUELLMAR_BUILD_DIR")
        if tree_env:
            tree = Path(tree_env).resolve()
            if not (tree / "CMakeCache.txt").is_file():
                raise RuntimeError(f"QUELLMAR_BUILD_DIR={tree_env} is not a configured CMake tree")
        else:
            tree = Path(self.build_temp).resolve() / "cmake"
            subprocess.run(
                ["cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQM_BUILD_TESTS=OFF",
                 f"-DPython3_EXECUTABLE={sys.executable}"],
                check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "_native"], check=True)
        # The module's file name carries the ABI tag of the Python it was built for.
        built = tree / "python" / "quellmar" / ("_native" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.is_file():
            raise RuntimeError(f"{built} was not built: the tree {tree} is configured for "
                               f"another Python than {sys.executable}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# The files a wheel is packed from are gathered afresh each time, so that a file gone from the
# package is gone from the next wheel too.
BUILD_LIB = BUILD_BASE / "lib"
shutil.rmtree(BUILD_LIB, ignore_errors=True)
BUILD_BASE.mkdir(exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("quellmar._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD_BASE), "build_lib": str(BUILD_LIB)},
             "egg_info": {"egg_base": str(BUILD_BASE)}},
)
