"""A small recipe: open a worker session, spawn an inference model while showing its progress,
generate a reply, look at its tokens, free the model and close the session.

    python3 examples/sample_recipe.py ws://127.0.0.1:PORT
"""
import asyncio
import sys

import corvane_client as cc


def show_progress(progress: float) -> None:
    """A bar redrawn in place on a terminal; one line per report otherwise (logs, pipes)."""
    if sys.stdout.isatty():
        width = 30
        done = round(progress * width)
        bar = "#" * done + "." * (width - done)
        end = "\n" if progress >= 1.0 else ""
        print(f"\rspawning [{bar}] {progress:4.0%}", end=end, flush=True)
    else:
        print(f"spawning: {progress:4.0%}")


async def main(addr: str) -> None:
    with await cc.get_client(addr, num_gpus=1, project="demo") as client:
        print("session", client.session_id())
        builder = client.model("demo-model", tokens_to_generate=64)

        future = await builder.spawn_inference_with_progress("demo")
        progress = 0.0
        while progress < 1.0:
            progress = await future._await_progress()
            show_progress(progress)
        model = (await future.get()).temperature(0.2)

        thread = cc.StringThread().system("You are terse.").user("Hello, worker!")
        reply, timings = await model.generate(thread, return_timings=True)
        print("assistant:", reply.completion())
        if timings is not None:
            print("timings:", timings)

        tokens = await model.tokenize("Hello, worker!")
        print("tokens:", tokens)
        print("text again:", await model.detokenize(tokens))

        await model.dealloc()
        del model, future


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sample_recipe.py ADDRESS")
    asyncio.run(main(sys.argv[1]))
