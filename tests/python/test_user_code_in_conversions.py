"""Containers a user's code changes while the module converts them, and errors that stop the
recipe raised from every kind of hook a conversion calls: no crash, the user's own keys, and
Ctrl-C or sys.exit() arriving as raised."""
import asyncio
import gc
import json
import sys
import warnings

import pytest

import _corvane_models_testing as fake
import corvane_client as cc
from conftest import Emptying, recorded_requests


JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
ART = "11111111-2222-4333-8444-555555555555"


@pytest.fixture
def cp(control_plane):
    control_plane.reset()
    return cc.ControlPlaneClient(control_plane.url, "token", "proj")


def fresh(text):
    """A str that only its holder keeps (no interned or shared object)."""
    return "".join(list(text))


class KeptItems(dict):
    """A dict whose items() is a list it keeps, of pairs (and keys) nobody else holds."""

    def __init__(self, pairs):
        super().__init__()
        self.kept = [(fresh(k), v(self) if callable(v) else v) for k, v in pairs]

    def items(self):
        return self.kept


def changing():
    return KeptItems([("first", lambda owner: Emptying(lambda: owner.kept.clear(), 5)), ("second", 2),
                      ("third", 3)])


def emptied_list():
    """A list whose first item's conversion (as a number or as a sequence) empties it."""
    items = []
    items.extend([Emptying(items.clear)] + [fresh("x%d" % i) for i in range(1000)])
    return items


def sent(sim, kind, field):
    events = [e["event"] for e in sim.log()["events"].get(JOB, [])]
    return [e[kind][field] for e in events if kind in e][-1]


def thread_metadata(value):
    thread = cc.StringThread([("user", "hi")], metadata=value)
    sample = cc.EvalSample(cc.EvalSampleInteraction(thread), [], "ds")
    art = cc.EvaluationArtifactBase("n", "u", "id")
    return json.loads(art.samples_to_kestrali_json([sample])[0])["interaction"]["New"]["metadata"]


def spawned_extra_params(session, value):
    client, sess = session

    async def run():
        fut = await client.model("m").extra_params(x=value).spawn_inference_with_progress("x")
        await fut.get()
    asyncio.run(run())
    spawn = [p for k, p in recorded_requests(sess) if k == "Spawn"][-1]
    return json.loads(spawn["extra_params"])["x"]


def tool_parameters(session, value):
    client, _ = session

    async def run():
        return await (await client.model("m").spawn_inference_with_progress("t")).get()
    model = asyncio.run(run())
    # Whatever the schema check says of the keys, the conversion must get there.
    try:
        model.tools([cc.Tool("t", "d", {"type": "object", "properties": value})])
    except ValueError as e:
        assert "not a valid Schema" in str(e)
    return None


# Each entry converts a user's value and answers what it made of it (None: not observable).
ENTRIES = {
    "register_job_artifact metadata": lambda env, v: (
        env.cp.register_job_artifact(JOB, ART, "n", "custom", v),
        sent(env.sim, "registerArtifact", "metadata"))[1],
    "report_checkpoint names": lambda env, v: (
        env.cp.report_checkpoint(JOB, ART, 1, 0.5, v, None, None),
        sent(env.sim, "reportCheckpoint", "modelCheckpointNames"))[1],
    "report_checkpoint user data": lambda env, v: (
        env.cp.report_checkpoint(JOB, ART, 1, 0.5, {}, v, None),
        sent(env.sim, "reportCheckpoint", "userData"))[1],
    "StringThread metadata": lambda env, v: thread_metadata(v),
    "extra_params": lambda env, v: spawned_extra_params(env.session, v),
    "Tool parameters": lambda env, v: tool_parameters(env.session, v),
}


class Env:
    def __init__(self, sim, cp, session):
        self.sim, self.cp, self.session = sim, cp, session


@pytest.fixture
def env(control_plane, cp):
    client, sess = fake.fake_client()
    yield Env(control_plane, cp, (client, sess))
    client.close()


# A mapping's items() list emptied by the conversion of its first value: before, the other
# pairs were read from freed memory (a crash) and the first key after it was freed (another
# string as the key).
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_a_mapping_whose_items_list_is_emptied_while_it_converts(env, entry):
    got = ENTRIES[entry](env, changing())
    if got is None:
        return
    assert list(got) == ["first"]
    assert got["first"] in (5, [5])


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e != "Tool parameters"])
def test_a_list_emptied_by_its_first_item_while_it_converts(env, entry):
    got = ENTRIES[entry](env, {"k": emptied_list()})
    assert got in ({"k": [1]}, {"k": [[1]]})


# ---- errors that stop the recipe -------------------------------------------------------------

def stop_in(hook, raised):
    """A value whose conversion calls `hook`, which raises `raised`."""
    def stop(*_):
        raise raised

    if hook in ("__index__", "__float__"):
        return type("Stopping", (), {hook: stop})()
    if hook == "__iter__":
        return type("Stopping", (set,), {hook: stop})([1])
    if hook in ("__getitem__", "__len__"):
        def fine(self, *_):
            return 1
        members = {"__getitem__": fine, "__len__": fine}
        members[hook] = stop
        return type("Stopping", (), members)()
    if hook == "items":
        return type("Stopping", (dict,), {"items": stop})(a=1)
    if hook == "__class__":  # asked by isinstance() against an ABC
        return type("Stopping", (), {"__class__": property(stop)})()
    if hook == "__str__":  # a key that is not a str
        return {type("Stopping", (), {"__str__": stop, "__hash__": lambda self: 1})(): 1}
    if hook.startswith("error."):  # a user's error, stopping when the module shows it
        error = type("Failing", (Exception,), {hook[len("error."):]: stop})

        def fail(self, *_):
            raise error("no")
        return type("Failing", (), {"__str__": fail, "__len__": lambda self: 1,
                                    "__getitem__": fail})()
    raise AssertionError(hook)


# The hooks each converter calls: the control plane's takes sequences, sets and mappings (asking
# the Mapping ABC) but no number protocol; the other takes numbers and mappings and the str() of
# anything else.
CONTROL_PLANE_HOOKS = ["__getitem__", "__len__", "__iter__", "items", "__class__",
                       "error.__str__"]
JSON_HOOKS = ["__index__", "__float__", "items", "__str__", "error.__str__", "error.__repr__"]
# Metadata that cannot be written is left out unshown: a user's error there is never shown.
HOOKED = [(entry, hook)
          for entry in ENTRIES if entry != "Tool parameters"
          for hook in (CONTROL_PLANE_HOOKS if entry.startswith(("register", "report"))
                       else JSON_HOOKS)
          if not (entry == "StringThread metadata" and hook.startswith("error."))]


class Stopping(BaseException):
    """A user's own error that is no Exception: it stops the recipe as Ctrl-C does."""


def stopping_errors():
    return [KeyboardInterrupt("stop"), SystemExit(7), GeneratorExit("stop"), Stopping("stop")]


@pytest.mark.parametrize("raised", stopping_errors(), ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("entry,hook", HOOKED)
def test_a_hook_stopping_the_recipe_reaches_the_caller_unchanged(env, entry, hook, raised):
    with pytest.raises(BaseException) as e:
        ENTRIES[entry](env, {"k": [stop_in(hook, raised)]})
    assert e.value is raised


def failing_class(asked, raiser):
    """An error class whose metaclass answers subclass checks with Ctrl-C, but while the
    function with code `raiser` runs: the interpreter's own raise asks there (3.12 passes on
    what the check raises)."""
    def check(cls, sub):
        if sys._getframe(1).f_code is raiser:
            return type.__subclasscheck__(cls, sub)
        asked.append(sub)
        raise KeyboardInterrupt("check")

    return type("Meta", (type,), {"__subclasscheck__": check})("Failing", (Exception,), {})


# The class of an error a user's hook raised is never asked about its subclasses (the
# interpreter's own check decides): before, pybind11 asked outside the gate and replaced the
# error by "MISMATCH of original and normalized active exception types".
@pytest.mark.parametrize("entry", [e for e in ENTRIES if e != "Tool parameters"])
def test_an_error_class_with_a_metaclass_subclass_check_is_never_asked(env, entry):
    def fail(self, *_):
        raise error("no")

    asked = []
    error = failing_class(asked, fail.__code__)
    value = type("Failing", (), {"__str__": fail, "__len__": lambda self: 1,
                                 "__getitem__": fail})()
    try:
        ENTRIES[entry](env, {"k": [value]})
    except cc.CorvaneError as e:
        assert "no" in str(e)
    assert asked == []


def test_structured_record_stopping_the_recipe(env):
    for raised in stopping_errors():
        def stop(self):
            raise raised

        record = type("Record", (), {
            "model_json_schema": classmethod(lambda cls: {"type": "object"}),
            "model_dump_json": stop})()
        with pytest.raises(BaseException) as e:
            cc.StringThread().structured(record)
        assert e.value is raised


# ---- self --------------------------------------------------------------------------------

class Hostile(type):
    """A metaclass answering every attribute lookup on its classes with Ctrl-C."""

    def __getattr__(cls, name):
        raise KeyboardInterrupt(name)


def bound_methods():
    """(class, name) of every method and property accessor of the module's classes."""
    out = []
    for cls_name in cc.__all__:
        cls = getattr(cc, cls_name)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        for name, member in vars(cls).items():
            if type(member).__name__ == "method_descriptor" and name != "__init__":
                out.append((cls_name, name, member))
            elif isinstance(member, property):
                out.append((cls_name, name, member.fget))
    return out


@pytest.mark.parametrize("cls_name,name,method", bound_methods())
def test_a_foreign_self_is_refused_by_its_type_alone(cls_name, name, method):
    other = Hostile("Other", (), {})()
    with pytest.raises(TypeError, match="doesn't apply to a 'Other' object"):
        method(other, *([None] * 8))


# ---- inside an awaitable ---------------------------------------------------------------------

def loop_stopping_in(hook, raised, asked):
    """An event loop whose `hook`, which an awaitable of the module calls, raises `raised`."""
    def stop(*_):
        asked.append(hook)
        raise raised

    class Future(asyncio.Future):
        def __setattr__(self, name, value):
            if hook == "future attribute" and name == "_asyncio_future_blocking":
                stop()
            super().__setattr__(name, value)

    class Loop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            if hook == "add_reader":
                stop()
            return super().add_reader(*args)

        def create_future(self):
            if hook == "create_future":
                stop()
            return Future(loop=self)
    return Loop


@pytest.mark.parametrize("raised", stopping_errors(), ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("hook", ["add_reader", "create_future", "future attribute"])
def test_a_loop_hook_stopping_the_recipe_inside_an_awaitable(env, hook, raised):
    client, _ = env.session

    async def start():
        return await (await client.model("m").spawn_inference_with_progress("t")).get()
    model = asyncio.run(start())

    async def awaiting():
        return await model.detokenize([1, 2])
    # A loop's future is asked for only while the answer is not in yet: tried until it is.
    asked = []
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        for _ in range(100):
            with asyncio.Runner(loop_factory=loop_stopping_in(hook, raised, asked)) as runner:
                try:
                    runner.run(awaiting())
                except BaseException as e:
                    assert e is raised
            if asked:
                break
        gc.collect()
    assert asked
    # It was awaited, and stopped: never "never awaited".
    assert not [w for w in shown if "never awaited" in str(w.message)]
