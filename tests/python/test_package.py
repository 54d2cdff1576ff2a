"""The package as a recipe author meets it: the stubs against the live module (stubtest),
the examples under `mypy --strict`, inspect.signature() and docstrings of every public
callable checked against the stubs, and `pip install` into a fresh venv followed by the sample
recipe run from outside the checkout against worker_sim."""
import ast
import importlib.util
import inspect
import os
import pydoc
import select
import subprocess
import sys
import sysconfig
import time

import pytest

import corvane_client as cc

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("CORVANE_BUILD_DIR") or os.path.join(ROOT, "build", "release"))
STUB_DIR = os.path.join(ROOT, "python")
STUB = os.path.join(STUB_DIR, "corvane_client", "__init__.pyi")
UTILS_STUB = os.path.join(STUB_DIR, "corvane_client", "utils.pyi")
ALLOWLIST = os.path.join(os.path.dirname(__file__), "stubtest_allowlist.txt")
PYTHON = sys.executable

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import stub_docs  # noqa: E402

# mypy comes from Debian, built for Debian's interpreter: another interpreter runs without it.
needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason=f"mypy is not installed for {sys.executable}")

STUBTEST = """
import sys
from mypy.stubtest import main
sys.argv[0] = "stubtest"
sys.exit(main())
"""


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env.update(extra)
    return env


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=900, **kw)


# ---------------------------------------------------------------- stubs as data


def stub_functions(path):
    """{qualified name: ast.FunctionDef} of the stub; the last overload of a name wins and
    properties are left out."""
    tree = ast.parse(open(path).read())
    found = {}

    def is_property(fn):
        return any(isinstance(d, ast.Name) and d.id == "property" or
                   isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter")
                   for d in fn.decorator_list)

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not is_property(item):
                    found[f"{node.name}.{item.name}"] = item
    return found


def stub_classes(path):
    tree = ast.parse(open(path).read())
    return {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}


def stub_params(fn, drop_self=False):
    """[(name, kind, default)] with defaults as values, or inspect.Parameter.empty."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    out = [(p.arg, "positional", d) for p, d in zip(positional, defaults)]
    out += [(p.arg, "keyword", inspect.Parameter.empty if d is None else ast.literal_eval(d))
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.vararg:
        out.append((a.vararg.arg, "*args", inspect.Parameter.empty))
    if a.kwarg:
        out.append((a.kwarg.arg, "**kwargs", inspect.Parameter.empty))
    return out[1:] if drop_self else out


def runtime_params(sig):
    kinds = {inspect.Parameter.VAR_POSITIONAL: "*args", inspect.Parameter.VAR_KEYWORD: "**kwargs",
             inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds.get(p.kind, "positional"), p.default) for p in sig.parameters.values()]


def assert_same_params(where, stub, runtime):
    assert [(n, k) for n, k, _ in stub] == [(n, k) for n, k, _ in runtime], where
    for (name, _, s), (_, _, r) in zip(stub, runtime):
        # A default shown as "..." only says that there is one.
        if r is Ellipsis and s is not inspect.Parameter.empty:
            continue
        assert (s, type(s)) == (r, type(r)), f"{where}: default of {name}"


# Classes whose objects are only ever returned: reached through a worker session.
RETURNED_ONLY = {"SpawnInferenceFuture", "SpawnTrainingFuture", "ModelConfigResponse",
                 "DatasetConfigResponse", "StringTurn", "TokenizedTurn"}


def test_stub_names_are_the_module_names():
    classes = stub_classes(STUB)
    public = {n for n in classes if not n.startswith("_")} | {
        n for n in stub_functions(STUB) if "." not in n}
    assert public - RETURNED_ONLY <= set(cc.__all__)
    assert set(cc.__all__) - {"DEFAULT_MAX_DRAFT_STEPS", "utils"} <= public
    tree = ast.parse(open(STUB).read())
    stub_all = next(ast.literal_eval(n.value) for n in tree.body
                    if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert stub_all == cc.__all__


@needs_mypy
@pytest.mark.parametrize("module", ["corvane_client", "corvane_client.utils"])
def test_stubtest_finds_no_difference(tmp_path, module):
    # One module per run: stubtest finds the submodule's stub again through the package's.
    # The allowlist names the package's members only.
    extra = [] if module == "corvane_client" else ["--ignore-unused-allowlist"]
    r = run([PYTHON, "-c", STUBTEST, module, "--allowlist", ALLOWLIST, *extra],
            env=clean_env(PYTHONPATH=os.path.join(BUILD, "python"), MYPYPATH=STUB_DIR),
            cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr


@needs_mypy
def test_examples_pass_mypy_strict(tmp_path):
    r = run([PYTHON, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
             "examples"],
            env=clean_env(MYPYPATH=STUB_DIR), cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr


# ---------------------------------------------------------------- signatures and docstrings


def public_callables():
    """(qualified name, runtime object) of every class, method and function of the stub that
    the module holds as an attribute."""
    out = []
    for qual in stub_functions(STUB):
        owner, _, member = qual.rpartition(".")
        if owner in RETURNED_ONLY or member.startswith("__") and member != "__init__":
            continue
        base = getattr(cc, owner) if owner else cc
        out.append((qual, base if member == "__init__" else getattr(base, member)))
    out += [(f"utils.{n}", getattr(cc.utils, n)) for n in stub_functions(UTILS_STUB)]
    return out


def test_signatures_of_classes_and_functions_match_the_stub():
    functions = {**stub_functions(STUB),
                 **{f"utils.{k}": v for k, v in stub_functions(UTILS_STUB).items()}}
    checked = set()
    for qual, obj in public_callables():
        stub = functions[qual]
        # A class reports its constructor's parameters without `self`.
        drop_self = qual.endswith(".__init__")
        assert_same_params(qual, stub_params(stub, drop_self), runtime_params(inspect.signature(obj)))
        checked.add(qual)
    assert {"InferenceModel.generate", "StringThread.__init__", "StringThread.from_json",
            "get_client", "utils.uuid_v7", "ControlPlaneClient.upload_file"} <= checked


def test_bound_methods_drop_only_self():
    # Read through an instance, a method's signature loses `self` and nothing else.
    samples = [cc.StringThread([("user", "hi")]), cc.Grade(1.0, "g"),
               cc.Tool("t", "d", None), cc.EvaluationArtifactBase("n", "u", "i")]
    functions = stub_functions(STUB)
    seen = 0
    for obj in samples:
        cls = type(obj).__name__
        for qual, fn in functions.items():
            owner, _, member = qual.partition(".")
            if owner != cls or member.startswith("__"):
                continue
            is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod"
                            for d in fn.decorator_list)
            got = runtime_params(inspect.signature(getattr(obj, member)))
            assert_same_params(qual, stub_params(fn, drop_self=not is_static), got)
            seen += 1
    assert seen > 0
    bound = cc.StringThread().user
    assert list(inspect.signature(bound).parameters) == ["content"]
    assert bound("x").messages() == [("user", "x")]


def test_every_public_callable_has_a_docstring():
    missing = [qual for qual, obj in public_callables()
               if qual != "CorvaneError" and not (inspect.getdoc(obj) or "").strip()]
    assert missing == []
    for name in cc.__all__:
        obj = getattr(cc, name)
        if isinstance(obj, type) and name != "CorvaneError":
            assert (obj.__doc__ or "").strip(), name
            for attr, value in vars(obj).items():
                if isinstance(value, property):
                    assert (value.__doc__ or "").strip(), f"{name}.{attr}"


def assert_stub_docstrings_are_the_live_ones(extra=None):
    """Every documented name of the stubs that has a live object carries its __doc__; answers
    the names that have none."""
    missing = set()
    for prefix in stub_docs.STUBS:
        for qual, docs in stub_docs.stub_docstrings(prefix).items():
            try:
                obj = stub_docs.runtime_object(cc, qual, extra)
            except LookupError:
                missing.add(qual)
                continue
            # Each overload carries the text (an editor shows the one it resolves to).
            assert docs == [stub_docs.runtime_doc(obj)] * len(docs), (
                f"{qual}: the stub's docstring is not the module's; run scripts/stub_docs.py")
    return missing


def test_stub_docstrings_are_the_module_docstrings():
    # Editors that read only the stubs show these; the module's own are written once, in C++.
    missing = assert_stub_docstrings_are_the_live_ones(stub_docs.returned_only(cc))
    # Made by the first control-plane query (checked in test_returned_only_classes_...).
    assert {m.split(".")[0] for m in missing} <= {"ModelConfigResponse", "DatasetConfigResponse"}
    shown = stub_docs.stub_docstrings()
    assert shown["InferenceModel.generate"][0].startswith("Generate the assistant's reply")
    assert shown["Grade.value"] == ["The grade (float); assignable."]
    for path, module in ((STUB, cc), (UTILS_STUB, cc.utils)):
        assert ast.get_docstring(ast.parse(open(path).read())) is None and not module.__doc__


def test_help_shows_signature_and_docstring():
    text = pydoc.render_doc(cc.InferenceModel.generate, renderer=pydoc.plaintext)
    assert "generate(self, /, thread, return_timings=False)" in text
    assert "Returns:" in text and "CorvaneError" in text
    text = pydoc.render_doc(cc.StringThread, renderer=pydoc.plaintext)
    assert "StringThread(turns=None, metadata=None)" in text
    assert "Return a new thread with a \"user\" turn" in text


def test_methods_still_behave_as_methods():
    # Calls through the class, an instance, a subclass method and the protocol slots.
    t = cc.StringThread([("user", "a")])
    assert cc.StringThread.user(t, "b").messages() == [("user", "a"), ("user", "b")]
    assert repr(t).startswith("StringThreadWithMetadata(")
    assert cc.StringThread.from_json(t.to_json()).messages() == t.messages()
    with pytest.raises(TypeError):
        cc.StringThread.user(cc.Grade(1.0, "g"), "b")
    with pytest.raises(TypeError):
        t.user()
    assert cc.TrainingModel.generate is cc.InferenceModel.generate


# ---------------------------------------------------------------- installed package


def test_returned_only_classes_match_the_stub(worker_sim, control_plane):
    import asyncio

    functions = stub_functions(STUB)
    model_id = "0f0e0d0c-0b0a-0908-0706-050403020100"
    control_plane.reset()
    control_plane.seed("GetModelConfig", "m", {"id": model_id, "key": "m", "corvaneUrl": "c://m"})
    control_plane.seed("GetDataset", "d", {"id": model_id, "key": "d", "name": "D",
                                           "kind": "PREFERENCE", "downloadUrl": "/d"})
    cp = cc.ControlPlaneClient(control_plane.url, "token", "proj")

    async def spawn():
        with await cc.get_client(worker_sim.url, num_gpus=1, project="pkg") as client:
            fut = await client.model("m").spawn_inference_with_progress("m")
            model = await fut.get()
            tokenized = await model.tokenize_thread(cc.StringThread([("user", "hi")]))
            return type(fut), {"TokenizedTurn": type(tokenized.turns()[0]),
                               "ModelConfigResponse": type(await cp.get_model_config("m")),
                               "DatasetConfigResponse": type(await cp.get_dataset_config("d"))}

    cls, made = asyncio.run(spawn())
    assert cls.__name__ == "SpawnInferenceFuture"
    for member in ("get", "_await_progress"):
        qual = f"SpawnInferenceFuture.{member}"
        assert_same_params(qual, stub_params(functions[qual]),
                           runtime_params(inspect.signature(getattr(cls, member))))
        assert (getattr(cls, member).__doc__ or "").strip(), qual
    assert {n: c.__name__ for n, c in made.items()} == {n: n for n in made}
    assert assert_stub_docstrings_are_the_live_ones({**stub_docs.returned_only(cc), **made}) == set()


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh venv with the package installed from the checkout by pip."""
    where = tmp_path_factory.mktemp("venv")
    r = run([PYTHON, "-m", "venv", "--system-site-packages", str(where)])
    assert r.returncode == 0, r.stderr
    python = str(where / "bin" / "python")
    if sys.prefix != sys.base_prefix:
        # Run from a venv: the new one sees what this one adds to the interpreter's own
        # (setuptools for pip), its .pth files included.
        r = run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"])
        site_dir = sysconfig.get_path("purelib")
        with open(os.path.join(r.stdout.strip(), "_inherited.pth"), "w") as f:
            f.write(f"import site; site.addsitedir({site_dir!r})\n")
    # The tests' own build tree: pip brings the extension up to date there and packages it.
    env = clean_env(CORVANE_PIP_BUILD_DIR=BUILD, PIP_NO_INDEX="1",
                    PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", ROOT],
            env=env, cwd=str(where))
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    return python


def test_installed_package_runs_the_sample_recipe(venv, worker_sim, tmp_path):
    env = clean_env()
    r = run([venv, "-c", "import corvane_client as c, os; print(os.path.dirname(c.__file__))"],
            env=env, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    pkg = r.stdout.strip()
    assert not pkg.startswith(ROOT), pkg  # the installed copy, not the build tree
    assert {"__init__.pyi", "utils.pyi", "py.typed"} <= set(os.listdir(pkg))

    # A copy, so nothing next to the script can stand in for the installed package.
    recipe = tmp_path / "sample_recipe.py"
    recipe.write_text(open(os.path.join(ROOT, "examples", "sample_recipe.py")).read())
    r = run([venv, str(recipe), worker_sim.url], env=env, cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "assistant: echo:Hello, worker!" in r.stdout
    assert "spawning: 100%" in r.stdout  # plain lines when not on a terminal


@needs_mypy
def test_installed_package_is_typed_for_mypy(venv, tmp_path):
    recipe = tmp_path / "recipe.py"
    recipe.write_text(
        "import corvane_client as cc\n"
        "t = cc.StringThread().user('hi')\n"
        "n: int = t.completion()\n")
    r = run([venv, "-m", "mypy", "--strict", "--no-incremental", str(recipe)],
            env=clean_env(), cwd=str(tmp_path))
    # The stub is found through py.typed: the one error is the deliberate type mismatch.
    assert "Incompatible types in assignment" in r.stdout, r.stdout + r.stderr
    assert r.stdout.count("error:") == 1, r.stdout
    r = run([venv, "-m", "mypy", "--strict", "--no-incremental",
             os.path.join(ROOT, "examples", "sample_recipe.py")], env=clean_env(), cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr


def test_sample_recipe_draws_a_progress_bar_on_a_terminal(worker_sim):
    import pty

    master, slave = pty.openpty()
    recipe = os.path.join(ROOT, "examples", "sample_recipe.py")
    proc = subprocess.Popen([PYTHON, recipe, worker_sim.url], stdout=slave, stderr=subprocess.PIPE,
                            env=clean_env(PYTHONPATH=os.path.join(BUILD, "python")))
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if not select.select([master], [], [], deadline - time.monotonic())[0]:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    assert proc.wait(timeout=30) == 0, proc.stderr.read()
    text = out.decode()
    # Redrawn in place: carriage returns, no line per report, and the full bar at the end.
    assert "\rspawning [" in text and "spawning:" not in text, text
    assert "[" + "#" * 30 + "] 100%" in text, text
    assert "assistant: echo:Hello, worker!" in text
