"""What making a ControlPlaneClient costs, beside Python's ssl.create_default_context() in the
same process: the first construction of the process, later ones, and how long a Python thread
that ticks every millisecond stalls while a client is made (the interpreter lock held).

Each round is a new process (the first construction is first only once), running, interleaved:
the first construction, then CB_LATER (20) pairs of a construction and an ssl context, then
CB_STALLS (10) constructions with the ticking thread running. Each line shows the median and
the min-max over all rounds: wall time, the constructing thread's CPU time, and the ticker's
longest gap less its 1 ms.

With `--compare DIR` the rounds alternate between this build's module and another build's,
whose extension is in DIR (its build tree's python/ folder), both in the same run. The trust
store is whatever the environment names (SSL_CERT_FILE, SSL_CERT_DIR), as a recipe would see
it. Environment: CB_ROUNDS (9), CB_LATER (20), CB_STALLS (10)."""
import json
import os
import ssl
import statistics
import subprocess
import sys
import threading
import time

ROUNDS = int(os.environ.get("CB_ROUNDS", "9"))
LATER = int(os.environ.get("CB_LATER", "20"))
STALLS = int(os.environ.get("CB_STALLS", "10"))
ENDPOINT = "https://127.0.0.1:9/"  # never contacted: making a client sends nothing


def timed(fn):
    wall, cpu = time.perf_counter(), time.thread_time()
    value = fn()
    return value, (time.perf_counter() - wall) * 1e3, (time.thread_time() - cpu) * 1e3


class Ticker:
    """A Python thread sleeping 1 ms at a time; `gap` is its longest wait beyond that."""

    def __init__(self):
        self.running = True
        self.gap = 0.0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        time.sleep(0.02)

    def run(self):
        last = time.perf_counter()
        while self.running:
            time.sleep(0.001)
            now = time.perf_counter()
            self.gap = max(self.gap, now - last - 0.001)
            last = now

    def reset(self):
        time.sleep(0.005)
        self.gap = 0.0

    def stop(self):
        self.running = False
        self.thread.join()


def worker(module_dir):
    if module_dir:
        sys.path.insert(0, module_dir)
    import corvane_client as cc

    def make():
        return cc.ControlPlaneClient(ENDPOINT, "token", "project")

    out = {"first": [], "later": [], "ssl_first": [], "ssl": [], "stall": []}
    c, wall, cpu = timed(make)
    out["first"].append((wall, cpu))
    del c
    _, wall, cpu = timed(ssl.create_default_context)
    out["ssl_first"].append((wall, cpu))
    for _ in range(LATER):
        c, wall, cpu = timed(make)
        out["later"].append((wall, cpu))
        del c
        _, wall, cpu = timed(ssl.create_default_context)
        out["ssl"].append((wall, cpu))
    ticker = Ticker()
    for _ in range(STALLS):
        ticker.reset()
        c = make()
        time.sleep(0.005)
        out["stall"].append((ticker.gap * 1e3, 0.0))
        del c
    ticker.stop()
    json.dump(out, sys.stdout)


def run_round(module_dir):
    args = [sys.executable, os.path.abspath(__file__), "--worker", module_dir or ""]
    done = subprocess.run(args, capture_output=True, text=True, check=True, timeout=600)
    return json.loads(done.stdout)


def summary(values):
    return "%8.2f  (%7.2f - %7.2f)" % (statistics.median(values), min(values), max(values))


def main():
    compare = sys.argv[sys.argv.index("--compare") + 1] if "--compare" in sys.argv else None
    here = os.environ.get("CB_MODULE_DIR", "")
    builds = [("this build", here)] + ([("compared", compare)] if compare else [])
    results = {name: {} for name, _ in builds}
    for _ in range(ROUNDS):
        for name, module_dir in builds:
            for key, pairs in run_round(module_dir).items():
                results[name].setdefault(key, []).extend(pairs)
    print("ControlPlaneClient construction vs ssl.create_default_context(); %d rounds, "
          "ms: median (min - max)" % ROUNDS)
    print("SSL_CERT_FILE=%s SSL_CERT_DIR=%s" % (os.environ.get("SSL_CERT_FILE"),
                                                os.environ.get("SSL_CERT_DIR")))
    rows = [("first client", "first"), ("later clients", "later"),
            ("first ssl context", "ssl_first"), ("later ssl contexts", "ssl")]
    for name, _ in builds:
        r = results[name]
        print("-- %s" % name)
        print("%-22s %-30s %-30s" % ("", "wall", "CPU of the constructing thread"))
        for label, key in rows:
            print("%-22s %s %s" % (label, summary([w for w, _ in r[key]]),
                                   summary([c for _, c in r[key]])))
        print("%-22s %s" % ("1 ms ticker stalled", summary([w for w, _ in r["stall"]])))


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker(sys.argv[sys.argv.index("--worker") + 1])
    else:
        main()
