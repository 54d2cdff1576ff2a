"""ControlPlaneClient end to end against tools/control_plane_sim in its own process."""
import asyncio
import collections
import collections.abc
import json
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

import corvane_client as cc

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOKEN = "test-token"
PROJECT = "proj"
JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
ART = "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8"
NIL = "00000000-0000-0000-0000-000000000000"
DEADLINE_S = 20

sys.path.insert(0, os.path.join(ROOT, "tools", "control_plane_sim"))
from sim_process import SimProcess  # noqa: E402
from conftest import Emptying, threads  # noqa: E402


class Sim(SimProcess):
    def __init__(self, *args):
        super().__init__("--golden-dir", os.path.join(ROOT, "tests/data/kestrali_client"),
                         "--api-key", TOKEN, *args)

    def events(self, job=JOB):
        return [e["event"] for e in self.log()["events"].get(job, [])]


@pytest.fixture(scope="module")
def sim_process():
    s = Sim()
    yield s
    s.close()


@pytest.fixture
def sim(sim_process):
    sim_process.call("reset")
    yield sim_process
    assert sim_process.log()["violations"] == []


@pytest.fixture
def cp(sim):
    return cc.ControlPlaneClient(sim.url, TOKEN, PROJECT)


def wait_until(cond, what):
    deadline = time.monotonic() + DEADLINE_S
    while not cond():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.01)


def raises(text, fn, *args, **kw):
    with pytest.raises(cc.CorvaneError) as e:
        fn(*args, **kw)
    assert e.value.args == (text,)


# ---- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("endpoint,shown", [
    ("http://example.com", "http://example.com/"),
    ("HTTPS://Example.COM:443/base/", "https://example.com/base/"),
    ("http://h:8080/a/b?q=1#f", "http://h:8080/a/b?q=1#f"),
    ("http://user:pw'secret@h", "http://user:***@h/"),
])
def test_repr_shows_the_normalised_endpoint(endpoint, shown):
    c = cc.ControlPlaneClient(endpoint, "", "")
    assert repr(c) == "ControlPlaneClient(api_endpoint=%s, project=)" % shown


@pytest.mark.parametrize("endpoint,message", [
    ("example.com", "URL parse error: relative URL without a base"),
    ("http://", "URL parse error: empty host"),
    ("http://h:99999/", "URL parse error: invalid port number"),
    ("mailto:someone@example.com",
     "Failed to build API URL: relative URL with a cannot-be-a-base base"),
])
def test_bad_endpoints(endpoint, message):
    raises(message, cc.ControlPlaneClient, endpoint, TOKEN, PROJECT)


def test_arguments_must_be_str():
    for args, name in (((1, "t", "p"), "api_endpoint"), (("http://h", None, "p"), "api_token"),
                       (("http://h", "t", b"p"), "project")):
        with pytest.raises(TypeError, match="^" + name):
            cc.ControlPlaneClient(*args)


def test_class_shape():
    assert cc.__all__.index("ControlPlaneClient") == cc.__all__.index("Timings") + 1
    assert cc.ControlPlaneClient.__text_signature__ == "(api_endpoint, api_token, project)"
    assert cc.ControlPlaneClient.upload_file.__text_signature__ == (
        '($self, file_path, content_type="application/octet-stream")')
    with pytest.raises(TypeError):
        type("Sub", (cc.ControlPlaneClient,), {})


def test_endpoint_path_is_dropped_for_the_api_root(sim):
    c = cc.ControlPlaneClient(sim.url + "/base/x?q=1", TOKEN, PROJECT)
    c.mark_running(JOB)
    assert [r["path"] for r in sim.log()["requests"]] == ["/api/graphql"]
    assert repr(c).startswith("ControlPlaneClient(api_endpoint=%s/base/x?q=1," % sim.url)


def test_two_clients_run_their_own_runtimes(sim):
    def workers():
        return list(threads().values()).count("controle-plane-")

    before = workers()
    a = cc.ControlPlaneClient(sim.url, TOKEN, PROJECT)
    b = cc.ControlPlaneClient(sim.url, TOKEN, PROJECT)
    wait_until(lambda: workers() - before == 8, "eight named workers")  # named once started
    del a
    assert workers() - before == 4  # dropping the object joined its runtimes
    del b


# ---- job progress ----------------------------------------------------------------------------

def test_every_reporting_method_sends_one_event(sim, cp):
    cp.register_job_stages(JOB, [("train", 1, None), ("eval", 2, "train")])
    cp.update_job_progress(JOB, "train", 10, -1, "http://m", ["c1"])
    cp.update_job_progress(JOB, "train", checkpoints=[])
    cp.report_job_error(JOB, "boom")
    cp.register_job_artifact(JOB, ART.upper(), "n", "Eval", {"a": [1, 2.5, None]}, "s-1",
                             "on_registration")
    cp.register_job_artifact(JOB, ART, "n", "CHECKPOINT", processing_mode="on_completion")
    cp.report_checkpoint(JOB, ART, 7, 0.5, {"m": "path"}, None, None)
    cp.report_checkpoint(JOB, ART, 8, float("nan"), {}, [1], "st")
    cp.mark_running(JOB)
    cp.complete_job(JOB)
    assert sim.events() == [
        {"registerStages": {"stages": [
            {"stageKey": "train", "stageId": 1, "parent": None},
            {"stageKey": "eval", "stageId": 2, "parent": "train"}]}},
        {"updateProgress": {"stageKey": "train", "info": {"train": {
            "monitoringLink": "http://m", "totalNumSamples": 10, "processedNumSamples": -1,
            "checkpoints": ["c1"]}, "eval": None}}},
        {"updateProgress": {"stageKey": "train", "info": {"train": {
            "monitoringLink": None, "totalNumSamples": None, "processedNumSamples": None,
            "checkpoints": []}, "eval": None}}},
        {"reportError": {"error": "boom"}},
        {"registerArtifact": {"artifactId": ART, "name": "n", "kind": "EVALUATION",
                              "metadata": {"a": [1, 2.5, None]}, "sessionId": "s-1",
                              "processingMode": "ON_REGISTRATION"}},
        {"registerArtifact": {"artifactId": ART, "name": "n", "kind": "CHECKPOINT",
                              "metadata": None, "sessionId": None, "processingMode": None}},
        {"reportCheckpoint": {"artifactId": ART, "step": 7, "completionPercentage": 0.5,
                              "modelCheckpointNames": {"m": "path"}, "userData": None,
                              "stageName": None}},
        {"reportCheckpoint": {"artifactId": ART, "step": 8, "completionPercentage": None,
                              "modelCheckpointNames": {}, "userData": [1], "stageName": "st"}},
        {"markRunning": {"placeholder": None}},
        {"complete": {"placeholder": None}},
    ]


@pytest.mark.parametrize("form", [
    JOB.upper(), JOB.replace("-", ""), "{%s}" % JOB, "urn:uuid:" + JOB])
def test_job_id_forms_are_sent_canonical(sim, cp, form):
    cp.mark_running(form)
    assert list(sim.log()["events"]) == [JOB]


class Weird:
    pass


@pytest.mark.parametrize("call,message", [
    (lambda c: c.mark_running(""), "Invalid job_id: invalid length: expected length 32 for "
                                   "simple format, found 0"),
    (lambda c: c.complete_job("x" * 36), None),
    (lambda c: c.register_job_artifact("bad", "bad", "n", "nope"), "Invalid job_id: "),
    (lambda c: c.register_job_artifact(JOB, "bad", "n", "nope"), "Invalid artifact_id: "),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "model "),
     "Invalid artifact kind: model "),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "nope", processing_mode="bad"),
     "Invalid artifact kind: nope"),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "model", processing_mode="ON_REGISTRATION"),
     "Invalid processing_mode: ON_REGISTRATION"),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "model", {1: 2}),
     "Invalid metadata: dict keys must have type str"),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "model", {"a": b"x"}),
     "Invalid metadata: unsupported type bytes"),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "model", [Weird()]),
     "Invalid metadata: unsupported type Weird"),
    (lambda c: c.register_job_artifact(JOB, ART, "n", "model", 2 ** 70),
     "Invalid metadata: JSON number out of range"),
    (lambda c: c.report_checkpoint(JOB, ART, 1, 1.0, [], None, None),
     "model_checkpoint_names must be a JSON object"),
    (lambda c: c.report_checkpoint(JOB, ART, 1, 1.0, None, None, None),
     "model_checkpoint_names must be a JSON object"),
    (lambda c: c.report_checkpoint(JOB, ART, 1, 1.0, {"a": {1}}, {3: 1}, None),
     "Invalid user_data: dict keys must have type str"),
])
def test_content_checks_send_nothing(sim, cp, call, message):
    with pytest.raises(cc.CorvaneError) as e:
        call(cp)
    if message:
        assert e.value.args[0].startswith(message), e.value.args[0]
    else:
        assert e.value.args[0].startswith("Invalid job_id: invalid character")
    assert sim.log()["requests"] == []


class Stopping:
    """A sequence whose items stop the recipe (Ctrl-C, sys.exit()) when read."""

    def __init__(self, raised):
        self.raised = raised

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.raised


@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(7)])
@pytest.mark.parametrize("call", [
    lambda c, v: c.register_job_artifact(JOB, ART, "n", "model", {"a": v}),
    lambda c, v: c.report_checkpoint(JOB, ART, 1, 1.0, {"a": v}, None, None),
    lambda c, v: c.report_checkpoint(JOB, ART, 1, 1.0, {}, [v], None),
])
def test_metadata_whose_reading_stops_the_recipe_reaches_the_caller_unchanged(sim, cp, call,
                                                                              raised):
    with pytest.raises(BaseException) as e:
        call(cp, Stopping(raised))
    assert e.value is raised
    assert sim.log()["requests"] == []


@pytest.mark.parametrize("send,first,rest,event", [
    (lambda c, items: c.register_job_stages(JOB, items), lambda e: ("train", e, None),
     ("s", 2, None),
     {"registerStages": {"stages": [{"stageKey": "train", "stageId": 1, "parent": None}]}}),
    (lambda c, items: c.register_job_artifact(JOB, ART, "n", "model", items), lambda e: e, 5,
     {"registerArtifact": {"artifactId": ART, "name": "n", "kind": "MODEL", "metadata": [[1]],
                           "sessionId": None, "processingMode": None}}),
])
def test_a_list_argument_emptied_while_read_is_read_to_its_current_length(sim, cp, send, first,
                                                                          rest, event):
    items = []
    items.extend([first(Emptying(items.clear))] + [rest] * 1000)
    send(cp, items)
    assert sim.events() == [event]


@pytest.mark.parametrize("call,error", [
    (lambda c: c.update_job_progress(JOB, "s", 2 ** 31), OverflowError),
    (lambda c: c.update_job_progress(JOB, "s", checkpoints="abc"), TypeError),
    (lambda c: c.register_job_stages(JOB, [["a", 1, None]]), TypeError),
    (lambda c: c.register_job_stages(JOB, [("a", 1)]), ValueError),
    (lambda c: c.register_job_stages(JOB, {("a", 1, None)}), TypeError),
    (lambda c: c.report_checkpoint(JOB, ART, 1, 1.0, {}, None), TypeError),
    (lambda c: c.job_heartbeat(JOB, -1), OverflowError),
])
def test_argument_conversion_refusals(sim, cp, call, error):
    with pytest.raises(error):
        call(cp)
    assert sim.log()["requests"] == []


def test_metadata_conversion_rules(sim, cp):
    class Seq:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return i

    cp.register_job_artifact(JOB, ART, "n", "dataset",
                             {"nan": float("inf"), "set": frozenset([3]), "t": (1, True),
                              "seq": Seq(), "big": 2 ** 64 - 1})
    meta = sim.events()[0]["registerArtifact"]["metadata"]
    assert meta == {"nan": None, "set": [3], "t": [1, True], "seq": [0, 1],
                    "big": 2 ** 64 - 1}


class AbcMapping(collections.abc.Mapping):
    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class RegisteredMapping:
    """A mapping by registration only, with no base of the ABC's."""

    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __len__(self):
        return len(self.items_)

    def items(self):
        return list(self.items_.items())


collections.abc.Mapping.register(RegisteredMapping)

# Every value is an object at the top, as checkpoint names must be.
MAPPINGS = [
    ("UserDict", collections.UserDict({"a": 1}), {"a": 1}),
    ("ChainMap", collections.ChainMap({"a": 1}, {"a": 0, "b": [2]}), {"a": 1, "b": [2]}),
    ("MappingProxyType", types.MappingProxyType({"a": None}), {"a": None}),
    ("Mapping subclass", AbcMapping(a=1.5), {"a": 1.5}),
    ("registered Mapping", RegisteredMapping(a="x"), {"a": "x"}),
    ("in a dict", {"x": collections.UserDict({"b": 2})}, {"x": {"b": 2}}),
    ("in a list", {"l": [collections.ChainMap({"b": 2}), AbcMapping()]}, {"l": [{"b": 2}, {}]}),
    ("in each other", collections.UserDict({"m": types.MappingProxyType({"n": AbcMapping(o=3)})}),
     {"m": {"n": {"o": 3}}}),
]

SENT_MAPPINGS = {
    "register_job_artifact metadata": (
        lambda c, v: c.register_job_artifact(JOB, ART, "n", "custom", v),
        ("registerArtifact", "metadata")),
    "report_checkpoint names": (
        lambda c, v: c.report_checkpoint(JOB, ART, 1, 0.5, v, None, None),
        ("reportCheckpoint", "modelCheckpointNames")),
    "report_checkpoint user data": (
        lambda c, v: c.report_checkpoint(JOB, ART, 1, 0.5, {}, v, None),
        ("reportCheckpoint", "userData")),
}


# A Python class with __getitem__ passes the C-level sequence check too: a mapping that is not
# a dict was sent as the list of its keys, or refused as checkpoint names.
@pytest.mark.parametrize("call", list(SENT_MAPPINGS))
@pytest.mark.parametrize("value,expected", [m[1:] for m in MAPPINGS],
                         ids=[m[0] for m in MAPPINGS])
def test_every_mapping_is_sent_as_an_object(sim, cp, call, value, expected):
    send, (kind, field) = SENT_MAPPINGS[call]
    send(cp, value)
    assert [e[kind][field] for e in sim.events()] == [expected]


def test_failed_mutation_and_unsuccessful_reply(sim, cp):
    sim.script("graphql", {"status": 500, "body": "down"})
    with pytest.raises(cc.CorvaneError) as e:
        cp.complete_job(JOB)
    assert e.value.args[0].startswith("Failed to update job progress: ")
    assert "500 Internal Server Error" in e.value.args[0]
    assert TOKEN not in e.value.args[0]
    sim.script("graphql", {"body": json.dumps(
        {"data": {"updateJobProgress": {"success": False, "message": "job is closed"}}})})
    raises("Failed to update job progress: job is closed", cp.complete_job, JOB)


# ---- heartbeat -------------------------------------------------------------------------------

class Log:
    """Collects what the process writes to its standard output, runtime threads included.

    Standard output goes to a file of our own opened for appending, read through a second
    descriptor that is never truncated: capfd's read-then-truncate loses lines that a runtime
    thread writes while it reads. Enter it inside the test body: pytest points standard output
    back at its own capture between a test's phases."""

    def __init__(self):
        handle, self.path = tempfile.mkstemp(prefix="corvane-log-")
        os.close(handle)
        sys.stdout.flush()
        self.saved = os.dup(1)
        writer = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        os.dup2(writer, 1)
        os.close(writer)
        self.reader = open(self.path, "rb")
        self.raw = b""

    def read(self):
        self.raw += self.reader.read()
        return re.sub(r"\x1b\[[0-9;]*m", "", self.raw.decode("utf-8", "replace"))

    def wait_for(self, needle, count=1):
        wait_until(lambda: self.read().count(needle) >= count, repr(needle))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.reader.close()
        os.unlink(self.path)


FOREVER = 2 ** 64 - 1
JOB2 = "11111111-2222-3333-4444-555555555555"


def test_heartbeat_replaced_then_stopped(sim, cp):
    with Log() as log:
        cp.stop_heartbeat()  # nothing to stop
        cp.job_heartbeat(JOB, FOREVER)
        wait_until(lambda: sim.events() == [{"heartbeat": {"placeholder": None}}], "first beat")
        raises("Invalid job_id: invalid length: expected length 32 for simple format, found 3",
               cp.job_heartbeat, "bad", 0)
        cp.job_heartbeat(JOB2, FOREVER)
        log.wait_for("heartbeat loop cancelled")
        wait_until(lambda: len(sim.events(JOB2)) == 1, "second loop's beat")
        cp.stop_heartbeat()
        log.wait_for("heartbeat loop cancelled", 2)
        cp.stop_heartbeat()
        assert len(sim.events()) == 1 and len(sim.events(JOB2)) == 1


def test_heartbeat_with_no_pause_keeps_sending(sim, cp):
    with Log() as log:
        cp.job_heartbeat(JOB, 0)
        wait_until(lambda: len(sim.events()) >= 5, "five beats")
        cp.stop_heartbeat()
        log.wait_for("heartbeat loop cancelled")


def test_heartbeat_gives_up_after_ten_failures(sim, cp):
    with Log() as log:
        sim.script("graphql", {"status": 500, "repeat": 9}, {"passthrough": True},
                   {"status": 500, "repeat": 10})
        cp.job_heartbeat(JOB, 0)
        log.wait_for("heartbeat loop exiting after 10 consecutive failures")
        out = log.read()
        warnings = [line for line in out.splitlines() if "unable to send heartbeat" in line]
        counts = [int(line.rsplit("consecutive_failures=", 1)[1].split()[0]) for line in warnings]
        assert counts == list(range(1, 10)) + list(range(1, 11))
        assert "corvane_client::control_plane_client" in warnings[0]
        n = len(sim.log()["requests"])
        assert n == 20
        cp.stop_heartbeat()
        assert "heartbeat loop cancelled" not in log.read()


# ---- model and dataset configuration ---------------------------------------------------------

MODEL_ID = "0f0e0d0c-0b0a-0908-0706-050403020100"


def model(compute=None, external=None, key="m-key"):
    return {"id": MODEL_ID.upper(), "key": key, "corvaneUrl": "corvane://m",
            "computeConfig": compute, "externalProviderData": external}


def run(coro):
    return asyncio.run(coro)


def test_model_config(sim, cp):
    sim.seed("GetModelConfig", "m", model({"tp": 2, "maxSeqLen": 8192, "kvCacheLen": 65536},
                                          {"provider": "x", "extraParams": "{\"a\": 1}"}))
    sim.seed("GetModelConfig", MODEL_ID, model({"tp": -1, "maxSeqLen": 4294967296,
                                                "kvCacheLen": 1}, {"provider": "x",
                                                                   "extraParams": None}))
    sim.seed("GetModelConfig", "bare", model())
    coro = cp.get_model_config("m")
    assert coro.__name__ == "get_model_config"
    assert coro.__qualname__ == "ControlPlaneClient.get_model_config"
    r = run(coro)
    assert (r.model_id, r.model_key, r.corvane_url, r.tp, r.kv_cache_len, r.max_seq_len,
            r.extra_params) == (MODEL_ID, "m-key", "corvane://m", 2, 65536, 8192, '{"a": 1}')
    # Values the record cannot hold fail the query instead of wrapping.
    raises("Failed to get model config: tp -1 is outside the range 0 to 4294967295",
           run, cp.get_model_config(model_key=MODEL_ID))
    sim.seed("GetModelConfig", "edge", model({"tp": 4294967295, "maxSeqLen": 0,
                                              "kvCacheLen": 1}, {"provider": "x",
                                                                 "extraParams": None}))
    r = run(cp.get_model_config("edge"))
    assert (r.model_key, r.tp, r.max_seq_len, r.extra_params) == ("m-key", 4294967295, 0, None)
    r = run(cp.get_model_config("bare"))
    assert (r.tp, r.kv_cache_len, r.max_seq_len, r.extra_params) == (None, None, None, None)
    with pytest.raises(cc.CorvaneError, match=r"^Model '' not found$"):
        run(cp.get_model_config(""))
    sim.script("graphql", {"body": json.dumps({"errors": [{"message": "nope"}]})})
    with pytest.raises(cc.CorvaneError, match="^Failed to get model config: "):
        run(cp.get_model_config("m"))
    with pytest.raises(TypeError):
        cp.get_model_config(1)


def dataset(download, kind="PREFERENCE", key="d-key"):
    return {"id": MODEL_ID, "key": key, "name": "D", "kind": kind, "downloadUrl": download}


@pytest.mark.parametrize("suffix,download,url", [
    ("", "/d/1", "/d/1?format=recipe"),
    ("///", "d/1", "/d/1?format=recipe"),
    ("/base/", "", "/base/?format=recipe"),
    ("", "d/1?x=2", "/d/1?x=2&format=recipe"),
    ("", "a/../b c", "/b%20c?format=recipe"),
])
def test_dataset_config_download_url(sim, suffix, download, url):
    c = cc.ControlPlaneClient(sim.url + suffix, TOKEN, PROJECT)
    sim.seed("GetDataset", "d", dataset(download))
    r = run(c.get_dataset_config("d"))
    assert r.file_path == sim.url + url
    assert (r.dataset_id, r.dataset_key, r.name, r.kind) == (MODEL_ID, "d-key", "D", "PREFERENCE")


def test_dataset_config_kinds_and_failures(sim, cp):
    sim.seed("GetDataset", "d", dataset("/x", kind="ABC", key=None))
    r = run(cp.get_dataset_config(dataset_key="d"))
    assert (r.dataset_key, r.kind) == ("", 'Other("ABC")')
    with pytest.raises(cc.CorvaneError, match=r"^Dataset 'zz' not found for project 'proj'$"):
        run(cp.get_dataset_config("zz"))
    sim.script("graphql", {"status": 404, "body": "gone"})
    with pytest.raises(cc.CorvaneError) as e:
        run(cp.get_dataset_config("d"))
    assert e.value.args[0].startswith(
        "Failed to get dataset 'd' for project 'proj' from %s: " % sim.url)


def test_dropped_query_still_runs(sim, cp):
    sim.seed("GetModelConfig", "m", model())
    coro = cp.get_model_config("m")
    with pytest.warns(RuntimeWarning, match="get_model_config' was never awaited"):
        del coro  # never awaited: nothing is sent
    assert sim.log()["requests"] == []

    async def cancel_midway():
        t = asyncio.ensure_future(cp.get_model_config("m"))
        await asyncio.sleep(0)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t

    sim.script("graphql", {"delay_ms": 200})
    run(cancel_midway())
    wait_until(lambda: len(sim.log()["requests"]) == 1, "the dropped query's request")


# ---- grader configuration --------------------------------------------------------------------

# Raised by the package's validation for a grader of that name: not errors, they stop the recipe.
NOT_ERRORS = {"interrupt": KeyboardInterrupt("stop"), "exit": SystemExit(7)}


@pytest.fixture
def grader_package(monkeypatch):
    validated = []

    class KestraliGrader:
        @classmethod
        def model_validate(cls, d):
            validated.append(d)
            if d["name"] == "reject":
                raise ValueError("rejected by the package")
            if d["name"] in NOT_ERRORS:
                raise NOT_ERRORS[d["name"]]
            return ("validated", d)

    runtime = types.ModuleType("corvane_client.runtime")
    data = types.ModuleType("corvane_client.runtime.data")
    data.KestraliGrader = KestraliGrader
    runtime.data = data
    monkeypatch.setitem(sys.modules, "corvane_client.runtime", runtime)
    monkeypatch.setitem(sys.modules, "corvane_client.runtime.data", data)
    return validated


GRADER_ID = "99999999-8888-4777-8666-555555555555"
MODEL = {"key": "judge-m", "corvaneUrl": "corvane://judge"}


def grader(config, name="G", grader_type="REMOTE"):
    return {"id": GRADER_ID, "key": "server-key", "name": name, "graderType": grader_type,
            "graderConfig": config}


JUDGE = {"__typename": "JudgeConfigOutput", "model": MODEL, "criteria": "be good",
         "userTemplate": "u", "systemTemplate": "s",
         "examples": [{"input": [{"role": "user", "content": "hi"},
                                 {"role": "assistant", "content": "yo"}],
                       "output": "out", "pass": True, "reasoning": None}]}


@pytest.mark.parametrize("config,want", [
    (JUDGE, {"type": "Judge", "model_uri": "corvane://judge", "model_key": "judge-m",
             "criteria": "be good", "examples": [{
                 "input": [{"role": "user", "content": "hi", "metadata": None},
                           {"role": "assistant", "content": "yo", "metadata": None}],
                 "reasoning": None, "output": "out", "pass": True}],
             "system_template": "s", "user_template": "u"}),
    ({"__typename": "PrebuiltConfigOutput", "model": MODEL,
      "criteria": {"key": "ANSWER_RELEVANCY"}},
     {"type": "Prebuilt", "prebuilt_config_key": "AnswerRelevancy",
      "model_uri": "corvane://judge", "model_key": "judge-m"}),
    ({"__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"},
     {"type": "Remote", "url": "u", "version": "v", "description": "d"}),
    ({"__typename": "FunctionConfigOutput", "sourceCode": None, "description": "d"},
     {"type": "Function", "source_code": None, "description": "d"}),
])
def test_grader_config(sim, cp, grader_package, config, want):
    sim.seed("GetGrader", GRADER_ID, grader(config))
    coro = cp.get_grader_config(GRADER_ID)
    assert coro.__qualname__ == "ControlPlaneClient.get_grader_config"
    tag, d = run(coro)
    assert tag == "validated"
    assert list(d) == ["grader_id", "key", "metric_id", "name", "config"]
    assert (d["grader_id"], d["key"], d["metric_id"], d["name"]) == (GRADER_ID, GRADER_ID, NIL,
                                                                     "G")
    for example in d["config"].get("examples", []):
        assert list(example)[0] == "id" and example.pop("id")[14] == "4"
    assert d["config"] == want


def test_judge_example_ids_are_fresh(sim, cp, grader_package):
    sim.seed("GetGrader", "g", grader(JUDGE))
    first = run(cp.get_grader_config("g"))[1]["config"]["examples"][0]["id"]
    second = run(cp.get_grader_config("g"))[1]["config"]["examples"][0]["id"]
    assert first != second


@pytest.mark.parametrize("config,name,message", [
    ({"__typename": "CustomConfigOutput", "description": "x"}, "G",
     "Failed to convert grader config: Custom graders not supported via control plane"),
    ({"__typename": "PrebuiltConfigOutput", "model": MODEL, "criteria": {"key": "TONE"}}, "G",
     "Failed to convert grader config: Unknown prebuilt criteria key: TONE"),
    ({"__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"},
     "reject", "Python error: ValueError: rejected by the package"),
])
def test_grader_config_failures(sim, cp, grader_package, config, name, message):
    sim.seed("GetGrader", "g", grader(config, name))
    with pytest.raises(cc.CorvaneError) as e:
        run(cp.get_grader_config("g"))
    assert e.value.args == (message,)


@pytest.mark.parametrize("name", list(NOT_ERRORS))
def test_grader_validation_stopping_the_recipe_reaches_the_caller_unchanged(sim, cp,
                                                                           grader_package, name):
    sim.seed("GetGrader", "g", grader(JUDGE, name))
    with pytest.raises(BaseException) as e:
        run(cp.get_grader_config("g"))
    assert e.value is NOT_ERRORS[name]


def test_grader_not_found_and_no_package(sim, cp, monkeypatch):
    with pytest.raises(cc.CorvaneError, match="^Failed to get grader: "):
        run(cp.get_grader_config("missing"))
    monkeypatch.setitem(sys.modules, "corvane_client.runtime.data", None)
    sim.seed("GetGrader", "g", grader(JUDGE))
    with pytest.raises(cc.CorvaneError, match="^Python error: "):
        run(cp.get_grader_config("g"))


# ---- upload ----------------------------------------------------------------------------------

MiB = 1024 * 1024


@pytest.mark.parametrize("size,parts", [(0, [0]), (5 * MiB, [5 * MiB]),
                                        (5 * MiB + 1, [5 * MiB, 1])])
def test_upload_parts(sim, cp, tmp_path, size, parts):
    import hashlib
    path = tmp_path / "f.bin"
    data = os.urandom(size)
    path.write_bytes(data)
    sid = cp.upload_file(str(path))
    log = sim.log()
    session = log["sessions"][sid]
    assert session["init"] == {"content_type": "application/octet-stream", "metadata": None,
                               "total_parts_count": len(parts)}
    assert [session["parts"][str(k + 1)]["size"] for k in range(len(parts))] == parts
    assert session["sha256"] == hashlib.sha256(data).hexdigest()
    assert log["aborts"] == []


def test_service_that_counts_parts_unread(tmp_path, monkeypatch):
    """The benchmark's service drops part bodies unread; each request must still end where its
    body ends, whether the body came with the headers or after them."""
    import socket
    # A service that lost count would wait for bytes that never come.
    monkeypatch.setenv("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "20")
    s = Sim("--no-alt", "--no-digest")
    try:
        c = cc.ControlPlaneClient(s.url, TOKEN, PROJECT)
        path = tmp_path / "f.bin"
        path.write_bytes(os.urandom(11 * MiB + 3))
        sids = [c.upload_file(str(path)) for _ in range(2)]
        c.update_job_progress(JOB, "train", 10, 1)
        log = s.log()
        for sid in sids:
            assert [p["size"] for p in log["sessions"][sid]["parts"].values()] == [
                5 * MiB, 5 * MiB, MiB + 3]
            assert log["sessions"][sid]["sha256"] is None
        assert len(s.events()) == 1 and log["violations"] == []
        # Two requests in one write: the first body ends inside what the header read buffered.
        head = ("POST /api/v1/upload/part?session_id=none&part_number=%d HTTP/1.1\r\n"
                "Host: x\r\nAuthorization: Bearer " + TOKEN + "\r\nUser-Agent: "
                "kestrali-client/0.13.1\r\nContent-Length: %d\r\n\r\n")
        with socket.create_connection(("127.0.0.1", s.port), timeout=20) as raw:
            raw.sendall((head % (1, 4)).encode() + b"abcd" + (head % (2, 3)).encode() + b"xyz")
            answers = b""
            while answers.count(b"no such session") < 2:
                chunk = raw.recv(65536)
                assert chunk, answers
                answers += chunk
        assert [r["body_size"] for r in s.log()["requests"][-2:]] == [4, 3]
    finally:
        s.close()


def test_upload_failures(sim, cp, tmp_path):
    missing = str(tmp_path / "none")
    raises("Failed to get file metadata '%s': No such file or directory (os error 2)" % missing,
           cp.upload_file, missing)
    with pytest.raises(TypeError):
        cp.upload_file(tmp_path / "x")
    with pytest.raises(TypeError):
        cp.upload_file(missing, None)
    assert sim.log()["requests"] == []

    raises("Failed to read file chunk: Is a directory (os error 21)", cp.upload_file,
           str(tmp_path), "text/plain")
    log = sim.log()
    # The session was open: it is aborted.
    assert [r["route"] for r in log["requests"]] == ["upload_init", "upload_abort"]
    assert [json.loads(a) for a in log["aborts"]] == [{"session_id": "session-1"}]

    path = tmp_path / "f.bin"
    path.write_bytes(b"x" * (5 * MiB + 1))
    sim.call("reset")
    sim.script("upload_part", {"passthrough": True}, {"status": 400, "body": "bad part"})
    sim.script("upload_abort", {"status": 500})
    with pytest.raises(cc.CorvaneError) as e:
        cp.upload_file(str(path), content_type="x/y")
    assert e.value.args[0] == ("Failed to upload part 2: Failed to upload part 2: "
                               "400 Bad Request - bad part")
    log = sim.log()
    assert [r["route"] for r in log["requests"]] == [
        "upload_init", "upload_part", "upload_part", "upload_abort"]
    assert json.loads(log["requests"][-1]["body"]) == {"session_id": "session-1"}

    sim.script("upload_init", {"status": 404, "body": "nope"})
    raises("Failed to init chunked upload: Failed to initialize chunked upload: "
           "404 Not Found - nope", cp.upload_file, str(path))


# ---- downloads, checkpoint metadata, recipe address ------------------------------------------

def test_download_file(sim, cp, tmp_path):
    sim.seed(files={"/files/a": {"text": "hello"}, "/api/rel": {"text": "rel"}})
    dest = tmp_path / "a"
    assert cp.download_file(sim.url + "/files/a", str(dest)) is None
    assert dest.read_text() == "hello"
    cp.download_file("rel", str(dest))
    assert dest.read_text() == "rel"
    with pytest.raises(cc.CorvaneError, match="^Failed to download file: "):
        cp.download_file(sim.url + "/missing", str(dest))
    assert dest.read_text() == "rel"


# Made in a process of its own: the module's logging level is read once per process.
SECRETS_SCRIPT = r"""
import sys
import corvane_client as cc
endpoint, downloads, dest = sys.argv[1], sys.argv[2:-1], sys.argv[-1]
c = cc.ControlPlaneClient(endpoint, "test-token", "proj")
print("repr", repr(c), flush=True)
c.mark_running("%s")
for url in downloads:
    try:
        c.download_file(url, dest)
        print("downloaded", flush=True)
    except cc.CorvaneError as e:
        print("error", e.args[0], flush=True)
""" % JOB


# The passwords of the endpoint, of download addresses and of a redirect's target: in no log
# line at debug or trace, and in no error text, whose address is shown with "***" instead.
@pytest.mark.parametrize("level", ["debug", "trace", "kestrali_http_client=trace,debug"])
def test_no_password_in_the_log_or_an_error(sim, tmp_path, level):
    sim.seed(files={"/files/a": {"text": "hello"}})
    alt = sim.listeners["alt"]
    sim.script("main:download",
               {"redirect": {"to": "absolute",
                             "location": "http://rduser:REDIRPW@127.0.0.2:%s/files/a" % alt}},
               {"status": 404, "body": "nope"})
    with_user = sim.url.replace("http://", "http://apiuser:APIPW@")
    downloads = [
        sim.url.replace("http://", "http://dluser:DLPW@") + "/files/a",  # redirected
        sim.url.replace("http://", "http://dluser:DLPW2@") + "/files/a",  # 404
        "http://dluser:DLPW3@127.0.0.1:%d/files/a" % sim.control,  # not a download route
        "http://dluser:DLPW4@[bad/files/a",
        "ftp://dluser:DLPW5@127.0.0.1/files/a",
        # Passwords with an unencoded "/", "?" or "#": addresses no client can use.
        sim.url.replace("http://", "http://dluser:DLPW6/x@") + "/files/a",
        sim.url.replace("http://", "http://dluser:DLPW7?x@") + "/files/a",
        sim.url.replace("http://", "http://dluser:DLPW8#x@") + "/files/a",
    ]
    env = {k: v for k, v in os.environ.items()
           if k not in ("KESTRALI_LOGGING_LEVEL", "LOG_LEVEL", "NO_COLOR")}
    env.update({"KESTRALI_LOGGING_LEVEL": level, "NO_COLOR": "1",
                "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
    run = subprocess.run([sys.executable, "-c", SECRETS_SCRIPT, with_user + "/base"] + downloads +
                         [str(tmp_path / "dest")], env=env, capture_output=True, text=True,
                         timeout=120)
    out = run.stdout + run.stderr
    assert run.returncode == 0, out
    for secret in ("APIPW", "DLPW", "REDIRPW"):
        assert secret not in out, out
    # The log and the texts still name the addresses, passwords hidden.
    assert "repr ControlPlaneClient(api_endpoint=http://apiuser:***@127.0.0.1" in out, out
    assert "url=http://apiuser:***@127.0.0.1:%d/api/graphql" % sim.port in out, out
    assert "url=http://dluser:***@127.0.0.1:%d/files/a" % sim.port in out, out
    errors = [line for line in run.stdout.splitlines() if line.startswith("error ")]
    assert len(errors) == 7 and "downloaded" in run.stdout, out
    assert (tmp_path / "dest").read_text() == "hello"
    assert [r["route"] for r in sim.log()["requests"]][:3] == ["graphql", "download", "download"]


def test_download_dataset(sim, cp, tmp_path, monkeypatch):
    sim.seed("GetDataset", "d", dataset("/d/1"), files={"/d/1": {"text": "rows"}})
    monkeypatch.chdir(tmp_path)
    r = cp.download_dataset("d", "out.jsonl")
    assert (tmp_path / "out.jsonl").read_text() == "rows"
    assert (r.file_path, r.dataset_key, r.kind) == ("out.jsonl", "d-key", "PREFERENCE")
    assert sim.log()["requests"][-1]["query"] == "format=recipe"
    (tmp_path / "keep").write_text("old")
    raises("Dataset 'zz' not found for project 'proj'", cp.download_dataset, "zz", "keep")
    assert (tmp_path / "keep").read_text() == "old"


def artifact(kind="CHECKPOINT", metadata=None, download="/files/a"):
    return {"id": ART, "jobId": JOB, "kind": kind, "metadata": metadata, "downloadUrl": download}


@pytest.mark.parametrize("suffix,download,path", [
    ("", "/files/a", "/files/a"),
    ("", "files/a", "/files/a"),
    ("/base/", "files/a", "/base/files/a"),
    ("", "", "/"),
])
def test_download_artifact_address(sim, tmp_path, suffix, download, path):
    c = cc.ControlPlaneClient(sim.url + suffix, TOKEN, PROJECT)
    sim.seed("GetArtifact", ART, artifact(download=download), files={path: {"text": "A"}})
    c.download_artifact(ART.upper(), str(tmp_path / "x"))
    assert (tmp_path / "x").read_text() == "A"
    assert sim.log()["requests"][-1]["path"] == path


def test_download_artifact_failures(sim, cp, tmp_path):
    dest = str(tmp_path / "x")
    raises("Invalid artifact_id: invalid length: expected length 32 for simple format, found 2",
           cp.download_artifact, "00", dest)
    assert sim.log()["requests"] == []
    raises("Artifact '%s' not found" % ART, cp.download_artifact, ART, dest)
    sim.seed("GetArtifact", ART, artifact(download=None))
    raises("Artifact '%s' has no download URL" % ART, cp.download_artifact, ART, dest)
    sim.seed("GetArtifact", ART, artifact(download="/nothing"))
    with pytest.raises(cc.CorvaneError, match="^Failed to download artifact '%s': " % ART):
        cp.download_artifact(ART, dest)
    assert not os.path.exists(dest)


def test_checkpoint_metadata(sim, cp):
    sim.seed("GetArtifact", ART, artifact(metadata={"b": 2.0, "a": [1, "x\u00e9", None]}))
    assert cp.get_checkpoint_metadata(ART) == '{"b":2.0,"a":[1,"x\u00e9",null]}'
    sim.seed("GetArtifact", ART, artifact(metadata=None))
    assert cp.get_checkpoint_metadata(artifact_id=ART) == "null"
    for kind, shown in (("MODEL", "MODEL"), ("checkpoint", 'Other("checkpoint")')):
        sim.seed("GetArtifact", ART, artifact(kind=kind))
        raises("Artifact '%s' is not a checkpoint (kind: %s)" % (ART, shown),
               cp.get_checkpoint_metadata, ART)
    n = len(sim.log()["requests"])
    with pytest.raises(cc.CorvaneError, match="^Invalid artifact_id: "):
        cp.get_checkpoint_metadata("zz")
    assert len(sim.log()["requests"]) == n


def test_recipe_download_url(sim, cp):
    recipe = {"id": ART, "key": "r1", "name": "R", "jsonSchema": {}}
    sim.seed("GetRecipe", "r1", dict(recipe, downloadUrl="/recipes/r1/download"))
    sim.seed("GetRecipe", "r2", dict(recipe, downloadUrl=None))
    assert cp.get_recipe_download_url("r1") == "/recipes/r1/download"
    raises("Recipe 'r2' does not have a download URL", cp.get_recipe_download_url, "r2")
    raises("Recipe 'r3' not found", cp.get_recipe_download_url, "r3")
    sim.script("graphql", {"status": 501})
    with pytest.raises(cc.CorvaneError, match="^Failed to get recipe 'r1': "):
        cp.get_recipe_download_url("r1")



# ---- unsafe input, failed connections, interruption, threads ---------------------------------

@pytest.mark.parametrize("token", ["sekrit\r\nX-Injected: 1", "sekrit\n", "sek\0rit", "sekrit\x1b"])
def test_control_characters_in_the_token_send_nothing(sim, token):
    c = cc.ControlPlaneClient(sim.url, token, PROJECT)
    for call in (lambda: c.mark_running(JOB), lambda: c.get_recipe_download_url("r"),
                 lambda: c.download_file("x", "/nonexistent/never")):
        with pytest.raises(cc.CorvaneError) as e:
            call()
        assert "API token" in e.value.args[0] and "sek" not in e.value.args[0], e.value.args[0]
    assert sim.log()["requests"] == []


BROKEN_AFTER_SENDING = "HTTP middleware error: error sending request: connection closed before " \
    "an answer arrived (reused connection)"


def thread_names():
    return list(threads().values())


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# The request went out on the connection kept from the first call, which then broke: the service
# may have acted on it, so it is not sent again, also when the service is gone for a moment and
# the client's own resend finds nothing to connect to.
@pytest.mark.parametrize("behaviour", [{"reset": True}, {"close": True}, {"down_ms": 400}],
                         ids=["reset", "close", "service down 0.4 s"])
@pytest.mark.parametrize("route,call,message", [
    ("graphql", lambda cp, path: cp.update_job_progress(JOB, "train", 1, 2),
     "Failed to update job progress: "),
    ("upload_part", lambda cp, path: cp.upload_file(path), "Failed to upload part 1: "),
], ids=["progress", "upload part"])
def test_a_request_lost_on_a_reused_connection_is_not_sent_again(sim, cp, tmp_path, behaviour,
                                                                   route, call, message):
    path = tmp_path / "f.bin"
    path.write_bytes(b"p" * 100)
    with Log() as log:
        cp.mark_running(JOB)
        before = len(sim.log()["requests"])
        sim.script(route, behaviour)
        raises(message + BROKEN_AFTER_SENDING, call, cp, str(path))
        wait_until(lambda: listening(sim.port), "the listener to come back")
        assert [r["route"] for r in sim.log()["requests"][before:]].count(route) == 1
        assert sim.events() == [{"markRunning": {"placeholder": None}}]
        assert "Transient HTTP error" not in log.read()


def test_addresses_as_a_browser_takes_them(sim, tmp_path):
    c = cc.ControlPlaneClient("  %s/\n" % sim.url, TOKEN, PROJECT)
    assert repr(c) == "ControlPlaneClient(api_endpoint=%s/, project=%s)" % (sim.url, PROJECT)
    c.mark_running(JOB)
    sim.seed(files={"/files/a%20b%C3%A9": {"text": "spaced"}, "/elsewhere": {"text": "alt"}})
    c.download_file(sim.url + "/files/a b\u00e9 ", str(tmp_path / "s"))
    assert (tmp_path / "s").read_text() == "spaced"
    # An absolute downloadUrl is used as it is; the other origin gets no bearer token.
    sim.seed("GetArtifact", ART, artifact(download=sim.alt_url + "/elsewhere"))
    c.download_artifact(ART, str(tmp_path / "a"))
    assert (tmp_path / "a").read_text() == "alt"
    sim.seed("GetDataset", "d", dataset(sim.alt_url + "/elsewhere"))
    assert c.download_dataset("d", str(tmp_path / "d")).file_path == str(tmp_path / "d")
    assert (tmp_path / "d").read_text() == "alt"
    downloads = [r for r in sim.log()["requests"] if r["route"] == "download"]
    assert [r["listener"] for r in downloads] == ["main", "alt", "alt"]
    assert downloads[0]["headers"]["Authorization"] == "Bearer " + TOKEN
    assert all("Authorization" not in r["headers"] for r in downloads[1:])


def test_download_failures_leave_the_destination_alone(sim, cp, tmp_path):
    dest = tmp_path / "keep"
    dest.write_text("old")
    sim.script("download", {"status": 200, "body": "x" * 100000, "close_after": 1000})
    with pytest.raises(cc.CorvaneError, match="^Failed to download file: "):
        cp.download_file("x", str(dest))
    assert dest.read_text() == "old" and os.listdir(tmp_path) == ["keep"]
    sim.seed(files={"/api/x": {"text": "new"}})
    raises("Failed to download file: IO error: No such file or directory (os error 2)",
           cp.download_file, "x", str(tmp_path / "none" / "f"))
    cp.download_file("x", str(dest))
    assert dest.read_text() == "new" and os.listdir(tmp_path) == ["keep"]


def test_deep_or_cyclic_metadata_is_refused(sim, cp):
    looped = [1]
    looped.append(looped)
    mapping = {}
    mapping["self"] = [mapping]
    deep = None
    for _ in range(5000):
        deep = [deep]
    for value, message in ((looped, "a value contains itself"),
                           (mapping, "a value contains itself"),
                           (deep, "nested deeper than 128 levels")):
        raises("Invalid metadata: " + message,
               cp.register_job_artifact, JOB, ART, "n", "model", value)
    assert sim.log()["requests"] == []
    shared = [1]
    cp.register_job_artifact(JOB, ART, "n", "model", {"a": shared, "b": shared})
    assert sim.events()[0]["registerArtifact"]["metadata"] == {"a": [1], "b": [1]}


def test_endpoint_password_is_never_shown(sim):
    endpoint = sim.url.replace("http://", "http://user:pw-secret@")
    c = cc.ControlPlaneClient(endpoint, TOKEN, PROJECT)
    assert repr(c) == "ControlPlaneClient(api_endpoint=%s/, project=%s)" % (
        sim.url.replace("http://", "http://user:***@"), PROJECT)
    sim.script("graphql", {"status": 404, "body": "gone"})
    with pytest.raises(cc.CorvaneError) as e:
        run(c.get_dataset_config("d"))
    assert "pw-secret" not in e.value.args[0] and "user:***@" in e.value.args[0]


def test_checkpoint_metadata_lets_other_threads_run(sim, cp):
    sim.seed("GetArtifact", ART, artifact(metadata={"a": 1}))
    sim.script("graphql", {"delay_ms": 300})
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    wait_until(lambda: ticks, "the other thread")
    before = len(ticks)
    assert cp.get_checkpoint_metadata(ART) == '{"a":1}'
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during >= 10, during


class Reporters:
    """Threads that each report `calls` progress events of a stage of their own through one
    client, one after another; `check` asserts each stage's events were recorded once, in
    order."""

    def __init__(self, cp, threads, calls):
        self.calls, self.errors = calls, []

        def report(k):
            try:
                for i in range(calls):
                    cp.update_job_progress(JOB, "s%d" % k, 100, i)
            except Exception as e:  # noqa: BLE001 - reported by the assertion in check
                self.errors.append(e)

        self.threads = [threading.Thread(target=report, args=(k,)) for k in range(threads)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join(DEADLINE_S)

    def check(self, sim):
        assert not self.errors and not any(t.is_alive() for t in self.threads), self.errors
        events = [e["updateProgress"] for e in sim.events() if "updateProgress" in e]
        for k in range(len(self.threads)):
            assert [e["info"]["train"]["processedNumSamples"] for e in events
                    if e["stageKey"] == "s%d" % k] == list(range(self.calls))


def test_blocking_calls_from_several_threads(sim, cp):
    # Each thread moves its own request on over the shared pool; one whose answer another
    # thread's work picks up must still wake its own thread.
    reporters = Reporters(cp, 4, 25)
    reporters.start()
    reporters.join()
    reporters.check(sim)


# Where the main thread's download is when Ctrl-C comes: its body arriving a byte at a time, its
# redirect's next hop kept waiting by another listener, or a pause before trying again.
@pytest.mark.parametrize("scripts", [
    {"download": {"status": 200, "body": "x" * 100, "trickle_ms": 20, "repeat": 100}},
    {"main:download": {"redirect": {"status": 302, "to": "alt", "path": "/api/x"},
                       "repeat": 100},
     "alt:download": {"hang": True, "hang_secs": 30, "repeat": 100}},
    {"download": {"status": 503, "body": "busy", "repeat": 1000}},
], ids=["body", "redirect", "retry"])
def test_one_client_shared_by_threads_the_heartbeat_a_loop_and_ctrl_c(sim, cp, tmp_path,
                                                                      scripts):
    """Sixteen threads in blocking calls, the heartbeat sending without a pause and awaitable
    queries on a loop of another thread, all on one client, while Ctrl-C stops the main thread's
    downloads at random moments (waiting for its turn to run the pool, or running it): each
    interrupted call raises KeyboardInterrupt, every other call is recorded once and in its
    thread's order, and no thread is left waiting."""
    sim.seed("GetModelConfig", "m", model())
    for route, behaviour in scripts.items():
        sim.script(route, behaviour)
    errors, answers = [], []
    stop = threading.Event()
    reporters = Reporters(cp, 16, 15)

    async def queries():
        while not stop.is_set():
            got = await asyncio.gather(*(cp.get_model_config("m") for _ in range(4)))
            answers.extend(r.model_key for r in got)

    def loop():
        try:
            asyncio.run(queries())
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    cp.job_heartbeat(JOB, 0)
    looping = threading.Thread(target=loop)
    looping.start()
    reporters.start()
    rng = random.Random(7)
    try:
        for n in range(8):
            timer = threading.Timer(rng.uniform(0, 0.15), os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    cp.download_file("x", str(tmp_path / ("d%d" % n)))
            finally:
                timer.cancel()
                timer.join()
    finally:
        reporters.join()
        stop.set()
        looping.join(DEADLINE_S)
        cp.stop_heartbeat()
    assert not errors and not looping.is_alive(), errors
    assert answers and set(answers) == {"m-key"}
    reporters.check(sim)
    assert any("heartbeat" in e for e in sim.events())
    assert os.listdir(tmp_path) == []


def interrupted(sim, route, call, *args):
    """Runs the call, presses Ctrl-C once the service has taken in the call's `route` request
    (its log shows it; a fixed delay could come first on a slow build) and expects
    KeyboardInterrupt."""
    def count():
        return sum(r["route"] == route for r in sim.log()["requests"])

    earlier = count()
    seen, sent = [], []
    lock, done = threading.Lock(), threading.Event()

    def press():
        deadline = time.monotonic() + DEADLINE_S
        while not done.is_set() and time.monotonic() < deadline:
            if count() > earlier:
                seen.append(route)
                break
            time.sleep(0.01)
        # A moment more, so that an answer already on its way (a 503) has come back.
        done.wait(0.1)
        with lock:
            if not done.is_set():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press)
    presser.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(*args)
        print("Ctrl-C took effect after %.1f ms" % ((time.monotonic() - sent[0]) * 1000))
    finally:
        with lock:
            done.set()
        presser.join()
    assert seen, "the service never saw the %s request" % route


# How the service treats the interrupted call: keeps its answer back, or answers 503 so that
# Ctrl-C comes while the call waits to try again.
@pytest.mark.parametrize("behaviour", [{"hang": True, "hang_secs": 30},
                                       {"status": 503, "body": "busy"}])
def test_ctrl_c_interrupts_a_blocking_call(sim, cp, behaviour):
    cp.mark_running(JOB)
    sim.script("graphql", behaviour)
    interrupted(sim, "graphql", cp.complete_job, JOB)
    # The call was given up, neither sent again nor retried; the client goes on working.
    cp.report_job_error(JOB, "after")
    assert [r["route"] for r in sim.log()["requests"]] == ["graphql"] * 3
    assert sim.events() == [{"markRunning": {"placeholder": None}},
                            {"reportError": {"error": "after"}}]


def test_ctrl_c_during_an_upload_aborts_it_once(sim, cp, tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"x" * (5 * MiB + 1))
    # The first part reaches the service, which then keeps its answer back.
    sim.script("upload_part", {"hang": True, "hang_secs": 30})
    interrupted(sim, "upload_part", cp.upload_file, str(path))
    # The abort goes out from the client's runtime; nothing follows for the part in flight.
    wait_until(lambda: sim.log()["aborts"], "the abort")
    time.sleep(0.2)
    log = sim.log()
    assert [r["route"] for r in log["requests"]] == ["upload_init", "upload_part", "upload_abort"]
    assert [json.loads(a) for a in log["aborts"]] == [{"session_id": "session-1"}]


# Every other blocking method, stopped while its request waits for the answer, while it waits
# to try again, or while a long answer arrives: nothing more is sent and no file is left.
@pytest.mark.parametrize("method,route,behaviour", [
    ("get_recipe_download_url", "graphql", {"hang": True, "hang_secs": 30}),
    ("get_checkpoint_metadata", "graphql", {"hang": True, "hang_secs": 30}),
    ("download_artifact", "graphql", {"hang": True, "hang_secs": 30}),
    ("download_dataset", "graphql", {"status": 503, "body": "busy"}),
    ("download_file", "download", {"status": 200, "body": "x" * 200, "trickle_ms": 20}),
])
def test_ctrl_c_interrupts_every_blocking_method(sim, cp, tmp_path, method, route, behaviour):
    dest = str(tmp_path / "d")
    args = {"get_recipe_download_url": ("r",), "get_checkpoint_metadata": (ART,),
            "download_artifact": (ART, dest), "download_dataset": ("d", dest),
            "download_file": ("x", dest)}[method]
    sim.script(route, behaviour)
    interrupted(sim, route, getattr(cp, method), *args)
    assert [r["route"] for r in sim.log()["requests"]] == [route]
    assert os.listdir(tmp_path) == []


@pytest.fixture(scope="module")
def tls_sim(tmp_path_factory):
    s = Sim("--tls-dir", str(tmp_path_factory.mktemp("tls")))
    yield s
    s.close()


# listener, whether the test CA is trusted, whether the call succeeds
@pytest.mark.parametrize("listener,trusted,works", [
    ("tls_good", True, True),
    ("tls_good", False, False),  # the system's roots do not know the test CA
    ("tls_selfsigned", True, False),
    ("tls_wronghost", True, False),
    ("tls_expired", True, False),
])
def test_tls_verification(tls_sim, monkeypatch, listener, trusted, works):
    tls_sim.reset()
    if trusted:
        monkeypatch.setenv("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS",
                           "[%s]" % tls_sim.listeners["ca"])
    c = cc.ControlPlaneClient("https://127.0.0.1:%s" % tls_sim.listeners[listener], TOKEN,
                              PROJECT)
    with Log() as log:
        if works:
            c.mark_running(JOB)
            assert tls_sim.events() == [{"markRunning": {"placeholder": None}}]
        else:
            with pytest.raises(cc.CorvaneError) as e:
                c.mark_running(JOB)
            assert e.value.args[0].startswith("Failed to update job progress: ")
            assert "certificate verification failed" in e.value.args[0], e.value.args[0]
            # Trying again cannot change the verdict: the call fails at once.
            assert "retrying" not in log.read()
            assert tls_sim.log()["requests"] == []
    assert tls_sim.log()["violations"] == []


# Each client reads the trust store anew (the system's roots as SSL_CERT_FILE names them): a
# changed file is seen by the next client, and a client keeps what it was made with.
def test_changed_root_file_is_seen_by_the_next_client(tls_sim, monkeypatch, tmp_path):
    roots = tmp_path / "roots.pem"
    monkeypatch.setenv("SSL_CERT_FILE", str(roots))
    monkeypatch.setenv("SSL_CERT_DIR", "")
    with open(tls_sim.listeners["ca"]) as f:
        ca = f.read()
    made = []
    for content, works in [("", False), (ca, True), ("", False), (ca + ca, True)]:
        roots.write_text(content)
        made.append((cc.ControlPlaneClient("https://127.0.0.1:%s" % tls_sim.listeners["tls_good"],
                                           TOKEN, PROJECT), works))
        for client, trusted in made:
            tls_sim.reset()
            if trusted:
                client.mark_running(JOB)
            else:
                with pytest.raises(cc.CorvaneError, match="certificate verification failed"):
                    client.mark_running(JOB)
    assert tls_sim.log()["violations"] == []


# Over HTTP/2 the service may say it did not process a request (its stream refused, or above a
# GOAWAY's last stream id): that request is sent again at once on another connection and the call
# succeeds; when that one refuses it too, the retry policy paces the next send. A connection gone
# without that promise fails the call after the one request.
@pytest.mark.parametrize("behaviour,sent,retries,processed", [
    ({"refuse_stream": True}, 2, 0, True),
    ({"goaway": "below"}, 2, 0, True),
    ({"refuse_stream": True, "repeat": 2}, 3, 1, True),
    ({"goaway": "below", "repeat": 2}, 3, 1, True),
    ({"goaway": "at"}, 1, 0, False),
    ({"cancel_stream": True}, 1, 0, True),  # processed, then the answer withheld
    ({"close": True}, 1, 0, False),
], ids=["refused stream", "goaway below", "refused twice", "goaway below twice", "goaway at",
        "stream cancelled", "closed"])
@pytest.mark.parametrize("route,call,message", [
    ("graphql", lambda cp, path: cp.update_job_progress(JOB, "train", 1, 2),
     "Failed to update job progress: "),
    ("upload_part", lambda cp, path: cp.upload_file(path), "Failed to upload part 1: "),
], ids=["progress", "upload part"])
def test_over_http2_only_an_unprocessed_request_is_sent_again(tls_sim, h2_client, tmp_path,
                                                              behaviour, sent, retries, processed,
                                                              route, call, message):
    cp = h2_client()
    path = tmp_path / "f.bin"
    path.write_bytes(b"p" * 100)
    with Log() as log:
        cp.mark_running(JOB)
        tls_sim.script(route, behaviour)
        started = time.monotonic()
        if sent > 1:
            call(cp, str(path))
            took = time.monotonic() - started
            warnings = log.read().count(
                'Transient HTTP error, retrying error_kind="connection error"')
            assert warnings == retries
            if not retries:
                assert took < 0.8, took  # not after the policy's first back-off (1 s)
        else:
            with pytest.raises(cc.CorvaneError) as e:
                call(cp, str(path))
            text = e.value.args[0]
            del e  # its traceback holds the client
            assert text.startswith(message + "HTTP middleware error: "), text
            assert "Transient HTTP error" not in log.read()
    sent_requests = [r for r in tls_sim.log()["requests"] if r["route"] == route]
    if route == "graphql":
        sent_requests = sent_requests[1:]  # after mark_running
    assert len(sent_requests) == sent
    assert len([r for r in sent_requests if not r.get("unprocessed")]) == 1
    progress = [e for e in tls_sim.events() if "updateProgress" in e]
    if route == "graphql":
        assert len(progress) == (1 if processed else 0)
    elif processed:
        session = tls_sim.log()["sessions"]["session-1"]
        assert session["parts"] == {"1": {"size": 100}}
    # The failed upload's abort may still be on its way: the fixture waits for the client's
    # threads to end.
    del cp


@pytest.fixture
def h2_client(tls_sim, monkeypatch):
    """Makes clients of the simulator's HTTPS listeners (the HTTP/2 one by default); their
    threads have ended when the test ends."""
    tls_sim.reset()
    monkeypatch.setenv("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS",
                       "[%s]" % tls_sim.listeners["ca"])

    def client_threads():
        return sum(n.startswith("controle-plane") for n in thread_names())

    others = client_threads()
    made = []

    def make(listener="h2"):
        made.append(cc.ControlPlaneClient("https://127.0.0.1:%s" % tls_sim.listeners[listener],
                                          TOKEN, PROJECT))
        return made[-1]

    yield make
    made.clear()
    wait_until(lambda: client_threads() <= others, "the client's threads to end")
    assert tls_sim.log()["violations"] == []


# A request refused late in its total time-out goes again with the whole time-out: with only what
# was left, the service processes it after the client gave up, and the policy sends it once more.
def test_a_request_refused_late_goes_again_with_the_whole_time_out(tls_sim, h2_client,
                                                                  monkeypatch):
    monkeypatch.setenv("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "1")
    cp = h2_client()
    cp.mark_running(JOB)
    tls_sim.script("graphql", {"refuse_stream": True, "delay_ms": 800}, {"delay_ms": 500})
    cp.update_job_progress(JOB, "train", 1, 2)
    assert len([e for e in tls_sim.events() if "updateProgress" in e]) == 1
    del cp


def mutations(sim, job):
    """The job-progress mutations for `job` that reached the service after mark_running, in
    arrival order."""
    return [r for r in sim.log()["requests"]
            if r["route"] == "graphql" and json.loads(r["body"])["variables"]["jobId"] == job
            and "markRunning" not in r["body"]]


def events_of(sim, job, member):
    return [e for e in sim.events(job) if member in e]


# Two mutations in flight together on one HTTP/2 connection, which the service ends with both
# streams cancelled, GOAWAY and TLS close_notify at once: a stream at or below the GOAWAY's last
# stream id may have been processed and is not sent again, one above it is sent again and
# succeeds at once, whichever of the two read the GOAWAY (that varies, hence the rounds).
@pytest.mark.parametrize("goaway", ["highest", "lowest"],
                         ids=["both processed", "the lower processed"])
@pytest.mark.parametrize("together", ["two threads", "heartbeat beside a blocking call"])
def test_over_http2_a_goaway_judges_every_stream_of_its_connection(tls_sim, h2_client, together,
                                                                    goaway):
    cp = h2_client()
    for _ in range(3):
        tls_sim.reset()
        failures = {}

        def call(fn, job):
            try:
                fn(job)
            except cc.CorvaneError as e:
                failures[job] = e.args[0]

        with Log() as log:
            cp.mark_running(JOB)
            tls_sim.script("graphql", {"gather": 2, "goaway": goaway, "repeat": 2})
            if together == "two threads":
                jobs, member = {JOB: "complete", JOB2: "complete"}, "complete"
                threads = [threading.Thread(target=call, args=(cp.complete_job, j)) for j in jobs]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            else:
                # The heartbeat is on the connection before the blocking call goes out. Its
                # failure is only logged.
                jobs = {JOB2: "heartbeat", JOB: "updateProgress"}
                cp.job_heartbeat(JOB2, FOREVER)
                wait_until(lambda: mutations(tls_sim, JOB2), "the heartbeat")
                call(lambda j: cp.update_job_progress(j, "train", 1, 2), JOB)
                log.wait_for("unable to send heartbeat")
                cp.stop_heartbeat()
                log.wait_for("heartbeat loop cancelled")
                failures.setdefault(JOB2, "logged")
            retries = log.read().count(
                'Transient HTTP error, retrying error_kind="connection error"')
        sent = {j: mutations(tls_sim, j) for j in jobs}
        lower = min(jobs, key=lambda j: sent[j][0]["stream"])
        for j, member in jobs.items():
            assert len(events_of(tls_sim, j, member)) == 1, tls_sim.events(j)
            if goaway == "highest" or j == lower:
                assert len(sent[j]) == 1, sent[j]
                assert j in failures
            else:
                assert [r.get("unprocessed", False) for r in sent[j]] == [True, False]
                assert j not in failures, failures[j]
        for text in failures.values():
            assert text == "logged" or "error sending request: " in text, text
        assert retries == 0  # the one above the GOAWAY went again at once


# A request that went out on a new connection, was processed and then lost its connection must
# not pass for refused because an earlier request of the same client was refused.
def test_over_http2_a_refusal_is_not_carried_to_a_later_request(tls_sim, h2_client):
    cp = h2_client()
    with Log() as log:
        cp.mark_running(JOB)
        # Refused on the pooled connection, then sent again on a new one, which the service
        # ends after answering; the next request goes out on a third connection, which is reset
        # once the client waits for the answer.
        tls_sim.script("graphql", {"refuse_stream": True}, {"goaway": "after"},
                       {"reset": True, "delay_ms": 100})
        cp.update_job_progress(JOB, "train", 1, 2)
        with pytest.raises(cc.CorvaneError) as e:
            cp.complete_job(JOB)
        text = e.value.args[0]
        del e  # its traceback holds the client
        assert text.startswith("Failed to update job progress: HTTP middleware error: "), text
        assert "Transient HTTP error" not in log.read()  # the refused one went again at once
    assert len(events_of(tls_sim, JOB, "updateProgress")) == 1
    assert len([r for r in mutations(tls_sim, JOB) if '"complete"' in r["body"]]) == 1


def closed_port():
    """A port that refuses connections (bound, never listening), and its socket."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


# Once the service answered a request (with a redirect), the request is not sent again when the
# redirect's target refuses the connection: the policy would send the request that was answered.
def test_a_redirected_request_is_not_sent_again(tls_sim, h2_client):
    cp = h2_client("tls_good")
    nowhere = closed_port()
    with Log() as log:
        cp.mark_running(JOB)
        tls_sim.script("graphql", {"redirect": {
            "status": 303, "to": "absolute",
            "location": "https://127.0.0.1:%d/api/x" % nowhere.getsockname()[1]}})
        with pytest.raises(cc.CorvaneError) as e:
            cp.update_job_progress(JOB, "train", 1, 2)
        text = e.value.args[0]
        del e  # its traceback holds the client
        assert text.startswith("Failed to update job progress: HTTP middleware error: "), text
        assert "Transient HTTP error" not in log.read()
    nowhere.close()
    assert [r["method"] for r in tls_sim.log()["requests"]].count("POST") == 2


# A redirect's follow-up the service turns away unprocessed (its stream refused, or above a
# GOAWAY's last stream id) on the connection the redirect came on: the redirect came from the
# service, but the follow-up itself was never acted on, so it goes out again at once on a new
# connection, as any request turned away unprocessed does, and is processed once.
@pytest.mark.parametrize("turned_away", [{"refuse_stream": True}, {"goaway": "below"}],
                         ids=["refused", "above a GOAWAY's last stream id"])
@pytest.mark.parametrize("status", [307, 303])
def test_over_http2_a_redirects_follow_up_turned_away_unprocessed_goes_out_again(
        tls_sim, h2_client, tmp_path, status, turned_away):
    cp = h2_client()
    with Log() as log:
        cp.mark_running(JOB)
        if status == 307:  # the mutation itself, moved
            tls_sim.script("graphql", {"redirect": {"status": 307, "path": "/api/v2/graphql"}},
                           turned_away)
            cp.update_job_progress(JOB, "train", 1, 2)
            route = "graphql"
        else:  # a download, seen elsewhere
            tls_sim.seed(files={"/api/v1/elsewhere": {"text": "moved here"}})
            tls_sim.script("download", {"redirect": {"status": 303, "path": "/api/v1/elsewhere"}},
                           turned_away)
            cp.download_file("files/f", str(tmp_path / "g"))
            assert (tmp_path / "g").read_text() == "moved here"
            route = "download"
        assert "Transient HTTP error" not in log.read()  # at once, not after a back-off
    sent = [r for r in tls_sim.log()["requests"] if r["route"] == route][-3:]
    assert [(r["path"], r.get("unprocessed", False)) for r in sent] == [
        (sent[0]["path"], False), (sent[1]["path"], True), (sent[1]["path"], False)]
    assert sent[1]["stream"] == sent[0]["stream"] + 2  # on the redirect's connection
    assert sent[2]["stream"] == 1  # a new connection's first stream
    if status == 307:
        assert len(events_of(tls_sim, JOB, "updateProgress")) == 1
    del cp


def service_and_client(request, listener):
    """The simulator and a client of it: plain HTTP/1.1 ("main"), or a TLS listener by name."""
    if listener == "main":
        service = request.getfixturevalue("sim")
        return service, cc.ControlPlaneClient(service.url, TOKEN, PROJECT)
    return request.getfixturevalue("tls_sim"), request.getfixturevalue("h2_client")(listener)


# Services close kept-alive connections once idle, as at a server's idle time-out. A call made
# after that never meets the closed connection: every call succeeds at once, each request reaches
# the service once, none is retried. Over HTTPS/1.1 the close shows as a TLS close_notify, which a
# peek for a byte would take for life.
@pytest.mark.parametrize("listener,how", [
    ("main", "fin"), ("main", "reset"),
    ("tls_good", "notify"), ("tls_good", "fin"), ("tls_good", "reset"),
    ("h2", "notify"),
], ids=["HTTP/1.1 FIN", "HTTP/1.1 reset", "HTTPS/1.1 close_notify and FIN", "HTTPS/1.1 FIN",
        "HTTPS/1.1 reset", "HTTP/2 GOAWAY and close_notify"])
def test_a_connection_the_service_closed_while_idle_is_not_used(request, tmp_path, listener,
                                                                 how):
    service, cp = service_and_client(request, listener)
    for route in ("graphql", "upload_init", "upload_part", "download"):
        service.script(route, {"idle_close": how, "idle_ms": 30, "repeat": 100})
    service.seed(files={"/api/files/f": {"text": "kept"}})
    path = tmp_path / "f.bin"
    path.write_bytes(b"p" * 300000)
    calls = [lambda: cp.mark_running(JOB),
             lambda: cp.update_job_progress(JOB, "train", 1, 2),
             lambda: cp.upload_file(str(path)),
             lambda: cp.complete_job(JOB)]
    calls.append(lambda: cp.download_file("files/f", str(tmp_path / "g")))
    with Log() as log:
        for call in calls:
            time.sleep(0.15)  # the service closes the connection meanwhile
            call()
        assert "Transient HTTP error" not in log.read()
    routes = [r["route"] for r in service.log()["requests"]]
    assert routes.count("graphql") == 3
    assert routes.count("upload_part") == 1
    assert len(service.events()) == 3
    assert routes.count("download") == 1
    assert (tmp_path / "g").read_text() == "kept"
    assert list(service.log()["sessions"].values())[0]["size"] == 300000
    del cp


# Downloads arrive whole over every transport: one larger than the client's HTTP/2 windows (the
# service sends it as the client opens them again), one of unknown length (chunked; over HTTP/2
# its end told by END_STREAM alone) and an empty one. Over HTTP/2 a mutation sent while the large
# one is on its way shares its connection and is processed once.
@pytest.mark.parametrize("listener", ["main", "tls_good", "h2"],
                         ids=["HTTP/1.1", "HTTPS/1.1", "HTTP/2"])
def test_downloads_arrive_whole_over_every_transport(request, tmp_path, listener):
    from control_plane_sim import generated_chunks

    service, cp = service_and_client(request, listener)
    files = {"big": (20 * 1024 * 1024 + 123, False), "chunked": (300001, True), "empty": (0, False)}
    service.seed(files={"/api/files/" + name: {"generate": {"size": size, "seed": k},
                                               "chunked": chunked}
                        for k, (name, (size, chunked)) in enumerate(files.items())})
    cp.mark_running(JOB)
    # The large one waits a moment before its answer, so the mutation goes out meanwhile.
    service.script("download", {"delay_ms": 300})
    big = threading.Thread(target=cp.download_file, args=("files/big", str(tmp_path / "big")))
    big.start()
    wait_until(lambda: [r["route"] for r in service.log()["requests"]].count("download"),
               "the download")
    cp.update_job_progress(JOB, "train", 1, 2)
    big.join(DEADLINE_S)
    for name in files:
        if name != "big":
            cp.download_file("files/" + name, str(tmp_path / name))
    for k, (name, (size, _)) in enumerate(files.items()):
        assert (tmp_path / name).read_bytes() == b"".join(generated_chunks(size, k)), name
    assert len(events_of(service, JOB, "updateProgress")) == 1
    del cp


# A redirect to another host:port answers as soon as its target does, on new connections and on
# kept ones, whatever the time-outs: each call costs about two direct ones, and the target acts
# on each mutation once (a call held until a time-out would be sent again by the retry policy).
@pytest.mark.parametrize("timeouts", [None, ("2", "2"), ("5", "4")],
                         ids=["default time-outs", "connect 2 s total 2 s",
                              "connect 5 s total 4 s"])
@pytest.mark.parametrize("kind", ["mutation", "download"])
@pytest.mark.parametrize("listener", ["main", "tls_good", "h2"],
                         ids=["HTTP/1.1", "HTTPS/1.1", "HTTP/2"])
def test_a_redirect_to_another_host_answers_at_once(request, monkeypatch, tmp_path, listener,
                                                    kind, timeouts):
    if timeouts:
        monkeypatch.setenv("KESTRALI_HTTP_CLIENT__CONNECT_TIMEOUT_SECS", timeouts[0])
        monkeypatch.setenv("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", timeouts[1])
    service, cp = service_and_client(request, listener)
    calls = 4  # the first on new connections, the others on kept ones
    route = "graphql" if kind == "mutation" else "download"
    service.script(listener + ":" + route,
                   {"redirect": {"status": 307, "to": "alt"}, "repeat": calls})
    service.seed(files={"/api/files/f": {"text": "moved"}})
    took = []
    with Log() as log:
        for k in range(calls):
            started = time.monotonic()
            if kind == "mutation":
                cp.update_job_progress(JOB, "s%d" % k, 1, 2)
            else:
                cp.download_file("files/f", str(tmp_path / "g"))
            took.append(time.monotonic() - started)
        assert "Transient HTTP error" not in log.read()
    assert max(took) < 1.5, took  # a stall lasts the connect time-out (2 s or more)
    answered = [(r["listener"], r["route"]) for r in service.log()["requests"]]
    assert answered == [(listener, route), ("alt", route)] * calls
    if kind == "mutation":
        assert len(service.events()) == calls
    else:
        assert (tmp_path / "g").read_text() == "moved"
    del cp


# A service that says how long it keeps an idle connection (Keep-Alive: timeout=N) closes it
# then, and a request sent at that moment meets the close unanswered (the simulator makes that
# moment 100 ms wide). Calls spaced just under the time-out go out on new connections instead.
@pytest.mark.parametrize("listener", ["main", "tls_good"], ids=["HTTP/1.1", "HTTPS/1.1"])
def test_calls_spaced_at_a_keep_alive_hint_go_out_on_a_new_connection(request, listener):
    service, cp = service_and_client(request, listener)
    service.script("graphql", {"keep_alive": 1, "race_ms": 100, "repeat": 100})
    with Log() as log:
        cp.mark_running(JOB)
        for k in range(3):
            time.sleep(0.95)
            cp.update_job_progress(JOB, "s%d" % k, 1, 2)
        assert "Transient HTTP error" not in log.read()
    assert service.log()["crossed"] == []
    assert len(service.events()) == 4
    del cp


# A burst of concurrent calls leaves many kept-alive connections in the pool (more while another
# call is in flight), and the service closes them all once idle: the next call still succeeds at
# once and reaches the service once.
@pytest.mark.parametrize("listener,how", [("tls_good", "notify"), ("main", "fin")],
                         ids=["HTTPS/1.1 close_notify and FIN", "HTTP/1.1 FIN"])
def test_many_connections_the_service_closed_at_once_are_not_used(request, tmp_path, listener,
                                                                  how):
    service, cp = service_and_client(request, listener)
    burst = 10
    service.seed(files={"/api/files/f": {"text": "kept"}})
    service.script("download", {"delay_ms": 3000})
    service.script("graphql", {"idle_close": how, "idle_ms": 30, "delay_ms": 400, "repeat": 100})
    slow = threading.Thread(target=cp.download_file, args=("files/f", str(tmp_path / "g")))
    slow.start()
    errors = []

    def report(k):
        try:
            cp.update_job_progress(JOB, "s%d" % k, 1, 2)
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=report, args=(k,)) for k in range(burst)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE_S)
    assert not errors
    time.sleep(0.15)  # the service closes every idle connection meanwhile
    with Log() as log:
        cp.complete_job(JOB)
        assert "Transient HTTP error" not in log.read()
    slow.join(DEADLINE_S)
    routes = [r["route"] for r in service.log()["requests"]]
    assert routes.count("graphql") == burst + 1
    assert len(service.events()) == burst + 1
    del cp


# A token, a download's path or a redirect's Location holding a GOAWAY's words is no GOAWAY: a mutation that shares the connection
# with such a request, is processed and then loses its connection (its stream cancelled, a GOAWAY
# naming it, close_notify) is not sent again.
FORGED = "recveived GOAWAY, error=0, last_stream=0"
FORGED_IN_PATH = FORGED.replace(" ", "%20")


@pytest.mark.parametrize("form", ["token", "path", "location"])
def test_over_http2_request_data_is_never_read_as_a_goaway(tls_sim, h2_client, monkeypatch,
                                                           tmp_path, form):
    monkeypatch.setenv("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "2")
    h2_client()  # the CA trusted; the client's threads awaited at the end
    token = TOKEN + " " + FORGED if form == "token" else TOKEN
    path = "files/" + FORGED_IN_PATH if form == "path" else "files/f"
    for _ in range(3):
        tls_sim.reset()
        tls_sim.call("seed", {"api_key": token})
        cp = cc.ControlPlaneClient("https://127.0.0.1:%s" % tls_sim.listeners["h2"], token,
                                   PROJECT)
        # The carrier: a download whose answer never ends, so it stays on the connection.
        carrier = [{"status": 200, "body": "x", "open": True}]
        if form == "location":
            carrier.insert(0, {"redirect": {"status": 302,
                                            "path": "/api/files/" + FORGED_IN_PATH}})
        tls_sim.script("download", *carrier)
        tls_sim.script("graphql", {"gather": 1})

        def carry():
            try:
                cp.download_file(path, str(tmp_path / "carried"))
            except cc.CorvaneError:
                pass

        thread = threading.Thread(target=carry)
        with Log() as log:
            thread.start()
            wait_until(lambda: [r["route"] for r in tls_sim.log()["requests"]].count("download")
                       == len(carrier), "the carrier")
            time.sleep(0.05)
            with pytest.raises(cc.CorvaneError) as e:
                cp.complete_job(JOB)
            text = e.value.args[0]
            del e  # its traceback holds the client
            thread.join()
            assert "Transient HTTP error" not in log.read()
        assert "refused" not in text, text
        assert len(mutations(tls_sim, JOB)) == 1
        assert len(events_of(tls_sim, JOB, "complete")) == 1
        assert tls_sim.log()["violations"] == []
        del cp


# The Python object let go while a blocking call on another thread, an awaitable query on a loop
# of another thread and the heartbeat still use the client; whichever of them ends last lets the
# client go (the heartbeat on a thread of the client's own runtime, once it gives up). Each call
# ends with its failure, and the client's threads end.
@pytest.mark.parametrize("delay_ms", [0, 30, 150])
def test_a_client_let_go_while_calls_are_in_flight(sim, delay_ms):
    sim.script("graphql", {"status": 500, "delay_ms": delay_ms, "repeat": 100})
    loop = asyncio.new_event_loop()
    loop_thread = threading.Thread(target=loop.run_forever)
    loop_thread.start()
    before = sorted(thread_names())
    failures = []

    def blocking(call, *args):
        try:
            call(*args)
        except cc.CorvaneError as e:
            failures.append(str(e))  # not the error: its traceback would keep the client

    try:
        with Log() as log:
            c = cc.ControlPlaneClient(sim.url, TOKEN, PROJECT)
            c.job_heartbeat(JOB, 0)
            query = asyncio.run_coroutine_threadsafe(c.get_model_config("m"), loop)
            callers = [threading.Thread(target=blocking, args=(c.mark_running, JOB))
                       for _ in range(4)]
            for t in callers:
                t.start()
            del c
            with pytest.raises(cc.CorvaneError):
                query.result(DEADLINE_S)
            for t in callers:
                t.join(DEADLINE_S)
            assert len(failures) == 4
            log.wait_for("heartbeat loop exiting after 10 consecutive failures")
        wait_until(lambda: sorted(thread_names()) == before, "the client's threads to end")
    finally:
        loop.call_soon_threadsafe(loop.stop)
        loop_thread.join()
        loop.close()


def test_a_client_has_exactly_its_threads(sim, tmp_path):
    def threads():
        return sorted(thread_names())

    before = threads()
    c = cc.ControlPlaneClient(sim.url, TOKEN, PROJECT)
    c.mark_running(JOB)
    (tmp_path / "f").write_bytes(b"abc")
    c.upload_file(str(tmp_path / "f"))
    sim.seed(files={"/api/x": {"text": "x"}})
    c.download_file("x", str(tmp_path / "g"))
    c.job_heartbeat(JOB, FOREVER)
    wait_until(lambda: len(sim.events()) == 2, "a heartbeat")
    added = list(threads())
    for name in before:
        added.remove(name)
    assert added == ["controle-plane-"] * 4
    c.stop_heartbeat()
    del c
    wait_until(lambda: threads() == before, "the client's threads to end")
