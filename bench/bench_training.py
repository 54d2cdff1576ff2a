"""Cost of the training and scoring methods end to end from Python against the in-process
fake worker: a GRPO step whose three per-token lists hold 100,000 values each, and the
log-probabilities of a 100,000-token sequence returned as a list. Needs a build with tests
enabled."""
import asyncio
import os
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(root, "build", "release"))
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "python_testing")]

import corvane_client as cc  # noqa: E402
import _corvane_training_testing as mt  # noqa: E402

N = 100_000


def best_of(runs, fn):
    return min(fn() for _ in range(runs))


def timed(coro_fn):
    async def body():
        start = time.perf_counter()
        await coro_fn()
        return time.perf_counter() - start
    return asyncio.run(body())


def main():
    worker = mt.Worker()
    model = worker.training_model()
    thread = asyncio.run(model.tokenize_thread(cc.StringThread([("user", "q"),
                                                                ("assistant", "a")])))
    values = [-0.5] * N

    def grpo():
        worker.reply("serialize", serialized=(list(range(N + 1)), [0.0] + [1.0] * N, 0))
        return timed(lambda: model.train_grpo(thread, values, values, values, 0.2, 0.01))

    def raw():
        worker.reply("forward", floats=values)
        return timed(lambda: model.raw_logprobs(list(range(N + 1))))

    g = best_of(5, grpo)
    r = best_of(5, raw)
    print(f"train_grpo, {N} weighted tokens: {g * 1e3:.1f} ms per call")
    print(f"raw_logprobs, {N + 1} tokens: {r * 1e3:.1f} ms per call")


if __name__ == "__main__":
    main()
