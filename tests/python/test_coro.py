"""The awaitable bridge: coroutines completed from worker threads, driven by asyncio."""
import asyncio
import collections.abc
import gc
import glob
import os
import subprocess
import sys
import threading
import traceback
import warnings
import weakref

import pytest

import corvane_client
import _corvane_testing as t


@pytest.mark.asyncio
@pytest.mark.parametrize("make,expected", [
    (lambda: t.add(2, 3), 5),
    (lambda: t.pair(1, "x"), (1, "x")),  # a tuple stays one value
    (lambda: t.pair(0, ""), (0, "")),
    (lambda: t.immediate(7), 7),  # completed inside the first send, never yields
    (lambda: t.noop(), None),
])
async def test_results(make, expected):
    assert await make() == expected


@pytest.mark.asyncio
@pytest.mark.parametrize("make,message", [
    (lambda: t.fail("worker said no", True), "worker said no"),
    (lambda: t.fail("", False), "Empty thread error"),  # raised while starting
    (lambda: t.abandoned(), "operation ended without a result"),
])
async def test_errors_are_corvane_errors(make, message):
    with pytest.raises(corvane_client.CorvaneError) as info:
        await make()
    assert info.value.args == (message,)


def test_coroutine_protocol_surface():
    c = t.pair(1, "a")
    assert isinstance(c, collections.abc.Coroutine)
    assert asyncio.iscoroutine(c)
    assert c.__name__ == "pair" and c.__qualname__ == "Testing.pair"
    c.__name__ = "renamed"
    assert c.__name__ == "renamed" and type(c).__name__ == "Coroutine"
    c.close()


def test_lazy_until_first_send():
    before = t.parked_count()
    c = t.parked()
    assert t.parked_count() == before  # nothing ran yet
    c.close()
    assert t.parked_count() == before


def test_send_without_running_loop_runs_nothing():
    before = t.parked_count()
    c = t.parked()
    with pytest.raises(RuntimeError):
        c.send(None)
    assert t.parked_count() == before
    c.close()


def _send_outside_loop(c):
    try:
        c.send(None)
    except RuntimeError as e:
        return str(e)
    finally:
        c.close()
    return "started"


def _after_a_stopped_loop():
    loop = asyncio.new_event_loop()  # stopped but not closed: it stays known
    try:
        assert loop.run_until_complete(t.add(1, 2)) == 3
        return _send_outside_loop(t.parked())
    finally:
        loop.close()


def _from_another_thread_while_a_loop_runs():
    loop = asyncio.new_event_loop()
    th = threading.Thread(target=loop.run_forever)
    th.start()
    try:
        asyncio.run_coroutine_threadsafe(t.add(1, 2), loop).result(30)
        return _send_outside_loop(t.parked())
    finally:
        loop.call_soon_threadsafe(loop.stop)
        th.join(30)
        loop.close()


def _in_a_forked_child_of_a_running_loop():
    async def fork_inside():
        assert await t.add(1, 2) == 3
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child goes on inside the parent's callback; its loop is not running
            os.close(r)
            os.write(w, _send_outside_loop(t.parked()).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            text = f.read()
        os.waitpid(pid, 0)
        return text

    return asyncio.run(fork_inside())


@pytest.mark.parametrize("where", [_after_a_stopped_loop, _from_another_thread_while_a_loop_runs,
                                   _in_a_forked_child_of_a_running_loop])
def test_a_send_where_no_loop_runs_starts_nothing(where):
    # A loop that ran calls before is not taken for the running one elsewhere or later.
    before = t.parked_count()
    assert "no running event loop" in where()
    assert t.parked_count() == before


def _child_closes_its_loop(loop, task):
    loop.close()


def _child_lets_its_loop_go(loop, task):
    pass  # the loop and the task go to the collector


def _child_runs_its_loop(loop, task):
    async def a_call_of_its_own_then_the_parents():
        assert await t.immediate(7) == 7
        with pytest.raises(corvane_client.CorvaneError,
                           match=r"started in another process \(before a fork\)"):
            await task

    loop.run_until_complete(a_call_of_its_own_then_the_parents())
    loop.close()


def _child_awaits_the_call_first(loop, task):
    # Before any call of its own: the parent's wake-up may never reach the child.
    with pytest.raises(corvane_client.CorvaneError,
                       match=r"started in another process \(before a fork\)"):
        loop.run_until_complete(asyncio.wait_for(task, 5))
    loop.close()


def _child_cancels_the_call(loop, task):
    task.cancel()
    assert loop.run_until_complete(asyncio.gather(task, return_exceptions=True)) == [
        asyncio.CancelledError()] or task.cancelled()
    loop.close()


def _child_throws_into_the_coroutine(loop, task):
    c = task.get_coro()
    with pytest.raises(ValueError, match="thrown"):
        c.throw(ValueError("thrown"))
    c.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


@pytest.mark.parametrize("child_does", [_child_closes_its_loop, _child_lets_its_loop_go,
                                        _child_runs_its_loop, _child_awaits_the_call_first,
                                        _child_cancels_the_call,
                                        _child_throws_into_the_coroutine],
                         ids=lambda f: f.__name__[1:])
def test_a_forked_child_leaves_the_call_a_runtime_thread_was_completing(reap_child, child_does):
    # The fork comes while a runtime thread is half-way through completing a call of the loop,
    # holding what it fills; only the forking thread goes on in the child.
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda _, context: None)  # a task destroyed while pending
    task = loop.create_task(t.stalled())
    loop.run_until_complete(asyncio.sleep(0))  # the call waits
    t.stall_completion()
    assert t.wait_stalled()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child_does(loop, task)
            del loop, task
            gc.collect()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    try:
        ended = reap_child(pid, 10)
    finally:
        t.finish_stalled()
    assert loop.run_until_complete(task) is None  # the parent's call is the parent's still
    loop.close()
    assert ended == 0


def test_a_child_forked_inside_a_callback_runs_a_loop_of_its_own(reap_child):
    # The parent's loop is still on the child's stack, running a call the child then drives.
    async def fork_inside():
        c = t.parked()
        fut = c.send(None)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                own = asyncio.new_event_loop()
                assert own.run_until_complete(t.immediate(4)) == 4
                with pytest.raises(corvane_client.CorvaneError,
                                   match=r"started in another process \(before a fork\)"):
                    own.run_until_complete(c)
                own.close()
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        ended = reap_child(pid, 10)
        t.complete_parked(6)
        # The parent's wake-up still comes here. Waited for by a callback: the coroutine handed
        # the future over marked as yielded to a task (`_asyncio_future_blocking`), as a
        # Future's own await does, and a direct await of it (3.12's wait_for) refuses that.
        done, _ = await asyncio.wait({fut}, timeout=10)
        assert fut in done
        with pytest.raises(StopIteration) as info:
            c.send(None)
        return ended, info.value.value

    assert asyncio.run(fork_inside()) == (0, 6)


# The child ends the way a program does (its interpreter finalized, every object collected) or
# as a multiprocessing 'fork' child, and may fork a grandchild of its own first.
FORKED_CHILD_ENDS = """
import asyncio, gc, multiprocessing, os, sys, time
import corvane_client, _corvane_testing as t

start, child_does, grandchild = sys.argv[1], sys.argv[2], sys.argv[3] == "yes"

def reap(pid):
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

loop = asyncio.new_event_loop()
loop.set_exception_handler(lambda _, context: None)
stalled = loop.create_task(t.stalled())
parked = loop.create_task(t.parked())
loop.run_until_complete(asyncio.sleep(0))
t.stall_completion()
assert t.wait_stalled()

def in_child():
    if grandchild:
        assert loop.run_until_complete(t.immediate(1)) == 1  # the child's own channel
        pid = os.fork()
        if pid == 0:
            in_child_of(loop)
            sys.exit(0)
        assert reap(pid) == 0
    in_child_of(loop)

def in_child_of(loop):
    if child_does == "run":
        async def own_then_inherited():
            assert await t.immediate(7) == 7
            for task in (stalled, parked):
                try:
                    await asyncio.wait_for(task, 5)
                except corvane_client.CorvaneError as e:
                    assert "in another process (before a fork)" in str(e), e
                else:
                    raise AssertionError("an inherited call completed")
        loop.run_until_complete(own_then_inherited())
    elif child_does == "close":
        loop.close()
    gc.collect()

if start == "fork":
    pid = os.fork()
    if pid == 0:
        in_child()
        sys.exit(0)  # finalized as a program ends, the inherited objects still held
    code = reap(pid)
else:
    child = multiprocessing.get_context("fork").Process(target=in_child)
    child.start()
    child.join(16)
    if child.exitcode is None:
        child.kill()
        child.join()
    code = child.exitcode
t.finish_stalled()
assert t.complete_parked(5) == 1
print("parent", loop.run_until_complete(asyncio.wait_for(asyncio.gather(stalled, parked), 10)))
print("child", code)
"""


@pytest.mark.parametrize("grandchild", ["no", "yes"])
@pytest.mark.parametrize("child_does", ["run", "close", "keep"])
@pytest.mark.parametrize("start", ["fork", "multiprocessing"])
def test_a_forked_child_ends_as_a_program_does(start, child_does, grandchild):
    # A runtime thread of the parent is half-way through completing a call of the loop when the
    # process forks; another call waits on the loop.
    r = subprocess.run([sys.executable, "-c", FORKED_CHILD_ENDS, start, child_does, grandchild],
                       capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "parent [None, 5]\nchild 0\n" in r.stdout, r.stdout + r.stderr


@pytest.mark.asyncio
async def test_awaitable_once():
    c = t.add(1, 1)
    assert await c == 2
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await c
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


@pytest.mark.asyncio
async def test_yields_a_future_of_the_running_loop():
    c = t.parked()
    fut = c.send(None)
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert fut._asyncio_future_blocking is True
    c.close()
    with pytest.raises(RuntimeError):
        c.send(None)


@pytest.mark.asyncio
async def test_cancellation_drops_the_slot():
    dropped = t.dropped_count()
    task = asyncio.ensure_future(t.parked())
    await asyncio.sleep(0)  # let it start and park
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert t.dropped_count() == dropped + 1
    # A late completion of the dropped slot is discarded quietly.
    assert t.complete_parked(1) == 0


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels():
    dropped = t.dropped_count()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.parked(), timeout=0.01)
    assert t.dropped_count() == dropped + 1
    t.complete_parked(0)


@pytest.mark.asyncio
async def test_throw_with_a_traceback_raises_it_and_lets_the_old_one_go():
    class Held:
        freed = False

        def __del__(self):
            Held.freed = True

    def raised():
        held = Held()  # noqa: F841 (kept alive by the traceback's frame only)
        raise KeyError("x")

    try:
        raised()
    except KeyError as e:
        old = e
    try:
        raise ValueError("given")
    except ValueError as e:
        given = e.__traceback__
    c = t.parked()
    c.send(None)
    with pytest.raises(KeyError) as info:
        c.throw(KeyError, old, given)
    assert info.value is old
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name != "raised"  # the given traceback, not the old one
    del info, old, tb
    assert Held.freed
    t.complete_parked(0)


@pytest.mark.asyncio
async def test_throw_and_close_drop_the_slot():
    dropped = t.dropped_count()
    c = t.parked()
    c.send(None)
    with pytest.raises(KeyError):
        c.throw(KeyError("x"))
    c2 = t.parked()
    c2.send(None)
    with pytest.raises(ValueError):
        c2.throw(ValueError, "v")
    c3 = t.parked()
    c3.send(None)
    c3.close()
    c4 = t.parked()
    c4.send(None)
    del c4  # collected while waiting
    assert t.dropped_count() == dropped + 4
    assert t.complete_parked(0) == 0


@pytest.mark.asyncio
async def test_parked_then_completed_from_worker():
    task = asyncio.ensure_future(t.parked())
    await asyncio.sleep(0)
    assert t.complete_parked(42) == 1
    assert await task == 42


def _uvloop_loop():
    return pytest.importorskip("uvloop").new_event_loop()


@pytest.mark.parametrize("new_loop", [asyncio.new_event_loop, _uvloop_loop],
                         ids=["asyncio", "uvloop"])
def test_a_task_nobody_holds_lives_while_its_loop_runs(new_loop):
    # As a task waiting on a socket's reply does: its running loop holds what it waits on, so a
    # collection neither destroys it nor drops its call.
    async def main():
        got, reported = [], []
        asyncio.get_running_loop().set_exception_handler(lambda _, c: reported.append(c))
        dropped = t.dropped_count()
        for _ in range(20):
            asyncio.ensure_future(t.parked()).add_done_callback(lambda f: got.append(f.result()))
        await asyncio.sleep(0)
        gc.collect()
        assert t.complete_parked(7) == 20 and t.dropped_count() == dropped
        for _ in range(500):
            if len(got) == 20:
                break
            await asyncio.sleep(0.01)
        return got, reported

    loop = new_loop()
    try:
        assert loop.run_until_complete(main()) == ([7] * 20, [])
    finally:
        loop.close()


@pytest.mark.asyncio
async def test_ten_thousand_concurrent_awaits():
    n = 10_000
    results = await asyncio.gather(*(t.add(i, 1) for i in range(n)))
    assert results == [i + 1 for i in range(n)]
    pairs = await asyncio.gather(*(t.pair(i, str(i)) for i in range(n)))
    assert pairs == [(i, str(i)) for i in range(n)]


def test_two_event_loops_in_two_threads():
    out = {}

    def run(name, base):
        async def main():
            loop = asyncio.get_running_loop()
            vals = await asyncio.gather(*(t.add(base, i) for i in range(2000)))
            return loop, vals

        out[name] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n, b)) for n, b in (("a", 0), ("b", 10**6))]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
        assert not th.is_alive()
    assert out["a"][1] == list(range(2000))
    assert out["b"][1] == [10**6 + i for i in range(2000)]
    assert out["a"][0] is not out["b"][0]


def start_on(loop, c):
    """The coroutine's first step taken inside `loop`, as a task there would: it parks on a
    future of that loop."""
    async def start():
        return c.send(None)

    return loop.run_until_complete(start())


def test_awaiting_on_a_closed_loop_does_not_hang_other_loops():
    # A loop that is closed while a completion is in flight must not wedge the waker.
    loop = asyncio.new_event_loop()
    c = t.parked()

    start_on(loop, c)
    loop.close()
    t.complete_parked(5)  # delivery to the closed loop is dropped
    assert asyncio.run(t.add(1, 2)) == 3
    c.close()


def test_blocking_waits_release_the_lock():
    assert t.blocking_add(20, 22) == 42
    with pytest.raises(corvane_client.CorvaneError, match="^nope$"):
        t.blocking_fail("nope")
    result = []
    waiter = threading.Thread(target=lambda: result.append(t.blocking_wait_gate()))
    waiter.start()
    # The gate opens from this thread; the worker can only see it if the waiting thread
    # released the interpreter lock.
    t.open_gate()
    waiter.join(timeout=30)
    assert not waiter.is_alive() and result == [1]


def test_plain_send_protocol():
    """Drives the coroutine by hand the way a Task does."""
    async def drive(make, complete):
        c = make()
        fut = c.send(None)
        assert isinstance(fut, asyncio.Future)
        complete()
        await asyncio.wait_for(asyncio.shield(fut), 10)
        with pytest.raises(StopIteration) as info:
            c.send(None)
        return info.value.value

    assert asyncio.run(drive(t.parked, lambda: t.complete_parked(9))) == 9

    async def at_once():
        # A result ready at the first send ends it at once, tuple intact.
        with pytest.raises(StopIteration) as info:
            t.pair_now(3, "z").send(None)
        return info.value

    stop = asyncio.run(at_once())
    assert stop.value == (3, "z") and stop.args == ((3, "z"),)


@pytest.mark.parametrize("ending", ["loop_left_open", "loop_closed", "parked_forever"])
def test_interpreter_exit_with_completions_in_flight(ending):
    import subprocess
    import sys
    code = f"""
import asyncio, _corvane_testing as t
loop = asyncio.new_event_loop()
async def main():
    futs = [asyncio.ensure_future(t.add(i, 1)) for i in range(2000)]
    futs.append(asyncio.ensure_future(t.parked()))
    await asyncio.sleep(0)
loop.run_until_complete(main())
if {ending!r} == "loop_closed":
    loop.close()
if {ending!r} == "parked_forever":
    t.complete_parked(1)
print("exiting")
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "exiting"
    assert "panic" not in r.stderr and "Fatal" not in r.stderr


@pytest.mark.asyncio
async def test_replies_through_runtime_oneshot_slots():
    assert await t.oneshot_reply(21, True) == 42
    with pytest.raises(corvane_client.CorvaneError, match="^RecvError$"):
        await t.oneshot_reply(1, False)  # sender gone without a reply
    assert await asyncio.gather(*(t.oneshot_reply(i, True) for i in range(5000))) == [
        2 * i for i in range(5000)]


@pytest.mark.asyncio
async def test_cancelling_drops_the_oneshot_receiver():
    task = asyncio.ensure_future(t.oneshot_parked())
    kept = asyncio.ensure_future(t.oneshot_parked())
    await asyncio.sleep(0)
    assert t.parked_senders_closed() == 0
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert t.parked_senders_closed() == 1  # the late reply has nowhere to go
    t.send_parked(7)
    assert await kept == 7


class Probe:
    """Stands for what a call captures: a model, a builder, a thread's metadata."""


async def _end(c, ending):
    if ending in ("value", "error", "raise"):
        try:
            await c
        except corvane_client.CorvaneError:
            pass
    elif ending == "cancel":
        task = asyncio.ensure_future(c)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    elif ending == "throw":
        c.send(None)
        with pytest.raises(KeyError):
            c.throw(KeyError("x"))
    elif ending == "close_waiting":
        c.send(None)
        c.close()
    elif ending == "close_unstarted":
        c.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("ending,how", [
    ("value", "value"),
    ("error", "error"),
    ("raise", "raise"),  # `start` itself failed
    ("cancel", "park"),
    ("throw", "park"),
    ("close_waiting", "park"),
    ("close_unstarted", "park"),
])
async def test_an_ended_call_lets_go_of_what_it_captured(ending, how):
    probe = Probe()
    gone = weakref.ref(probe)
    c = t.holding(probe, how)
    del probe
    await _end(c, ending)
    assert gone() is None  # while the coroutine object itself is still alive
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)
    t.complete_parked(0)


@pytest.mark.asyncio
async def test_a_waiting_call_keeps_what_it_captured_until_its_end():
    probe = Probe()
    gone = weakref.ref(probe)
    task = asyncio.ensure_future(t.holding(probe, "park"))
    del probe
    await asyncio.sleep(0)
    assert gone() is not None  # `finish` still needs it
    assert t.complete_parked(5) == 1
    assert await task == 5
    assert gone() is None


def test_a_coroutine_never_awaited_warns_like_pythons_own():
    async def native():
        pass

    with pytest.warns(RuntimeWarning) as native_record:
        c = native()
        del c
        gc.collect()
    with pytest.warns(RuntimeWarning) as record:
        c = t.pair(1, "a")
        del c
    assert [str(w.message) for w in record] == ["coroutine 'Testing.pair' was never awaited"]
    assert str(native_record[0].message).endswith("native' was never awaited")

    # Closed, awaited, or started and dropped: nothing to say.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t.pair(1, "a").close()
        assert asyncio.run(t.pair(2, "b")) == (2, "b")

        async def start_and_drop():
            c = t.parked()
            c.send(None)
            del c
        asyncio.run(start_and_drop())


def test_never_awaited_under_an_error_filter_is_reported_not_raised():
    # The module's own coroutine, as Python reports its own: through the unraisable hook.
    code = """
import corvane_client as cc
c = cc.get_client("ws://127.0.0.1:9", 1)
del c
print("after")
"""
    r = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code],
                       capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "after"
    assert "RuntimeWarning: coroutine 'get_client' was never awaited" in r.stderr


def thread_names():
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return names


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="thread names from /proc")
def test_delivery_runs_no_thread_of_its_own():
    corvane_client.get_client("ws://127.0.0.1:9", 1).close()
    assert asyncio.run(t.add(1, 2)) == 3
    assert [n for n in thread_names() if "waker" in n] == []


def test_a_started_coroutine_driven_on_another_loop():
    c = t.parked()
    first = asyncio.new_event_loop()

    start_on(first, c)
    first.close()

    async def drive():
        async def wait():
            return await c
        task = asyncio.ensure_future(wait())
        await asyncio.sleep(0)
        assert t.complete_parked(11) == 1
        return await asyncio.wait_for(task, 30)

    assert asyncio.run(drive()) == 11


def test_loops_dropped_without_close_leave_later_loops_working():
    for _ in range(20):
        loop = asyncio.new_event_loop()
        c = t.parked()

        start_on(loop, c)
        c.close()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            del loop
            gc.collect()
        assert asyncio.run(asyncio.wait_for(t.add(1, 2), 30)) == 3


def test_many_loops_in_many_threads_with_completions_in_flight():
    errors = []

    def run(base):
        async def main():
            for _ in range(5):
                got = await asyncio.gather(*(t.add(base, i) for i in range(300)))
                assert got == [base + i for i in range(300)]
        try:
            asyncio.run(asyncio.wait_for(main(), 60))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k * 1000,)) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
        assert not th.is_alive()
    assert errors == []


@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(7)])
def test_stopping_the_recipe_in_the_loops_code_while_a_result_is_delivered(raised):
    # Ctrl-C can land in any of the loop's Python code, here while a completed call wakes its task.
    stop = []

    class Loop(asyncio.SelectorEventLoop):
        def call_soon(self, *args, **kwargs):
            if stop:
                raise stop.pop()
            return super().call_soon(*args, **kwargs)

    async def main():
        before = t.parked_count()  # earlier tests may leave some
        task = asyncio.ensure_future(t.parked())
        while t.parked_count() == before:
            await asyncio.sleep(0.001)
        stop.append(raised)
        t.complete_parked(5)
        await task

    loop = Loop()
    loop.call_later(5, loop.stop)  # a lost wake-up ends the run instead of hanging it
    try:
        with pytest.raises(BaseException) as e:
            loop.run_until_complete(main())
        assert e.value is raised
    finally:
        loop.close()
