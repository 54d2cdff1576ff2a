"""A worker call end to end: the module's awaited `tokenize("a")` against worker_sim over a
real WebSocket on 127.0.0.1, side by side with the same call made by a client of the same
protocol written in Python alone on python-websockets (pure_python_client.py, the JSON
encoding), and with a python-websockets echo round trip to worker_sim's echo mode. Runs are interleaved; each figure is the median of the rounds with
the min-max range. CPU time and context switches come from getrusage (every thread of this
process; worker_sim is another process). Context switches are shown in total and split into
voluntary ones (a thread blocked: what the design decides) and involuntary ones (a thread was
preempted: what the machine's other load decides); allocations are counted in a child process with
the preloaded counter bench/malloc_count.c (glibc heap calls; pymalloc's small blocks are
not heap calls).

  bench_session.py [--rounds N] [--quick] [--json]

--json prints the per-round figures as one JSON object, for compare_builds.py.
"""
import argparse
import asyncio
import ctypes
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import worker_sim_process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build", "release"))
SIM = os.path.join(BUILD, "tools", "worker_sim", "worker_sim")
COUNTER = os.path.join(BUILD, "bench", "libmalloc_count.so")
sys.path.insert(0, os.path.join(BUILD, "python"))

os.environ.setdefault("KESTRALI_LOGGING_LEVEL", "warn")  # the figures, not the session log
import corvane_client as cc  # noqa: E402

try:
    import websockets
    from pure_python_client import SPAWN_INFERENCE, PurePythonClient
except ImportError:  # reported, the module's figures still run
    websockets = None

PAYLOAD = bytes(48)  # about the size of a tokenize frame


class Usage:
    """CPU seconds and context switches (voluntary, involuntary) of this process between two
    points."""

    def __init__(self):
        self.start = resource.getrusage(resource.RUSAGE_SELF)

    def per(self, calls):
        end = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (end.ru_utime - self.start.ru_utime) + (end.ru_stime - self.start.ru_stime)
        vol = end.ru_nvcsw - self.start.ru_nvcsw
        invol = end.ru_nivcsw - self.start.ru_nivcsw
        return cpu / calls, vol / calls, invol / calls


async def open_model(url):
    client = await cc.get_client(url, 1, project="bench")
    fut = await client.model("demo").spawn_inference_with_progress("m")
    while await fut._await_progress() < 1.0:
        pass
    return client, await fut.get()


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


async def sequential(call, n):
    """`n` awaited calls one after another: latency percentiles and cost per call."""
    times = []
    use = Usage()
    for _ in range(n):
        t0 = time.perf_counter_ns()
        await call()
        times.append(time.perf_counter_ns() - t0)
    cpu, vol, invol = use.per(n)
    times.sort()
    return {"p50": percentile(times, 0.5) / 1e3, "p99": percentile(times, 0.99) / 1e3,
            "cpu": cpu * 1e6, "csw": vol + invol, "vol": vol, "invol": invol}


async def batched(batch, in_flight, total):
    """`total` calls as batches of `in_flight` at once: throughput and cost per call."""
    use = Usage()
    t0 = time.perf_counter()
    for _ in range(total // in_flight):
        await batch(in_flight)
    elapsed = time.perf_counter() - t0
    cpu, vol, invol = use.per(total)
    return {"rate": total / elapsed, "cpu": cpu * 1e6, "csw": vol + invol, "vol": vol,
            "invol": invol}


def module_sequential(model, n):
    return sequential(lambda: model.tokenize("a"), n)


def module_in_flight(model, in_flight, total):
    return batched(lambda k: asyncio.gather(*(model.tokenize("a") for _ in range(k))),
                   in_flight, total)


def py_sequential(client, n):
    return sequential(lambda: client.tokenize("m", "a"), n)


def py_in_flight(client, in_flight, total):
    return batched(lambda k: asyncio.gather(*(client.tokenize("m", "a") for _ in range(k))),
                   in_flight, total)


def ws_sequential(ws, n):
    async def round_trip():
        await ws.send(PAYLOAD)
        await ws.recv()
    return sequential(round_trip, n)


def ws_pipelined(ws, in_flight, total):
    async def pipeline(k):
        for _ in range(k):
            await ws.send(PAYLOAD)
        for _ in range(k):
            await ws.recv()
    return batched(pipeline, in_flight, total)


def sizes(quick):
    if quick:
        return {"seq": 500, "k1": 5_000, "k10": 10_000}
    return {"seq": 3_000, "k1": 20_000, "k10": 30_000}


async def measure(worker_url, echo_url, rounds, n):
    client, model = await open_model(worker_url)
    ws = py = None
    if websockets is not None:
        ws = await websockets.connect(echo_url, max_queue=None, compression=None)
        py = await PurePythonClient.connect(worker_url)
        await py.spawn(SPAWN_INFERENCE)
    # Warm every path: first-use costs (allocator pools, loop registrations) stay out.
    await module_sequential(model, 200)
    await module_in_flight(model, 1000, 2000)
    if ws is not None:
        await py_sequential(py, 200)
        await py_in_flight(py, 1000, 2000)
        await ws_sequential(ws, 200)
        await ws_pipelined(ws, 1000, 2000)
    runs = {}

    def add(name, result):
        for key, value in result.items():
            runs.setdefault(name, {}).setdefault(key, []).append(value)

    for _ in range(rounds):
        add("module sequential", await module_sequential(model, n["seq"]))
        if ws is not None:
            add("python client sequential", await py_sequential(py, n["seq"]))
            add("websockets sequential", await ws_sequential(ws, n["seq"]))
        add("module 1,000 in flight", await module_in_flight(model, 1000, n["k1"]))
        if ws is not None:
            add("python client 1,000 in flight", await py_in_flight(py, 1000, n["k1"]))
            add("websockets 1,000 pipelined", await ws_pipelined(ws, 1000, n["k1"]))
        add("module 10,000 in flight", await module_in_flight(model, 10_000, n["k10"]))
    if ws is not None:
        await py.close()
        await ws.close()
    del model
    client.close()
    return runs


async def count_allocations(worker_url, n):
    """Runs in the child with the counter preloaded: heap calls per call of each workload."""
    calls = ctypes.CDLL(None).malloc_count_calls
    calls.restype = ctypes.c_uint64
    client, model = await open_model(worker_url)
    await module_sequential(model, 200)
    await module_in_flight(model, 1000, 2000)
    out = {}
    for name, run, count in (("module sequential", lambda: module_sequential(model, n["seq"]),
                              n["seq"]),
                             ("module 1,000 in flight",
                              lambda: module_in_flight(model, 1000, n["k1"]), n["k1"])):
        before = calls()
        await run()
        out[name] = (calls() - before) / count
    del model
    client.close()
    return out


def allocation_figures(worker_url, n):
    if not os.path.exists(COUNTER):
        return None
    env = dict(os.environ, LD_PRELOAD=COUNTER)
    r = subprocess.run([sys.executable, __file__, "--alloc-child", worker_url,
                        "--quick" if n["seq"] < 1000 else "--full"],
                       env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        print(r.stderr, file=sys.stderr)
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def ratios(runs):
    """Per-round ratios worth reading: name -> (numerator, denominator, figure)."""
    return {
        "1,000 in flight calls/s, module / python client":
            ("module 1,000 in flight", "python client 1,000 in flight", "rate"),
        "sequential p50, module / python client":
            ("module sequential", "python client sequential", "p50"),
        "sequential p50, module / websockets echo":
            ("module sequential", "websockets sequential", "p50"),
    }


def show(runs, allocs):
    def fig(values, fmt):
        med = statistics.median(values)
        return f"{fmt.format(med)} [{fmt.format(min(values))}-{fmt.format(max(values))}]"

    rounds = len(next(iter(runs.values()))["cpu"])
    print(f"worker call end to end: median [min-max] of {rounds} interleaved rounds")
    for name, r in runs.items():
        parts = []
        if "p50" in r:
            parts.append(f"p50 {fig(r['p50'], '{:.1f}')} us")
            parts.append(f"p99 {fig(r['p99'], '{:.1f}')} us")
        if "rate" in r:
            parts.append(f"{fig(r['rate'], '{:,.0f}')} calls/s")
        parts.append(f"cpu {fig(r['cpu'], '{:.1f}')} us/call")
        parts.append(f"csw {fig(r['csw'], '{:.2f}')}/call (voluntary {fig(r['vol'], '{:.2f}')}"
                     f" + involuntary {fig(r['invol'], '{:.2f}')})")
        if allocs and name in allocs:
            parts.append(f"allocs {allocs[name]:.1f}/call")
        print(f"  {name:28s} " + "; ".join(parts))
    if "websockets sequential" in runs:
        for name, (a, b, key) in ratios(runs).items():
            print(f"  {name}: {fig([x / y for x, y in zip(runs[a][key], runs[b][key])], '{:.2f}')}x")
    else:
        print("  python-websockets not installed: no echo comparison")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--alloc-child")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    n = sizes(args.quick)
    if args.alloc_child:
        print(json.dumps(asyncio.run(count_allocations(args.alloc_child, n))))
        return
    if not os.path.exists(SIM):
        sys.exit(f"no worker_sim at {SIM}: build first")
    worker, worker_url = worker_sim_process.start_sim(SIM)
    echo, echo_url = worker_sim_process.start_sim(SIM, "--echo")
    try:
        runs = asyncio.run(measure(worker_url, echo_url, args.rounds, n))
        allocs = None if args.json else allocation_figures(worker_url, n)
    finally:
        for p in (worker, echo):
            p.terminate()
            p.wait(timeout=30)
    if args.json:
        print(json.dumps(runs))
    else:
        show(runs, allocs)


if __name__ == "__main__":
    main()
