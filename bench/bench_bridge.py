"""Cost of the Python bridge: one awaited no-op completed on a worker thread, and converting
a 1,000,000-element list[int] to token ids (and back). Needs a build with tests enabled."""
import asyncio
import os
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(root, "build", "release"))
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "python_testing")]

import _corvane_testing as t  # noqa: E402


def best_of(runs, fn):
    return min(fn() for _ in range(runs))


async def sequential(n):
    start = time.perf_counter()
    for _ in range(n):
        await t.noop()
    return (time.perf_counter() - start) / n


async def concurrent(n):
    start = time.perf_counter()
    await asyncio.gather(*(t.noop() for _ in range(n)))
    return (time.perf_counter() - start) / n


async def immediate(n):
    start = time.perf_counter()
    for _ in range(n):
        await t.immediate(1)
    return (time.perf_counter() - start) / n


def main():
    seq = best_of(5, lambda: asyncio.run(sequential(20_000)))
    con = best_of(5, lambda: asyncio.run(concurrent(20_000)))
    imm = best_of(5, lambda: asyncio.run(immediate(100_000)))
    print(f"awaited no-op completed on a worker thread, one at a time: {seq * 1e6:8.2f} us")
    print(f"awaited no-op completed on a worker thread, 20,000 gathered: {con * 1e6:8.2f} us each")
    print(f"awaited value completed inside the first send (no thread hop): {imm * 1e6:8.2f} us")

    tokens = list(range(1_000_000))

    def to_vec():
        start = time.perf_counter()
        t.count_u32(tokens)
        return time.perf_counter() - start

    def round_trip():
        start = time.perf_counter()
        t.to_u32_vec(tokens)
        return time.perf_counter() - start

    one_way = best_of(7, to_vec)
    both = best_of(7, round_trip)
    print(f"list[int] of 1,000,000 -> u32 vector:            {one_way * 1e3:8.2f} ms "
          f"({one_way / 1e6 * 1e9:.1f} ns/element)")
    print(f"list[int] of 1,000,000 -> u32 vector -> list[int]: {both * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
