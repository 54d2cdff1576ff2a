"""The awaitable bridge: coroutines completed from worker threads, driven by asyncio."""
import asyncio
import collections.abc
import threading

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


def test_awaiting_on_a_closed_loop_does_not_hang_other_loops():
    # A loop that is closed while a completion is in flight must not wedge the waker.
    loop = asyncio.new_event_loop()
    c = t.parked()

    async def start():
        return c.send(None)

    loop.run_until_complete(start())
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
                       env={"PYTHONPATH": ":".join(sys.path)})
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
