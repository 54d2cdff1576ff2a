"""Call lifetimes against tools/worker_sim over a real session: a cancelled call stops (no later
request, nothing taken from a spawn stream), a finished call lets go of its model, and the
automatic release of a model is bounded when the worker is frozen or gone."""
import asyncio
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import corvane_client as cc
from conftest import read_progress, threads, worker_requests


def kinds(record):
    """The request kinds in the order the worker saw them (front requests by their inner kind)."""
    return [kind for kind, _ in worker_requests(record)]


async def cancel_once_started(awaitable, sim):
    """Runs the awaitable's first step (its first request is queued there) while the worker is
    frozen, cancels it, and lets the worker go on."""
    task = asyncio.ensure_future(awaitable)
    for _ in range(10):
        await asyncio.sleep(0)
        if task.done():
            break
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    sim.thaw()


def positive(weights):
    return sum(1 for w in weights if w > 0)


async def ppo(model, t):
    tok = await model.tokenize_thread(t)
    n = positive((await model.serialize_tokenized_thread(tok))[2])
    return lambda: model.train_ppo(tok, [-0.5] * n, [1.0] * n, 0.2)


async def language_modelling(model, t):
    return lambda: model.train_language_modelling(t)


async def ranking(model, t):
    return lambda: model.train_ranking(t, t)


async def dpo(model, t):
    return lambda: model.train_dpo(t, t, -1.0, -2.0, 0.1)


async def generate_tokens(model, t):
    return lambda: model.generate_tokens(cc.StringThread().user("hi"))


async def logprobs(model, t):
    return lambda: model.logprobs(t)


@pytest.mark.parametrize("prepare, first, later", [
    (ppo, "SerializeTokenizedThread", {"TrainRequest"}),
    (language_modelling, "SerializeStringThread", {"TrainRequest"}),
    (ranking, "SerializeStringThread", {"SerializeStringThread", "TrainRequest"}),
    (dpo, "SerializeStringThread", {"SerializeStringThread", "TrainRequest"}),
    (generate_tokens, "TokenizeThread", {"TokenizedChatRequest", "Detokenize"}),
    (logprobs, "SerializeStringThread", {"Forward"}),
], ids=lambda p: getattr(p, "__name__", None))
def test_a_cancelled_multi_step_call_sends_no_later_request(worker_sims, prepare, first, later):
    start = worker_sims
    sim = start()

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            fut = await client.model("m").spawn_train_with_progress("m", 64)
            model = await fut.get()
            call = await prepare(model, cc.StringThread().user("hi").assistant("yo"))
            sim.freeze()
            await cancel_once_started(call(), sim)
            # Answered after the cancelled call's first reply: that reply has come and gone.
            await model.tokenize("after")
            await model.dealloc()
    asyncio.run(run())
    seen = kinds(sim.stop())
    start_at = len(seen) - 1 - seen[::-1].index("Tokenize")
    step = seen[:start_at]
    cut = len(step) - 1 - step[::-1].index(first)
    assert not later & set(step[cut + 1:]), seen


def test_a_cancelled_await_progress_takes_no_item(worker_sims):
    start = worker_sims
    sim = start()

    async def progress_of(client, name, cancel_first):
        fut = await client.model("m").spawn_inference_with_progress(name)
        if cancel_first:
            await cancel_once_started(fut._await_progress(), sim)
        seen = await read_progress(fut)
        model = await fut.get()
        await model.dealloc()
        return seen

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            plain = await progress_of(client, "plain", False)
            sim.freeze()
            return plain, await progress_of(client, "cancelled", True)
    plain, after_cancel = asyncio.run(run())
    assert after_cancel == plain
    assert "GetModelInfoRequest" in kinds(sim.stop())


def test_a_cancelled_get_sends_no_model_info_request(worker_sims):
    start = worker_sims
    sim = start()

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            sim.freeze()
            fut = await client.model("m").spawn_inference_with_progress("g")
            await cancel_once_started(fut.get(), sim)
            seen = await read_progress(fut)
            # A later call on the same session: the spawn's items have all been read by now.
            other = await client.model("m").spawn_inference_with_progress("h")
            while await other._await_progress() < 1.0:
                pass
            del other, fut
            return seen
    seen = asyncio.run(run())
    assert seen[-1] == 1.0
    assert "GetModelInfoRequest" not in kinds(sim.stop())


@pytest.mark.parametrize("keep", ["gather", "finished tasks"])
def test_the_last_handle_frees_the_model_once_after_its_calls_finished(worker_sims, keep):
    start = worker_sims
    sim = start()

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            fut = await client.model("m").spawn_inference_with_progress("freed")
            model = await fut.get()
            calls = [model.generate(cc.StringThread().user(str(i))) for i in range(3)]
            if keep == "gather":
                await asyncio.gather(*calls)
                tasks = None
            else:
                tasks = [asyncio.ensure_future(c) for c in calls]
                await asyncio.wait(tasks)
            del calls, model, fut
            return tasks  # finished tasks outlive the session's close
    asyncio.run(run())
    record = sim.stop()
    assert [r for r in kinds(record) if r == "DeallocModel"] == ["DeallocModel"]


RECIPE = textwrap.dedent("""
    import asyncio, sys
    import corvane_client as cc

    async def main():
        client = await cc.get_client(sys.argv[1], 1)
        models = []
        for name in ("first", "second"):
            fut = await client.model("m").spawn_inference_with_progress(name)
            models.append(await fut.get())
            del fut
        print("READY", file=sys.stderr, flush=True)
        sys.stdin.readline()
        if sys.argv[2] == "del":
            while models:
                print("DELETING", file=sys.stderr, flush=True)
                del models[0]
                print("DELETED", file=sys.stderr, flush=True)
            return None
        return client, models  # alive until the interpreter exits

    KEPT = asyncio.run(main())
    """)

# The longest a release may wait for the worker's answer.
RELEASE_LIMIT = 32


class Recipe:
    """The recipe above in its own process; its log lines go to a file, its marks (with the time
    they came) to stderr."""

    def __init__(self, url, ending, log):
        self.log = log
        with open(log, "w") as out:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", RECIPE, url, ending], stdin=subprocess.PIPE, stdout=out,
                stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))
        self.lines = queue.Queue()
        self.went = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put((time.monotonic(), line))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, mark):
        """Waits (bounded) for a line of the recipe's stderr: the time it came, or None when it
        never came."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                at, line = self.lines.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if line is None:
                return None
            if line.strip() == mark:
                return at
        return None

    def go(self):
        self.went = time.monotonic()
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def finish(self):
        """Waits (bounded) for the end; the exit code, the time it came and the log."""
        try:
            code = self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return code, time.monotonic(), self.log.read_text()


# A release returns at once without a connection (a killed worker), waits out the limit once
# for a frozen one, and after that limit the client's later releases do not wait.
@pytest.mark.parametrize("worker", ["live", "frozen", "killed"])
def test_release_at_del_and_at_exit_is_bounded(worker_sims, tmp_path, worker):
    start = worker_sims
    runs = {}
    for ending in ("del", "exit"):
        sim = start()
        runs[ending] = (sim, Recipe(sim.url, ending, tmp_path / f"{ending}.log"))
    for sim, recipe in runs.values():
        assert recipe.wait_for("READY")
        if worker == "frozen":
            sim.freeze()
        elif worker == "killed":
            sim.proc.kill()
            sim.proc.wait()
        recipe.go()
    for ending, (sim, recipe) in runs.items():
        if ending == "del":
            deleted = [recipe.wait_for("DELETED"), recipe.wait_for("DELETED")]
            assert None not in deleted
            first = deleted[0] - recipe.went
            second = deleted[1] - deleted[0]
            assert second < RELEASE_LIMIT / 2
            if worker == "killed":
                assert first < RELEASE_LIMIT / 2
        code, ended, log = recipe.finish()
        assert code == 0
        if worker == "killed":
            assert ended - recipe.went < RELEASE_LIMIT / 2
        if worker == "live":
            assert "Error when deallocating" not in log
            assert kinds(sim.stop()).count("DeallocModel") == 2
        else:
            assert log.count("Error when deallocating model in drop: WebSocketReceiveError") == 2


def test_ctrl_c_ends_a_release_waiting_for_a_frozen_worker(worker_sims, tmp_path):
    start = worker_sims
    sim = start()
    recipe = Recipe(sim.url, "del", tmp_path / "log")
    assert recipe.wait_for("READY")
    sim.freeze()
    recipe.go()
    assert recipe.wait_for("DELETING")
    recipe.proc.send_signal(signal.SIGINT)
    code, _, log = recipe.finish()
    assert code != 0
    assert "Error when deallocating model in drop: WebSocketReceiveError" in log
    assert recipe.wait_for("KeyboardInterrupt")


def test_failed_get_client_leaves_no_threads(worker_sims):
    start = worker_sims
    sim = start({"handshake": {"refuse": {"status": 401, "error_message": "no", "body": "no"}}})

    async def fail():
        with pytest.raises(cc.CorvaneError):
            await cc.get_client(sim.url, 1)

    asyncio.run(fail())  # the module's own long-lived threads start here
    before = threads()
    for _ in range(50):
        asyncio.run(fail())
    # Only the threads the calls made: others of the test process come and go on their own.
    assert {tid: name for tid, name in threads().items() if tid not in before} == {}


def test_userinfo_of_the_address_is_never_shown(worker_sims):
    start = worker_sims
    sim = start()
    url = sim.url.replace("ws://", "ws://alice:s3cret@")

    async def run():
        with await cc.get_client(url, 1) as client:
            return repr(client)
    shown = asyncio.run(run())
    assert "s3cret" not in shown and "alice" not in shown
    assert shown.startswith(f"CorvaneClient(uri={sim.url}/api/v1/recipe?")


def test_extra_params_travel_in_the_projects_json_forms(worker_sims):
    start = worker_sims
    sim = start()

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            b = client.model("m").extra_params(temperature=1.0, big=1e300, small=1e-7)
            fut = await b.spawn_inference_with_progress("x")
            await (await fut.get()).dealloc()
            del fut
    asyncio.run(run())
    spawns = [r["request"]["Spawn"] for r in sim.stop()["requests"] if "Spawn" in r["request"]]
    assert spawns[0]["extra_params"] == '{"temperature":1.0,"big":1e+300,"small":1e-7}'
