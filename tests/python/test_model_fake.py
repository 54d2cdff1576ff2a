"""Model builders, spawning, model handles and generation, driven against an in-process fake
session whose worker (worker_sim's FakeModel) answers from runtime threads."""
import asyncio
import json
import time
import uuid as uuid_module

import pytest

import corvane_client as cc
import _corvane_models_testing as fake
from conftest import recorded_requests


@pytest.fixture
def session():
    created = []

    def make(**knobs):
        client, sess = fake.fake_client(**knobs)
        created.append(client)
        return client, sess

    yield make
    for c in created:
        c.close()


def sent(sess, kind):
    """The payloads of the recorded requests of `kind`."""
    return [p for k, p in recorded_requests(sess) if k == kind]


def turns(thread):
    """(role, content fragments, weight flavour, weight) per turn, and the thread's uuid."""
    doc = json.loads(thread.to_json())
    return [(t["role"], t["content"], w["flavor"], w["mult"]) for t, w in doc["turns"]], doc["uuid"]


def ids_of(text):
    """The fake worker's tokens: one per code point, code point + 10."""
    return [ord(c) + 10 for c in text]


def roles_and_text(thread):
    return [(t.role, t.content) for t in thread.get_turns()]


async def spawn(client, name="m", training=False, builder=None):
    b = builder or client.model("llama")
    if training:
        fut = await b.spawn_train_with_progress(name, 512)
    else:
        fut = await b.spawn_inference_with_progress(name)
    return fut, await fut.get()


# ----- builder ------------------------------------------------------------------------------

def test_setters_return_new_builders(session):
    client, _ = session()
    b = client.model("llama")
    b2 = b.tp(2)
    assert b.to_python_dict()["tp"] is None and b2.to_python_dict()["tp"] == 2
    assert b.with_adapter().to_python_dict()["adapter_mode"] is True
    assert b.into_scoring_model().to_python_dict()["override_with_scalar_head"] is True
    d = client.model("llama").to_python_dict()
    assert d == {
        "tp": None, "path": "model_registry://llama", "adapter_mode": None,
        "inf_info": {"kv_cache_len": 131072, "create_params": {
            "stop_sequences": [], "max_num_tokens": 2048, "min_num_tokens": 0,
            "temperature": 1.0, "top_p": 1.0, "serialized_python": "", "max_ttft_ms": 36000000}},
        "override_with_scalar_head": False, "api_key": None,
    }


@pytest.mark.parametrize("call, exc", [
    (lambda b: b.tp(-1), OverflowError),
    (lambda b: b.tp(2 ** 32), OverflowError),
    (lambda b: b.tp("2"), TypeError),
    (lambda b: b.with_adapter(1), TypeError),
    (lambda b: b.tools("abc"), TypeError),
    (lambda b: b.with_draft("d", -1), OverflowError),
    (lambda b: b.api_key(None), TypeError),
])
def test_builder_argument_errors(session, call, exc):
    client, _ = session()
    with pytest.raises(exc):
        call(client.model("m"))


def test_with_draft_limits(session):
    client, _ = session()
    b = client.model("m")
    b.with_draft("d", 1)
    b.with_draft("d", 127)
    with pytest.raises(cc.CorvaneError, match=r"^num_draft_steps must be at least 1 \(got 0\)$"):
        b.with_draft("d", 0)
    with pytest.raises(cc.CorvaneError) as e:
        b.with_draft("d", 128)
    assert str(e.value).startswith(
        "num_draft_steps (128) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS (128).")
    assert "would require 129 sequences, exceeding the limit of 128." in str(e.value)


@pytest.mark.parametrize("hook", ["__str__", "__index__", "__float__"])
@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(7)])
def test_extra_params_value_stopping_the_recipe_reaches_the_caller_unchanged(session, raised, hook):
    client, _ = session()

    def stop(self):
        raise raised

    with pytest.raises(BaseException) as e:
        client.model("m").extra_params(x=type("Value", (), {hook: stop})())
    assert e.value is raised


def test_extra_params_errors_and_spawn_fields(session):
    client, sess = session()
    with pytest.raises(cc.CorvaneError, match="^Python error: "):
        client.model("m").extra_params(x=float("nan"))
    b = (client.model("m", kv_cache_len=4096, tokens_to_generate=16)
         .extra_params(a=1, external_model_endpoint="http://e", b=2, c=3)
         .with_adapter(True).max_seqlen(1000))

    async def run():
        fut = await b.spawn_inference_with_progress("x")
        await fut.get()
    asyncio.run(run())
    (spawn_cmd,) = sent(sess, "Spawn")
    assert spawn_cmd["extra_params"] == '{"a":1,"c":3,"b":2}'
    assert spawn_cmd["endpoint"] == "http://e"
    assert (spawn_cmd["num_adapters"], spawn_cmd["spawn_lora"]) == (4, True)
    assert spawn_cmd["kv_cache_len"] == 4096 and spawn_cmd["is_trainable"] is False
    assert spawn_cmd["tp"] is None


def test_model_paths(session):
    client, _ = session()
    b = client.model("openai://gpt/x?api_key=a&api_key=b&endpoint=http%3A%2F%2Fh")
    d = b.to_python_dict()
    assert (d["path"], d["api_key"]) == ("openai://gpt", "b")
    assert client.model("").to_python_dict()["path"] == "model_registry://"


# ----- spawning -----------------------------------------------------------------------------

def test_progress_then_model(session):
    client, sess = session()

    async def run():
        fut = await client.model("m").spawn_train_with_progress("t", 64)
        seen = [await fut._await_progress(), await fut._await_progress()]
        model = await fut.get()
        again = await fut.get()  # a second model object for the same worker model
        return seen, [await fut._await_progress() for _ in range(2)], model, again
    seen, after, model, again = asyncio.run(run())
    assert seen == pytest.approx([1 / 3, 2 / 3])
    assert after == [1.0, 1.0]
    assert isinstance(model, cc.TrainingModel) and model.get_optim_step() == 1
    model.set_optim_step(7)
    assert again.get_optim_step() == 1  # separate counters per get()
    (cmd,) = sent(sess, "Spawn")
    assert cmd["max_tokens_in_train_batch"] == 64 and cmd["is_trainable"] is True
    assert len(sent(sess, "GetModelInfoRequest")) == 2


@pytest.mark.parametrize("knobs, message", [
    ({"spawn_errors": ["a", "b"]}, 'ClientError: "a; b"'),
    ({"stream_without_result": True}, 'ClientError: "No response"'),
])
def test_spawn_failures(session, knobs, message):
    client, _ = session(**knobs)

    async def run():
        fut = await client.model("m").spawn_inference_with_progress("t")
        with pytest.raises(cc.CorvaneError) as e:
            await fut.get()
        return str(e.value)
    assert asyncio.run(run()) == message


def test_future_is_borrowed_by_one_call(session):
    client, _ = session(stream_without_result=True, hold_streams=True)

    async def run():
        fut = await client.model("m").spawn_inference_with_progress("t")
        first = fut.get()
        with pytest.raises(RuntimeError, match="Already borrowed"):
            fut._await_progress()
        task = asyncio.ensure_future(first)
        await asyncio.sleep(0)  # the task runs up to its wait for the stream
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        fut._await_progress().close()  # the cancelled wait gave the future back
    asyncio.run(run())


def test_spawn_after_close_fails(session):
    client, _ = session()
    b = client.model("m")
    client.close()

    async def run():
        await b.spawn_inference_with_progress("t")
    with pytest.raises(cc.CorvaneError, match="^WebSocketDisconnectionError: channel closed$"):
        asyncio.run(run())


# ----- model handles ------------------------------------------------------------------------

def test_setters_share_the_worker_model(session):
    client, sess = session()

    async def run():
        fut, model = await spawn(client, training=True)
        hot = model.temperature(0.7)
        assert isinstance(hot, cc.TrainingModel)
        hot.set_optim_step(5)
        assert model.get_optim_step() == 5
        assert not hasattr(model.inf(), "get_optim_step")
        assert type(model.constrained_decoding("{}", "json")) is cc.InferenceModel
        assert hot.get_builder_args()["path"] == "model_registry://llama"
        await hot.dealloc()
        await model.dealloc()  # already claimed: nothing sent
        del fut, model, hot
    asyncio.run(run())
    assert sent(sess, "DeallocModel") == [{"model_tag": "m"}]


def test_last_holder_frees_once(session):
    client, sess = session()

    async def run():
        fut, model = await spawn(client, "drop")
        copy = model.top_p(0.5)
        del model, copy
        assert sent(sess, "DeallocModel") == []  # the spawn future still holds it
        del fut
    asyncio.run(run())
    # The spawn's reply may still hold the model on a runtime thread for a moment.
    deadline = time.monotonic() + 10
    while not sent(sess, "DeallocModel") and time.monotonic() < deadline:
        time.sleep(0.001)
    assert sent(sess, "DeallocModel") == [{"model_tag": "drop"}]


def test_tools_conversion(session):
    client, _ = session()

    async def run():
        return (await spawn(client))[1]
    model = asyncio.run(run())
    model.tools([])
    model.tools([cc.Tool("t", "d", {"type": "object", "additionalProperties": False})])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        model.tools("abc")
    with pytest.raises(TypeError):
        model.tools([1])
    with pytest.raises(ValueError, match="^Tool 'bad': parameters schema is not a valid Schema"):
        model.tools([cc.Tool("bad", "d", {"properties": {}})])
    with pytest.raises(OverflowError):
        model.max_gen_len(2 ** 32)
    model.top_p(float("nan"))


def test_load_skips_progress(session):
    client, sess = session()

    async def run():
        _, model = await spawn(client)
        assert await model.load("/weights") is None
    asyncio.run(run())
    assert sent(sess, "Load") == [{"load_path": "/weights", "model_tag": "m"}]


# ----- thread operations and generation ------------------------------------------------------

def test_tokens_and_threads(session):
    client, _ = session()

    async def run():
        _, m = await spawn(client)
        th = cc.StringThread().system("s").user("hi")
        tok = await m.tokenize_thread(th)
        back = await m.detokenize_thread(tok)
        tuple_ = await m.serialize_thread(th)
        tok_tuple = await m.serialize_tokenized_thread(tok)
        tools = await m.thread_with_tools(th, [])
        return (await m.tokenize("hé"), await m.detokenize([114, 115]), tok, back, tuple_,
                tok_tuple, tools)
    ids, text, tok, back, tuple_, tok_tuple, tools = asyncio.run(run())
    assert ids == ids_of("hé")
    assert text == "hi"
    assert roles_and_text(back) == [("system", "s"), ("user", "hi")]
    # Each turn opens with its role's id (system 1, user 2) and carries its turn's weight.
    assert tuple_ == ([1, ord("s") + 10, 2, ord("h") + 10, ord("i") + 10], [],
                      [1.0, 1.0, 0.0, 0.0, 0.0])
    assert tok_tuple[0] == tuple_[0]
    assert roles_and_text(tools) == [("system", "tools: "), ("system", "s"), ("user", "hi")]
    assert {w for _, _, _, w in turns(tools)[0]} == {1.0} and turns(tools)[1] is None


# The str is made from code points decoded ahead; whatever their widths it is the same str as
# Python's own (a str of a wider kind than its text needs would compare unequal).
@pytest.mark.parametrize("text", ["", "plain ascii", "caf\u00e9 \u00ff", "\u0100\u20ac\ufffd",
                                  "a\u00e9\u20ac\U0001f600\U0010ffff"])
def test_detokenize_builds_the_str_of_every_width(session, text):
    client, _ = session()

    async def run():
        _, m = await spawn(client)
        return await m.detokenize(ids_of(text))
    out = asyncio.run(run())
    assert type(out) is str and out == text and hash(out) == hash(text)


def test_generate(session):
    client, sess = session()

    async def run():
        _, m = await spawn(client)
        th = cc.StringThread(metadata={"k": 1}).system("s").user("hi")
        out = await m.generate(th)
        with_t, timings = await m.generate(th, return_timings=True)
        return th, out, with_t, timings
    th, out, with_t, timings = asyncio.run(run())
    got, uuid = turns(out)
    assert [(r, f, w) for r, _, f, w in got] == [
        ("system", "PerToken", 0.0), ("user", "PerToken", 0.0), ("assistant", "PerToken", 1.0)]
    assert got[-1][1] == [{"Text": "echo:hi"}]
    assert uuid_module.UUID(uuid).version == 4  # the worker's reply uuid
    assert out.metadata is th.metadata
    assert roles_and_text(th) == [("system", "s"), ("user", "hi")]  # input untouched
    assert timings is not None and roles_and_text(with_t) == roles_and_text(out)
    (chat, _) = sent(sess, "ChatRequest")
    assert chat["stream"] is False and chat["create_params"]["max_ttft_ms"] == 36000000


def test_generate_without_timings_and_uuid(session):
    client, _ = session(chat_without_timings=True, chat_without_uuid=True)

    async def run():
        _, m = await spawn(client)
        return await m.generate(cc.StringThread().user("x"), return_timings=True)
    thread, timings = asyncio.run(run())
    assert timings is None
    assert turns(thread)[1] is None


def test_generate_errors_pass_through(session):
    client, _ = session(chat_error="overloaded")

    async def run():
        _, m = await spawn(client)
        await m.generate(cc.StringThread().user("x"))
    with pytest.raises(cc.CorvaneError, match="^OstrelinError: overloaded$"):
        asyncio.run(run())


def test_raw_calls(session):
    client, _ = session()

    async def run():
        _, m = await spawn(client)
        with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
            m.raw_token_create("abc")
        return (await m.raw_string_create("p"), await m.raw_token_create(ids_of("ab")),
                await m.raw_token_create([]), await m.generate_tokens(cc.StringThread().user("q")))
    text, ids, empty, tokens = asyncio.run(run())
    assert (text, ids, empty) == ("echo:p", ids_of("echo:ab"), ids_of("echo:"))
    assert isinstance(tokens, cc.TokenizedThread)


def test_coroutine_names(session):
    client, _ = session()
    b = client.model("m")
    c = b.spawn_inference_with_progress("t")
    assert (c.__name__, c.__qualname__) == (
        "spawn_inference_with_progress", "ModelBuilder.spawn_inference_with_progress")
    c.close()


# ----- client -------------------------------------------------------------------------------

def test_with_block_closes_even_when_raising(session):
    client, _ = session()
    b = client.model("m")
    with pytest.raises(KeyError):
        with client as entered:
            assert entered is client
            raise KeyError("boom")

    async def run():
        await b.spawn_inference_with_progress("t")
    with pytest.raises(cc.CorvaneError, match="^WebSocketDisconnectionError: "):
        asyncio.run(run())
    # Closed clients still answer and still make builders.
    assert client.model("m").to_python_dict()["path"] == "model_registry://m"
    assert repr(client) == ("CorvaneClient(uri=ws://fake/api/v1/recipe, "
                            "session_id=00000000-0000-0000-0000-000000000000)")
    assert client.close() is None


def test_client_text_signatures():
    assert cc.CorvaneClient.model.__text_signature__ == (
        "($self, path, kv_cache_len=..., tokens_to_generate=...)")
    assert cc.CorvaneClient.__exit__.__text_signature__ == (
        "($self, _exc_type, _exc_value, _traceback)")
