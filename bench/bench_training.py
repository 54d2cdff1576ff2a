"""Cost of the training and scoring methods end to end from Python against the in-process
fake worker: a GRPO step whose three per-token lists hold 100,000 values each, a language
modelling step on a thread the worker serializes to 1,000,000 tokens, and the log-probabilities
of a 100,000-token sequence returned as a list; then the same language modelling step against
worker_sim over a real session, where the 1,000,000 tokens are encoded, sent and acknowledged.
Needs a build with tests enabled.

  bench_training.py [--runs N] [--json]

--json prints every run's seconds as one JSON object, for compare_builds.py."""
import argparse
import asyncio
import json
import os
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(root, "build", "release"))
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "python_testing")]

os.environ.setdefault("KESTRALI_LOGGING_LEVEL", "warn")  # the figures, not the session log
import corvane_client as cc  # noqa: E402
import _corvane_training_testing as mt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import worker_sim_process  # noqa: E402


SIM = os.path.join(build, "tools", "worker_sim", "worker_sim")

N = 100_000
LM_TOKENS = 1_000_000


def timed(coro_fn):
    async def body():
        start = time.perf_counter()
        await coro_fn()
        return time.perf_counter() - start
    return asyncio.run(body())


def over_session(runs):
    """Seconds per language modelling call of a thread whose 1,000,000 characters worker_sim
    serializes to as many tokens, over a real session."""
    proc, url = worker_sim_process.start_sim(SIM)

    async def body():
        client = await cc.get_client(url, 1, project="bench")
        fut = await client.model("demo").spawn_train_with_progress("t", 8)
        model = await fut.get()
        half = LM_TOKENS // 2
        thread = cc.StringThread([("user", "u" * half), ("assistant", "a" * half)])
        await model.train_language_modelling(thread)  # warm-up
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            await model.train_language_modelling(thread)
            times.append(time.perf_counter() - start)
        del model, fut
        client.close()
        return times

    try:
        return asyncio.run(body())
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    worker = mt.Worker()
    model = worker.training_model()
    conversation = cc.StringThread([("user", "q"), ("assistant", "a")])
    thread = asyncio.run(model.tokenize_thread(conversation))
    values = [-0.5] * N

    def grpo():
        worker.reply("serialize", serialized=(list(range(N + 1)), [0.0] + [1.0] * N, 0))
        return timed(lambda: model.train_grpo(thread, values, values, values, 0.2, 0.01))

    lm_tokens = list(range(LM_TOKENS))
    lm_weights = [1.0] * LM_TOKENS

    def language_modelling():
        worker.reply("serialize", serialized=(lm_tokens, lm_weights, 0))
        return timed(lambda: model.train_language_modelling(conversation))

    def raw():
        worker.reply("forward", floats=values)
        return timed(lambda: model.raw_logprobs(list(range(N + 1))))

    runs = {
        f"train_grpo, {N} weighted tokens": [grpo() for _ in range(args.runs)],
        f"train_language_modelling, {LM_TOKENS} tokens":
            [language_modelling() for _ in range(args.runs)],
        f"raw_logprobs, {N + 1} tokens": [raw() for _ in range(args.runs)],
    }
    runs[f"train_language_modelling over worker_sim, {LM_TOKENS} tokens"] = over_session(
        args.runs)
    if args.json:
        print(json.dumps({name: {"seconds": times} for name, times in runs.items()}))
        return
    for name, times in runs.items():
        print(f"{name}: {min(times) * 1e3:.1f} ms per call (best of {len(times)})")


if __name__ == "__main__":
    main()
