"""Builds the extension with the project's CMake and installs it as the package `corvane_client`.

The package directory holds the extension itself as `__init__<suffix>` next to its stubs and
`py.typed`, so `import corvane_client` loads the same extension module as the build tree does.

Environment:
  CORVANE_PIP_BUILD_DIR  CMake build directory (default: build/pip in the checkout); kept between
                         installs, so a second install only rebuilds what changed. A directory
                         that is already configured (such as build/release after
                         `scripts/dev build`) is used as it is: only the extension is brought
                         up to date, for the interpreter it was configured with.
  CORVANE_CMAKE_ARGS     extra CMake arguments for a first configuration, split on white space
  JOBS                   parallel build jobs (default: all cores)
  CCACHE_DIR             the compiler cache, used when ccache is installed
"""
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

ROOT = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.join("python", "corvane_client")


class CMakeExtension(Extension):
    def __init__(self, name: str, target: str) -> None:
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        assert isinstance(ext, CMakeExtension)
        build_dir = os.environ.get("CORVANE_PIP_BUILD_DIR") or os.path.join(ROOT, "build", "pip")
        env = dict(os.environ)
        env.setdefault("CCACHE_BASEDIR", ROOT)  # relative paths: hits from other build trees
        configure = [
            "cmake", "--preset", "release", "-S", ROOT, "-B", build_dir,
            "-DCORVANE_PYTHON_ONLY=ON", f"-DPython_EXECUTABLE={sys.executable}",
            *shlex.split(os.environ.get("CORVANE_CMAKE_ARGS", "")),
        ]
        if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.run(configure, cwd=ROOT, env=env, check=True)
        jobs = os.environ.get("JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", build_dir, "--target", ext.target, "-j", jobs],
                       cwd=ROOT, env=env, check=True)

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = os.path.join(build_dir, "python", ext.target + suffix)
        if not os.path.isfile(built):
            raise RuntimeError(f"{built} was not built: is {build_dir} configured for this "
                               f"interpreter ({sys.executable})?")
        dest = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(built, dest)


class Install(install):
    # Debian's setuptools asks this command for Debian's options `install_layout` and
    # `prefix_option`, which only the distutils of Debian's own interpreter defines: under
    # another CPython they are unset, as they are by default there.
    def initialize_options(self) -> None:
        super().initialize_options()
        for option in ("install_layout", "prefix_option"):
            if not hasattr(self, option):
                setattr(self, option, None)


setup(
    packages=["corvane_client"],
    package_dir={"corvane_client": PACKAGE_DIR},
    package_data={"corvane_client": ["__init__.pyi", "utils.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("corvane_client.__init__", target="corvane_client")],
    cmdclass={"build_ext": CMakeBuild, "install": Install},
    zip_safe=False,
)
