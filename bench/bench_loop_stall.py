"""How long one large worker call holds up the event loop: the module's awaited
`detokenize(ids)` of 1,000,000 ids against worker_sim over a real WebSocket on 127.0.0.1, while
a ticker task on the same loop records the longest gap between two of its ticks (from before the
call is made until its result is back), beside the time `array.array('I', ids)` takes to convert
the same list in the same process (the fastest of three in a row each round: a fresh 4 MB block
costs page faults that come and go with what else the process has freed), the cost any
conversion of the argument starts from. The target is a stall of at most twice that conversion.

With --compare BUILD_DIR the module of another build runs the same rounds, in a process of its
own (one module per process), interleaved with this build's; every module talks to a worker_sim
of this build. Each figure is the median of the rounds with the min-max range.

  bench_loop_stall.py [--rounds N] [--ids N] [--compare BUILD_DIR]
"""
import argparse
import array
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

import worker_sim_process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build", "release"))
SIM = os.path.join(BUILD, "tools", "worker_sim", "worker_sim")
WARMUP = 2


# ---------------------------------------------------------------- the measuring process


async def longest_gap(call):
    """Runs `call()` to its end while a ticker yields to the loop as often as it can; returns
    the longest time between two ticks and the call's result."""
    done = False
    longest = 0.0

    async def ticker():
        nonlocal longest
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0)
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)  # the ticker is ticking before the call is made
    result = await call()
    done = True
    await tick
    return longest, result


def conversion_time(ids):
    t0 = time.perf_counter()
    array.array("I", ids)
    return time.perf_counter() - t0


async def child(url, n):
    import corvane_client as cc
    ids = list(range(n))
    client = await cc.get_client(url, 1, project="bench")
    fut = await client.model("demo").spawn_inference_with_progress("m")
    model = await fut.get()
    del fut
    expected = None
    while sys.stdin.readline().strip() == "round":
        convert = min(conversion_time(ids) for _ in range(3))
        stall, text = await longest_gap(lambda: model.detokenize(ids))
        if expected is None:
            expected = len(text)
        if len(text) != expected:
            sys.exit("detokenize answered differently")
        print(json.dumps({"stall": stall * 1e3, "convert": convert * 1e3}), flush=True)
    del model
    client.close()


# ---------------------------------------------------------------- the driver


class Child:
    def __init__(self, name, build, n):
        self.name = name
        self.sim, url = worker_sim_process.start_sim(SIM)
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        env.setdefault("KESTRALI_LOGGING_LEVEL", "warn")  # the figures, not the session log
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--child", url, "--ids", str(n)], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.rounds = {"stall": [], "convert": [], "ratio": []}

    def round(self, keep):
        self.proc.stdin.write("round\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"{self.name}: the measuring process ended")
        r = json.loads(line)
        if keep:
            self.rounds["stall"].append(r["stall"])
            self.rounds["convert"].append(r["convert"])
            self.rounds["ratio"].append(r["stall"] / r["convert"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.sim.terminate()
        self.sim.wait(timeout=30)


def show(children, rounds, n):
    def fig(values, fmt):
        med = statistics.median(values)
        return f"{fmt.format(med)} [{fmt.format(min(values))}-{fmt.format(max(values))}]"

    print(f"event-loop stall during detokenize of {n:,} ids: median [min-max] of {rounds} "
          "interleaved rounds")
    width = max(len(c.name) for c in children)
    for c in children:
        r = c.rounds
        print(f"  {c.name:{width}s}  longest stall {fig(r['stall'], '{:.1f}')} ms; "
              f"array.array('I', ids) {fig(r['convert'], '{:.1f}')} ms; "
              f"stall / conversion {fig(r['ratio'], '{:.2f}')}x (target <= 2x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--ids", type=int, default=1_000_000)
    ap.add_argument("--compare", help="another build directory whose module runs the same rounds")
    ap.add_argument("--child")
    args = ap.parse_args()
    if args.child:
        asyncio.run(child(args.child, args.ids))
        return
    if not os.path.exists(SIM):
        sys.exit(f"no worker_sim at {SIM}: build first")
    builds = [(os.path.relpath(BUILD, ROOT) if BUILD.startswith(ROOT) else BUILD, BUILD)]
    if args.compare:
        builds.append((args.compare, os.path.abspath(args.compare)))
    children = []
    try:
        for name, build in builds:
            children.append(Child(name, build, args.ids))
        for i in range(WARMUP + args.rounds):
            order = children if i % 2 == 0 else children[::-1]
            for c in order:
                c.round(keep=i >= WARMUP)
    finally:
        for c in children:
            c.stop()
    show(children, args.rounds, args.ids)


if __name__ == "__main__":
    main()
