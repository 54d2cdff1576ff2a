"""Spawn futures against tools/worker_sim over a real session: a call whose coroutine ends before
it resumes (cancelled, closed or thrown into) takes no stream item and sends no request, also
when what it waited for had already arrived while the event loop was busy. worker_sim streams
progress 1/3, 2/3, 3/3 and then the result for each spawn."""
import asyncio
import collections
import random
import struct
import time

import pytest

import corvane_client as cc
from conftest import read_progress, worker_requests

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


PROGRESS = [f32(1 / 3), f32(2 / 3), 1.0]

# Long enough for the spawn's items to reach the client on the loopback while the loop is busy.
BUSY = 0.5


class Boom(Exception):
    pass


async def end_before_resuming(call, ending, busy):
    """Runs the call's first step (which finds nothing to read and waits), then `busy()` on the
    loop's thread (which may let what the call waits for arrive meanwhile), and ends the call
    before its coroutine resumes."""
    if ending == "cancel":
        task = asyncio.ensure_future(call)
        await asyncio.sleep(0)
        assert not task.done()
        busy()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return
    waiting = call.send(None)
    assert isinstance(waiting, asyncio.Future)
    busy()
    if ending == "close":
        call.close()
    else:
        with pytest.raises(Boom):
            call.throw(Boom())


def model_info_requests(record):
    return collections.Counter(p["model_tag"] for k, p in worker_requests(record)
                               if k == "GetModelInfoRequest")


@pytest.mark.parametrize("method", ["_await_progress", "get"])
@pytest.mark.parametrize("ending", ["cancel", "close", "throw"])
@pytest.mark.parametrize("arrived", [True, False], ids=["arrived", "frozen"])
def test_a_call_ended_before_it_resumes_takes_nothing(worker_sims, method, ending, arrived):
    sim = worker_sims()

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            # Frozen while the call takes its first step, so that step finds nothing to read.
            sim.freeze()
            fut = await client.model("m").spawn_inference_with_progress("s")

            def busy():
                if arrived:
                    sim.thaw()
                    time.sleep(BUSY)  # the items arrive; the loop cannot resume the call

            await end_before_resuming(getattr(fut, method)(), ending, busy)
            if not arrived:
                sim.thaw()
            # The first unread item is the first item of the stream.
            seen = await read_progress(fut)
            model = await fut.get()
            await model.dealloc()
            return seen
    assert asyncio.run(run()) == PROGRESS
    assert model_info_requests(sim.stop()) == {"s": 1}


@pytest.mark.parametrize("method", ["_await_progress", "get"])
def test_a_future_stays_borrowed_until_its_call_ends_and_is_free_after(worker_sims, method):
    sim = worker_sims()

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            sim.freeze()
            fut = await client.model("m").spawn_inference_with_progress("b")
            call = getattr(fut, method)()
            waiting = call.send(None)
            assert isinstance(waiting, asyncio.Future)
            for other in (fut._await_progress, fut.get):
                with pytest.raises(RuntimeError, match="Already borrowed"):
                    other()
            sim.thaw()
            time.sleep(BUSY)
            call.close()
            assert await fut._await_progress() == PROGRESS[0]
            await (await fut.get()).dealloc()
    asyncio.run(run())


# The race itself, many times over: the call takes its first step with the worker frozen, and is
# cancelled at a random moment around the arrival of the spawn's items, with the loop busy
# from the moment the worker goes on. Whether the items came before the cancellation or not,
# the next reader gets the whole stream, and each spawn gets exactly one model-info request,
# from the get that succeeded.
def test_calls_cancelled_around_the_arrival_take_nothing(worker_sims):
    sim = worker_sims()
    rounds = 40
    rng = random.Random(7)

    async def one(client, i):
        sim.freeze()
        fut = await client.model("m").spawn_inference_with_progress(f"r{i}")
        task = asyncio.ensure_future(fut.get() if i % 2 else fut._await_progress())
        await asyncio.sleep(0)
        sim.thaw()
        time.sleep(rng.uniform(0, 0.004))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        seen = await read_progress(fut)
        await (await fut.get()).dealloc()
        return seen

    async def run():
        with await cc.get_client(sim.url, 1) as client:
            return [await one(client, i) for i in range(rounds)]
    assert asyncio.run(run()) == [PROGRESS] * rounds
    assert model_info_requests(sim.stop()) == {f"r{i}": 1 for i in range(rounds)}
