"""Builds the postgresql extension module with the project's CMake and hands
it to setuptools, which installs it into the running interpreter's
environment:

    pip install --no-build-isolation .

Sources, libraries and compiler flags stay in CMakeLists.txt; this file only
configures a CMake build for the interpreter that runs it (no C++ tests, no
benchmarks built) and builds the one target the module needs. The CMake build
lives in build-pip/ and is reused by the next install. CMake reads
CMAKE_CXX_COMPILER_LAUNCHER (e.g. ccache) and CMAKE_BUILD_PARALLEL_LEVEL from
the environment; LX_BUILD_TYPE picks another build type than Release.
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    """An extension module that a CMake target builds."""

    def __init__(self, name, target, output_dir):
        super().__init__(name, sources=[])
        self.target = target
        self.output_dir = output_dir  # where the target's file lands, relative to the build folder


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)
        if shutil.which("cmake") is None:
            raise RuntimeError("building the %s module needs cmake (Debian: apt-get install cmake g++ make)"
                               % ext.name)
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        build_type = "Debug" if self.debug else os.environ.get("LX_BUILD_TYPE", "Release")
        configure = ["cmake", "-S", HERE, "-B", build_dir,
                     "-DCMAKE_BUILD_TYPE=" + build_type,
                     "-DPG_BUILD_TESTS=OFF",
                     "-DPython3_EXECUTABLE=" + sys.executable]
        build = ["cmake", "--build", build_dir, "--target", ext.target]
        jobs = self.parallel if isinstance(self.parallel, int) and not isinstance(self.parallel, bool) else None
        if jobs is None and "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            jobs = os.cpu_count() or 1
        if jobs:
            build += ["-j", str(jobs)]
        self.announce("configuring %s (%s) for %s" % (ext.target, build_type, sys.executable), level=2)
        subprocess.run(configure, check=True)
        subprocess.run(build, check=True)

        name = os.path.basename(self.get_ext_filename(ext.name))
        built = os.path.join(build_dir, ext.output_dir, name)
        if not os.path.isfile(built):
            raise RuntimeError("CMake did not produce %s; are the headers of %s installed (Debian: python3-dev)?"
                               % (built, sys.executable))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)
        shutil.copymode(built, target)


setup(
    # One extension module, no Python packages.
    packages=[],
    ext_modules=[CMakeExtension("postgresql", target="postgresql", output_dir=os.path.join("src", "python"))],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own build folders next to the CMake ones, not in build/
    # (the CMake build of the tests).
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
