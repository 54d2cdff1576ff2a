"""Loop shapes the module's calls meet in recipes and notebooks, through the model classes over
an in-process fake session: a loop run inside another on one thread, loops closed or abandoned
with calls still waiting (collected as asyncio collects its own tasks), stopping errors raised
while `throw()` builds the error it was given, and a forked child with the loop of its parent
(over worker_sim)."""
import asyncio
import gc
import itertools
import os
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import warnings
import weakref

import pytest

import corvane_client as cc
import _corvane_models_testing as fake


@pytest.fixture
def client():
    made, _ = fake.fake_client()
    yield made
    made.close()


@pytest.fixture
def held_client():
    """A client whose worker holds every stream back: a spawn future's `get()` waits for good."""
    made, _ = fake.fake_client(stream_without_result=True, hold_streams=True)
    yield made
    made.close()


async def inference_model(client, name):
    fut = await client.model("llama").spawn_inference_with_progress(name)
    return await fut.get()


def ids_of(text):
    return [ord(c) + 10 for c in text]


# ----- a loop run inside another on the same thread ------------------------------------------

def run_in_a_loop_of_its_own(make):
    """What a synchronous helper called from a coroutine does to run `make()` to the end: a new
    loop on this thread, the outer one set aside while it runs (as asyncio.run refuses to nest,
    such helpers swap the running loop themselves)."""
    outer = asyncio.events._get_running_loop()
    inner = asyncio.new_event_loop()
    asyncio.events._set_running_loop(None)
    try:
        return inner.run_until_complete(make())
    finally:
        asyncio.events._set_running_loop(outer)
        inner.close()


async def nested_calls(client):
    # The model is spawned and called on the outer loop first, which the inner ones must not
    # be taken for.
    model = await client.model("llama").spawn_inference_with_progress("m")
    model = await model.get()
    async def five(text):
        return await asyncio.gather(*(model.tokenize(text) for _ in range(5)))

    got = []
    for text in ("ab", "c", "de"):
        got.append(await model.tokenize(text))
        got.append(run_in_a_loop_of_its_own(lambda text=text: model.tokenize(text)))
        got.append(run_in_a_loop_of_its_own(lambda text=text: five(text)))
    return got


def test_a_loop_run_inside_another_gets_its_own_futures(client):
    got = asyncio.run(nested_calls(client))
    for i, text in enumerate(("ab", "c", "de")):
        assert got[3 * i:3 * i + 3] == [ids_of(text), ids_of(text), [ids_of(text)] * 5]


NESTED_WITH_NEST_ASYNCIO = textwrap.dedent("""
    import asyncio, nest_asyncio, corvane_client, _corvane_models_testing as fake
    nest_asyncio.apply()
    client, _ = fake.fake_client()

    async def main():
        fut = await client.model("llama").spawn_inference_with_progress("m")
        model = await fut.get()
        wrong = 0
        for i in range(100):
            assert await model.tokenize("a") == [107]
            # A notebook's synchronous helper: a loop of its own, inside the running one.
            got = asyncio.new_event_loop().run_until_complete(model.tokenize("b"))
            assert got == [108], got
            # The running loop re-entered, as nest_asyncio allows.
            got = asyncio.get_running_loop().run_until_complete(model.tokenize("c"))
            assert got == [109], got
        print("ok")

    asyncio.run(main())
    client.close()
""")


def test_nested_loops_under_nest_asyncio():
    pytest.importorskip("nest_asyncio")
    r = subprocess.run([sys.executable, "-c", NESTED_WITH_NEST_ASYNCIO], capture_output=True,
                       text=True, timeout=120, env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok"]


# ----- loops that go away with calls waiting -------------------------------------------------

TAGS = itertools.count()  # a model tag is spawned once per worker


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def waiting_round(held_client, close_loop, tasks, loops, destroyed_pending):
    """On a thread of its own: a loop with 20 calls waiting on the worker, then the loop is
    closed (or just left) and the thread ends."""
    def run():
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda _, context: destroyed_pending.append("task" in context))

        async def start():
            # Each call waits for a stream the worker holds back.
            futs = [await held_client.model("llama").spawn_inference_with_progress(
                f"w{next(TAGS)}") for _ in range(20)]
            started = [asyncio.ensure_future(f.get()) for f in futs]
            for _ in range(5):
                await asyncio.sleep(0)
            assert not any(t.done() for t in started)
            tasks.extend(weakref.ref(t) for t in started)

        loop.run_until_complete(start())
        loops.append(weakref.ref(loop))
        if close_loop:
            loop.close()

    th = threading.Thread(target=run)
    th.start()
    th.join(60)
    assert not th.is_alive()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="descriptors from /proc")
@pytest.mark.parametrize("close_loop", [True, False], ids=["loop_closed", "thread_ended"])
def test_calls_waiting_on_a_loop_that_went_away_are_collected(held_client, close_loop):
    tasks, loops, destroyed_pending = [], [], []
    waiting_round(held_client, close_loop, tasks, loops, destroyed_pending)  # warm-up
    gc.collect()
    fds = open_fds()
    tasks.clear()
    loops.clear()
    destroyed_pending.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # an unclosed loop says so
        for _ in range(10):
            waiting_round(held_client, close_loop, tasks, loops, destroyed_pending)
        gc.collect()
    assert len(tasks) == 200 and len(loops) == 10
    assert [t for t in tasks if t() is not None] == []
    assert [lp for lp in loops if lp() is not None] == []
    # Each waiting task is reported as asyncio reports its own pending tasks at collection.
    assert destroyed_pending.count(True) == 200
    assert open_fds() <= fds


# ----- throw() meets a stopping error while it builds the error -------------------------------

async def waiting_call(held_client):
    """A call started and waiting on the worker, as a task would leave it."""
    fut = await held_client.model("llama").spawn_inference_with_progress(f"w{next(TAGS)}")
    c = fut.get()
    c.send(None)
    return c


class Stop(BaseException):
    """Stands for any error that is not an Exception."""


def class_whose_check_raises(raised):
    class Meta(type):
        def __instancecheck__(cls, obj):
            raise raised

    class Thrown(Exception, metaclass=Meta):
        pass

    return Thrown, "value"


def value_whose_class_raises(raised):
    class Value:
        @property
        def __class__(self):
            raise raised

    return KeyError, Value()


@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(3), Stop()],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("shape", [class_whose_check_raises, value_whose_class_raises])
def test_throw_lets_a_stopping_error_of_the_instance_check_through(held_client, shape, raised):
    typ, value = shape(raised)

    async def run():
        c = await waiting_call(held_client)
        with pytest.raises(BaseException) as info:
            c.throw(typ, value)
        return info.value

    assert asyncio.run(run()) is raised


def test_throw_passes_over_an_ordinary_error_of_the_instance_check(held_client):
    # As for a class whose check cannot decide: the value is given to the class.
    typ, value = class_whose_check_raises(LookupError("check"))

    async def run():
        c = await waiting_call(held_client)
        with pytest.raises(typ) as info:
            c.throw(typ, value)
        return info.value

    assert asyncio.run(run()).args == ("value",)


# ----- a forked child with the loop its parent was running calls on ---------------------------

# The child can only end up waiting on a lock if the fork comes while a runtime thread holds it:
# each round forks at another point of a stream of replies.
FORK_ROUNDS = 100
CALLS_PER_ROUND = 300
CHILD_LIMIT_S = 10


async def sim_model(url, tag):
    client = await cc.get_client(url, 1)
    fut = await client.model("m").spawn_inference_with_progress(tag)
    return client, await fut.get()


async def start_calls_and_fork(model, spin_s):
    """Forks while the runtime's threads complete calls of this loop."""
    tasks = [asyncio.ensure_future(model.tokenize("ab")) for _ in range(CALLS_PER_ROUND)]
    await asyncio.sleep(0)  # their first steps: the requests go out, the replies stream in
    end = time.perf_counter() + spin_s
    while time.perf_counter() < end:
        pass
    return tasks, os.fork()


def child_closes_the_loop(loop, tasks, url):
    loop.close()
    tasks.clear()
    gc.collect()


def child_lets_the_loop_go(loop, tasks, url):
    tasks.clear()
    del loop
    gc.collect()


async def calls_of_the_child(tasks, url):
    # A call of its own on the inherited loop, then the parent's calls end rather than wait for
    # replies that go to the parent's threads.
    client, model = await sim_model(url, f"child{os.getpid()}")
    assert await model.tokenize("c") == ids_of("c")
    got = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), CHILD_LIMIT_S)
    for r in got:
        assert r == ids_of("ab") or (isinstance(r, cc.CorvaneError)
                                     and "in another process (before a fork)" in str(r)), r
    client.close()


def child_runs_the_loop(loop, tasks, url):
    loop.run_until_complete(calls_of_the_child(tasks, url))
    loop.close()
    tasks.clear()
    gc.collect()


# Under ASan a child can stop in the sanitizer's allocator, whose locks a thread of the parent
# may have held at the fork (the process's own allocator resets them in the child).
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not reset in a forked child")
@pytest.mark.parametrize("child_does", [child_closes_the_loop, child_lets_the_loop_go,
                                        child_runs_the_loop], ids=lambda f: f.__name__)
def test_a_forked_child_ends_whatever_the_runtime_threads_held(worker_sim, reap_child,
                                                              child_does):
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda _, context: None)  # tasks destroyed while pending
    client, model = loop.run_until_complete(sim_model(worker_sim.url, "parent"))
    ended = []
    try:
        for i in range(FORK_ROUNDS):
            tasks, pid = loop.run_until_complete(start_calls_and_fork(model, 1e-4 * (i % 50)))
            if pid == 0:
                code = 0
                try:
                    child_does(loop, tasks, worker_sim.url)
                except BaseException:
                    traceback.print_exc()
                    code = 1
                finally:
                    os._exit(code)
            ended.append(reap_child(pid, CHILD_LIMIT_S))
            # The parent's calls all arrive: the child took none of its wake-ups.
            got = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*tasks), 30))
            assert got == [ids_of("ab")] * CALLS_PER_ROUND
    finally:
        client.close()
        loop.close()
    assert ended == [0] * FORK_ROUNDS


def child_forks_again(loop, tasks, url, reap_child):
    """The child's own calls wait on the inherited loop, on a channel of the child's, when it
    forks a grandchild: the grandchild ends them as the child ended its parent's."""
    async def own_calls_then_fork():
        client, model = await sim_model(url, f"child{os.getpid()}")
        got = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True),
                                     CHILD_LIMIT_S)
        for r in got:
            assert r == ids_of("ab") or (isinstance(r, cc.CorvaneError)
                                         and "in another process (before a fork)" in str(r)), r
        mine, pid = await start_calls_and_fork(model, 1e-4)
        return client, mine, pid

    tasks.clear()
    client, mine, pid = loop.run_until_complete(own_calls_then_fork())
    if pid == 0:
        code = 0
        try:
            child_runs_the_loop(loop, mine, url)
        except BaseException:
            traceback.print_exc()
            code = 1
        finally:
            os._exit(code)
    ended = reap_child(pid, CHILD_LIMIT_S)
    got = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*mine), CHILD_LIMIT_S))
    assert got == [ids_of("ab")] * CALLS_PER_ROUND
    client.close()
    loop.close()
    assert ended == 0


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not reset in a forked child")
def test_a_forked_child_forks_again_with_calls_of_its_own_waiting(worker_sim, reap_child):
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda _, context: None)  # tasks destroyed while pending
    client, model = loop.run_until_complete(sim_model(worker_sim.url, "parent"))
    ended = []
    try:
        for i in range(5):
            tasks, pid = loop.run_until_complete(start_calls_and_fork(model, 1e-4 * i))
            if pid == 0:
                code = 0
                try:
                    child_forks_again(loop, tasks, worker_sim.url, reap_child)
                except BaseException:
                    traceback.print_exc()
                    code = 1
                finally:
                    os._exit(code)
            ended.append(reap_child(pid, 3 * CHILD_LIMIT_S))
            got = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*tasks), 30))
            assert got == [ids_of("ab")] * CALLS_PER_ROUND
    finally:
        client.close()
        loop.close()
    assert ended == [0] * 5


@pytest.mark.parametrize("wait", ["get", "_await_progress"])
def test_a_spawn_future_of_the_parent_ends_in_a_forked_child(worker_sim, reap_child, wait):
    # The spawn's stream is the parent's: the child's wait on it ends instead of hanging.
    loop = asyncio.new_event_loop()
    client = loop.run_until_complete(cc.get_client(worker_sim.url, 1))
    try:
        fut = loop.run_until_complete(client.model("m").spawn_inference_with_progress("parent"))
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                async def in_the_child():
                    with pytest.raises(cc.CorvaneError, match=r"another process \(before a fork\)"):
                        await asyncio.wait_for(getattr(fut, wait)(), CHILD_LIMIT_S)
                asyncio.run(in_the_child())
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        ended = reap_child(pid, CHILD_LIMIT_S + 5)
        model = loop.run_until_complete(asyncio.wait_for(fut.get(), 30))
        assert loop.run_until_complete(model.tokenize("ab")) == ids_of("ab")
    finally:
        client.close()
        loop.close()
    assert ended == 0


def epoll_targets(loop):
    """The descriptors the loop's epoll instance watches, as the kernel lists them: an instance
    a forked child inherits is the parent's too, whichever process registers with it."""
    epfd = loop._selector._selector.fileno()
    with open(f"/proc/self/fdinfo/{epfd}") as f:
        return {int(line.split()[1]) for line in f if line.startswith("tfd:")}


@pytest.mark.skipif(not os.path.exists("/proc/self/fdinfo"),
                    reason="reads the kernel's list of an epoll instance's descriptors")
@pytest.mark.xfail(strict=True, reason=(
    "a child's first call on an inherited loop adds its own channel to the loop's selector, "
    "whose epoll instance the parent shares: the parent's loop is then woken for the child's "
    "descriptor, and spins while the child leaves a wake-up unread"))
def test_a_forked_childs_call_on_the_inherited_loop_leaves_the_parents_selector_alone(
        worker_sim, reap_child):
    loop = asyncio.new_event_loop()
    client, model = loop.run_until_complete(sim_model(worker_sim.url, "parent"))
    called_r, called_w = os.pipe()
    go_r, go_w = os.pipe()
    try:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(called_r)
                _, own = loop.run_until_complete(sim_model(worker_sim.url, "child"))
                assert loop.run_until_complete(own.tokenize("c")) == ids_of("c")
                os.write(called_w, b"x")
                os.read(go_r, 1)  # the channel stays open while the parent looks
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        os.close(called_w)
        called = os.read(called_r, 1)
        watched, registered = epoll_targets(loop), set(loop._selector.get_map())
        os.write(go_w, b"x")
        ended = reap_child(pid, CHILD_LIMIT_S)
        assert loop.run_until_complete(model.tokenize("ab")) == ids_of("ab")
    finally:
        for fd in (called_r, go_r, go_w):
            os.close(fd)
        client.close()
        loop.close()
    assert (called, ended) == (b"x", 0)
    assert watched <= registered
