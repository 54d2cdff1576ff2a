"""How long a recipe's process takes to end: the time from its `sys.exit(0)` until the process
is gone (as its parent sees it), through the real module, in four states:

  idle       a worker session and a ControlPlaneClient open, nothing in flight
  session    the same with a model spawned and still held (its release goes out at exit)
  heartbeat  a heartbeat at interval 0 sending as fast as it can
  held call  a daemon thread waiting in `mark_running` on a service that never answers

Each round starts a fresh recipe process per state. With --compare BUILD_DIR the module of
another build runs the same rounds, interleaved with this build's. Each figure is the median of
the rounds with the min-max range; a process that did not end with status 0 is counted apart.

  bench_exit.py [--rounds N] [--compare BUILD_DIR]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import worker_sim_process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build", "release"))
SIM = os.path.join(BUILD, "tools", "worker_sim", "worker_sim")
sys.path.insert(0, os.path.join(ROOT, "tools", "control_plane_sim"))
from sim_process import SimProcess  # noqa: E402

JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
STATES = ["idle", "session", "heartbeat", "held call"]

RECIPE = """
import asyncio, sys, threading, time
import corvane_client as cc
state, worker, control_plane, silent = sys.argv[1:5]
cp = cc.ControlPlaneClient(control_plane, "token", "proj")

async def open_session():
    client = await cc.get_client(worker, 1)
    model = None
    if state == "session":
        model = await (await client.model("m").spawn_inference_with_progress("m")).get()
    return client, model

client, model = asyncio.run(open_session())
if state == "heartbeat":
    cp.job_heartbeat("%s", 0)
elif state == "held call":
    held = cc.ControlPlaneClient(silent, "token", "proj")
    threading.Thread(target=held.mark_running, args=("%s",), daemon=True).start()
time.sleep(0.2)
print(time.monotonic(), flush=True)
sys.exit(0)
""" % (JOB, JOB)


def silent_service():
    """A service that takes connections and never answers."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return
    threading.Thread(target=accept, daemon=True).start()
    return listener, "http://127.0.0.1:%d" % listener.getsockname()[1]


def one_exit(build, state, worker, control_plane, silent):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
               KESTRALI_LOGGING_LEVEL="error")
    proc = subprocess.Popen([sys.executable, "-c", RECIPE, state, worker, control_plane, silent],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    code = proc.wait(timeout=120)
    ended = time.monotonic()
    if code != 0 or not line:
        return None
    return (ended - float(line)) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--compare", help="another build directory whose module runs the same rounds")
    args = ap.parse_args()
    if not os.path.exists(SIM):
        sys.exit(f"no worker_sim at {SIM}: build first")
    builds = [(os.path.relpath(BUILD, ROOT) if BUILD.startswith(ROOT) else BUILD, BUILD)]
    if args.compare:
        builds.append((args.compare, os.path.abspath(args.compare)))
    sim, worker = worker_sim_process.start_sim(SIM)
    control_plane = SimProcess()
    listener, silent = silent_service()
    times = {(b, s): [] for b, _ in builds for s in STATES}
    failed = {(b, s): 0 for b, _ in builds for s in STATES}
    try:
        for i in range(args.rounds):
            order = builds if i % 2 == 0 else builds[::-1]
            for state in STATES:
                for name, build in order:
                    t = one_exit(build, state, worker, control_plane.url, silent)
                    if t is None:
                        failed[(name, state)] += 1
                    else:
                        times[(name, state)].append(t)
    finally:
        listener.close()
        control_plane.close()
        sim.terminate()
        sim.wait(timeout=30)
    print(f"process exit after sys.exit(0): median [min-max] ms of {args.rounds} interleaved "
          "rounds")
    width = max(len(b) for b, _ in builds)
    for state in STATES:
        print(f"  {state}")
        for name, _ in builds:
            t = times[(name, state)]
            fig = (f"{statistics.median(t):.1f} [{min(t):.1f}-{max(t):.1f}]" if t else "-")
            bad = failed[(name, state)]
            print(f"    {name:{width}s}  {fig}" + (f"  ({bad} did not end cleanly)" if bad else ""))


if __name__ == "__main__":
    main()
