import subprocess
import sys

import pytest

import corvane_client
import _corvane_testing as t

# Registration order; classes of later components join as they are built.
FULL_ORDER = [
    "CorvaneError", "Tool", "InferenceModel", "TrainingModel", "CorvaneClient", "ModelBuilder",
    "StringThread", "TokenizedThread", "get_client", "EvalSample", "EvalSampleInteraction",
    "Grade", "EvaluationArtifactBase", "Timings", "ControlPlaneClient",
    "DEFAULT_MAX_DRAFT_STEPS", "utils",
]


def test_all_follows_registration_order():
    names = corvane_client.__all__
    assert names == [n for n in FULL_ORDER if n in names]
    assert {"CorvaneError", "Timings", "DEFAULT_MAX_DRAFT_STEPS", "utils"} <= set(names)
    assert names[-2:] == ["DEFAULT_MAX_DRAFT_STEPS", "utils"]
    for n in names:
        assert hasattr(corvane_client, n)


def test_only_listed_names_are_public():
    public = {n for n in dir(corvane_client) if not n.startswith("_")}
    assert public == set(corvane_client.__all__)


def test_constant_and_module_doc():
    assert corvane_client.DEFAULT_MAX_DRAFT_STEPS == 1024
    assert type(corvane_client.DEFAULT_MAX_DRAFT_STEPS) is int
    assert corvane_client.__doc__ == ""


def test_second_import_returns_same_module():
    import importlib
    assert importlib.import_module("corvane_client") is corvane_client


def test_corvane_error_class():
    E = corvane_client.CorvaneError
    assert E.__qualname__ == "CorvaneError"
    assert E.__module__ == "corvane_client"
    assert E.__bases__ == (Exception,)
    assert E.__doc__ is None
    assert set(vars(E)) <= {"__module__", "__weakref__", "__doc__", "__dict__"}


@pytest.mark.parametrize("kind,text,message", [
    ("EmptyThread", "", "Empty thread error"),
    ("HttpError", "", ""),
    ("HttpError", "Failed to update job progress: 503", "Failed to update job progress: 503"),
    ("InvalidDatasetFormat", "no turns", "Invalid dataset format: no turns"),
    ("PythonError", "bad value", "Python error: ValueError: bad value"),
    ("HttpError", "ünïcode \n\"quoted\"", "ünïcode \n\"quoted\""),
])
def test_recipe_error_reaches_python_as_corvane_error(kind, text, message):
    with pytest.raises(corvane_client.CorvaneError) as info:
        t.raise_recipe_error(kind, text)
    assert type(info.value) is corvane_client.CorvaneError
    assert info.value.args == (message,)
    assert str(info.value) == message


@pytest.mark.parametrize("kind,text,debug", [
    ("EmptyThread", "", "EmptyThread(EmptyThreadError)"),
    ("HttpError", 'say "hi"\n', 'HttpError("say \\"hi\\"\\n")'),
    ("InvalidDatasetFormat", "x", 'InvalidDatasetFormat(InvalidDatasetFormatError { message: "x" })'),
])
def test_recipe_error_debug_forms(kind, text, debug):
    assert t.recipe_error_debug(kind, text) == debug


def test_python_error_debug_names_the_exception():
    assert t.recipe_error_debug("PythonError", "oops") == "PythonError(ValueError('oops'))"


def test_uuid_v7_text_and_order():
    ids = [corvane_client.utils.uuid_v7() for _ in range(5000)]
    for u in ids:
        assert len(u) == 36 and u == u.lower()
        groups = u.split("-")
        assert [len(g) for g in groups] == [8, 4, 4, 4, 12]
        assert groups[2][0] == "7"
        assert groups[3][0] in "89ab"
    assert all(a < b for a, b in zip(ids, ids[1:]))
    assert corvane_client.utils.uuid_v7.__text_signature__ == "()"
    assert corvane_client.utils.__all__ == ["uuid_v7"]


@pytest.mark.parametrize("code", [
    "import corvane_client.utils as u; f = u.uuid_v7",
    "from corvane_client.utils import uuid_v7 as f",
    "import importlib; f = importlib.import_module('corvane_client.utils').uuid_v7",
])
def test_utils_is_importable_by_its_full_name(code):
    # A fresh interpreter: the import statement must find the submodule before anything else
    # has imported the package.
    r = _run(code + "; import corvane_client, sys; print(len(f()),"
             " sys.modules['corvane_client.utils'] is corvane_client.utils)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["36", "True"]


def test_classes_without_constructor_and_hidden_classes():
    with pytest.raises(TypeError):
        corvane_client.Timings()
    coro = t.noop()
    assert type(coro).__module__ == "corvane_client"
    assert not hasattr(corvane_client, type(coro).__name__)
    coro.close()


def _run(code):
    env = {"PYTHONPATH": ":".join(sys.path)}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=60)


def test_import_starts_no_thread():
    r = _run("import threading, os; n = len(os.listdir('/proc/self/task'));"
             "import corvane_client; print(n, len(os.listdir('/proc/self/task')))")
    before, after = r.stdout.split()
    assert before == after, r.stderr


@pytest.mark.parametrize("where", ["python_thread", "worker_thread"])
def test_broken_invariant_ends_in_panic_handler(where):
    r = _run(f"import corvane_client, _corvane_testing as t; t.trigger_panic({where == 'worker_thread'})")
    assert r.returncode < 0  # aborted
    assert r.stderr.startswith("panic occurred: ")
    assert "invariant broken on purpose" in r.stderr
    assert r.stderr.endswith("\n")


# An isolated interpreter (3.12's default) may be refused by CPython itself before the module
# is asked; a legacy one reaches the module's own refusal.
@pytest.mark.parametrize("isolated", [False, True])
def test_sub_interpreter_import_fails(isolated):
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create(isolated=isolated)
    try:
        with pytest.raises(Exception) as info:
            si.run_string(interp, f"import sys; sys.path[:0] = {sys.path!r}; import corvane_client")
        assert "ImportError" in str(info.value)
        if not isolated:
            assert "corvane_client cannot be imported in a sub-interpreter" in str(info.value)
    finally:
        si.destroy(interp)


def test_import_after_removal_from_sys_modules_gives_the_module_back():
    saved = sys.modules.pop("corvane_client")
    try:
        import corvane_client as again
        assert again is corvane_client
        assert again.CorvaneError is corvane_client.CorvaneError
    finally:
        sys.modules["corvane_client"] = saved
