"""The main road end to end: get_client against tools/worker_sim over a real WebSocket on
127.0.0.1, a spawn with progress, generation and tokens, the automatic release and close."""
import asyncio
import os
import select
import subprocess
import time

import pytest

import corvane_client as cc

BUILD = os.environ.get("CORVANE_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release")
SIM = os.path.abspath(os.path.join(BUILD, "tools", "worker_sim", "worker_sim"))


@pytest.fixture
def worker():
    proc = subprocess.Popen([SIM, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        port = None
        while port is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                break
            line = proc.stdout.readline()
            if not line:  # the sim exited
                break
            if line.startswith("LISTENING "):
                port = int(line.split()[1])
        assert port is not None, "worker_sim did not start"
        yield f"ws://127.0.0.1:{port}"
    finally:
        proc.terminate()
        proc.wait(timeout=30)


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
