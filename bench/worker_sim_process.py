"""A worker_sim process for the benchmarks: started on an ephemeral loopback port, its address
read from the line it prints once it listens."""
import select
import subprocess
import sys
import time


def start_sim(sim, *extra):
    """Starts the worker_sim binary `sim` with `extra` arguments; returns the process and its
    ws:// address. Exits the benchmark when it does not start within 30 seconds."""
    proc = subprocess.Popen([sim, "--port", "0", *extra], stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            proc.kill()
            sys.exit("worker_sim did not start")
        line = proc.stdout.readline()
        if not line:
            sys.exit("worker_sim exited")
        if line.startswith("LISTENING "):
            return proc, f"ws://127.0.0.1:{int(line.split()[1])}"
