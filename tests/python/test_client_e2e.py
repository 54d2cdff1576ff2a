"""The main road end to end: get_client against tools/worker_sim over a real WebSocket on
127.0.0.1, a spawn with progress, generation and tokens, the automatic release and close."""
import asyncio

import pytest

import corvane_client as cc


@pytest.fixture
def worker(worker_sim):
    return worker_sim.url


def test_main_road(worker):
    async def run():
        with await cc.get_client(worker, num_gpus=1, project="e2e") as client:
            assert len(client.session_id()) == 36
            assert repr(client).startswith(f"CorvaneClient(uri={worker}/api/v1/recipe?project=e2e")
            fut = await client.model("demo").spawn_inference_with_progress("m")
            seen = []
            while not seen or seen[-1] < 1.0:
                seen.append(await fut._await_progress())
            model = await fut.get()
            reply = await model.generate(cc.StringThread().user("hello"))
            tokens = await model.tokenize("héllo")
            text = await model.detokenize(tokens)
            del model, fut  # the last holder frees the model on the worker
            return seen, reply, tokens, text
    seen, reply, tokens, text = asyncio.run(run())
    assert seen[-1] == 1.0 and seen == sorted(seen)
    assert reply.completion() == "echo:hello"
    assert tokens == [ord(c) + 10 for c in "héllo"]
    assert text == "héllo"


def test_calls_after_close_fail_at_once(worker):
    async def run():
        client = await cc.get_client(worker, 1)
        builder = client.model("demo")
        client.close()
        with pytest.raises(cc.CorvaneError, match="^WebSocketDisconnectionError: channel closed$"):
            await builder.spawn_inference_with_progress("m")
    asyncio.run(run())


def test_get_client_argument_errors():
    with pytest.raises(TypeError):
        cc.get_client(1, 1)
    with pytest.raises(OverflowError):
        cc.get_client("ws://x", -1)
    with pytest.raises(TypeError):
        cc.get_client("ws://x", 1, default_headers={"a": 1})
    coro = cc.get_client("ws://x", 1)
    assert (coro.__name__, coro.__qualname__) == ("get_client", "get_client")
    coro.close()  # never run: nothing was started


@pytest.mark.parametrize("env, kwargs, query", [
    ({}, {}, "project=default&compute_pool=default&ttl_after_disconnect_s=30&num_gpus=2"),
    ({"KESTRALI_PROJECT": "p-env", "KESTRALI_COMPUTE_POOL": "pool"}, {"project": "p-arg"},
     "project=p-arg&compute_pool=pool&ttl_after_disconnect_s=30&num_gpus=2"),
    ({"KESTRALI_PROJECT": ""}, {"ttl_after_disconnect_s": None},
     "project=&compute_pool=default&num_gpus=2"),
])
def test_session_settings_from_arguments_and_environment(worker, monkeypatch, env, kwargs, query):
    for name in ("KESTRALI_PROJECT", "KESTRALI_COMPUTE_POOL", "KESTRALI_JOB_ID",
                 "KESTRALI_API_KEY", "CF_ACCESS_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)

    async def run():
        with await cc.get_client(worker, 2, **kwargs) as client:
            return repr(client)
    shown = asyncio.run(run())
    assert shown.startswith(f"CorvaneClient(uri={worker}/api/v1/recipe?{query}, session_id=")


# The opening's error names the last failed connection attempt; the address's userinfo shows
# in no log line and no error text.
@pytest.mark.parametrize("refusal, scheme, cause", [
    ({"status": 401, "error_message": "no", "body": "no"}, "ws",
     "connection failed with HTTP 401 Unauthorized: no"),
    (None, "http",
     "error while trying to connect: WebSocketError: URL error: unsupported URL scheme `http`"),
])
def test_a_failed_opening_names_its_cause(worker_sims, capfd, refusal, scheme, cause):
    sim = worker_sims({"handshake": {"refuse": refusal}} if refusal else None)
    shown = sim.url.replace("ws://", f"{scheme}://")
    url = shown.replace("://", "://alice:s3cret@")

    async def run():
        await cc.get_client(url, 1)
    with pytest.raises(cc.CorvaneError) as e:
        asyncio.run(run())
    assert str(e.value) == "Connection closed while waiting for resources: " + cause
    out, err = capfd.readouterr()
    assert f"Client trying to connect to {shown}/api/v1/recipe?" in out + err
    assert "s3cret" not in out + err and "alice" not in out + err


def test_last_holder_frees_the_model_once_and_headers_carry_the_token(worker_sims, monkeypatch):
    sim = worker_sims()
    monkeypatch.setenv("CF_ACCESS_TOKEN", "tok")

    async def run():
        with await cc.get_client(sim.url, 1, default_headers={"cf-access-token": "x"}) as c:
            fut = await c.model("m").spawn_inference_with_progress("freed")
            model = await fut.get()
            other = model.temperature(0.5)
            del model, other, fut  # the last one sends the free request and waits for it
    asyncio.run(run())
    record = sim.stop()
    deallocs = [r["request"] for r in record["requests"] if "DeallocModel" in r["request"]]
    assert deallocs == [{"DeallocModel": {"model_tag": "freed"}}]
    headers = record["handshakes"][0]["headers"]
    assert [v for k, v in headers if k == "cf-access-token"] == ["tok"]


def test_detokenized_text_is_utf8_whatever_the_ids(worker):
    # Ids of surrogates (and past U+10FFFF) stand for no character: the worker answers U+FFFD
    # for each, in a frame the client takes (one it refused would be sent again forever).
    ids = list(range(50000, 62000)) + [0x10FFFF + 11]

    async def run():
        with await cc.get_client(worker, 1) as client:
            model = await (await client.model("demo").spawn_inference_with_progress("m")).get()
            try:
                return await asyncio.wait_for(model.detokenize(ids), 20)
            finally:
                del model
    text = asyncio.run(run())
    cps = [i - 10 for i in ids]
    assert text == "".join("\ufffd" if 0xD800 <= c <= 0xDFFF or c > 0x10FFFF else chr(c)
                           for c in cps)
    assert text.count("\ufffd") == 0xE000 - 0xD800 + 1
