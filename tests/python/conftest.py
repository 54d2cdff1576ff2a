"""Puts the built extensions on sys.path: the module itself and the test-only extension."""
import os
import sys

_build = os.environ.get("CORVANE_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release")
for sub in ("python", "python_testing"):
    path = os.path.abspath(os.path.join(_build, sub))
    if path not in sys.path:
        sys.path.insert(0, path)
