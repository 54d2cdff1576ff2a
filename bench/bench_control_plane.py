"""ControlPlaneClient against tools/control_plane_sim, side by side with Python's http.client
sending the same requests over one kept-alive connection: blocking update_job_progress calls
per second, and upload_file throughput for a 200 MiB file (5 MiB parts). Rounds alternate
between the two clients; each line shows the median and the min-max over the rounds, then the
CPU time each unit of work cost the client's process and the simulator (medians). The upload
also runs http.client with the parts already in memory: no file is read, one copy of each byte
fewer than any client reading the file makes, so it is the most a sender reaches here.

Environment: CP_BENCH_ROUNDS (9), CP_BENCH_CALLS (1500 per round), CP_BENCH_UPLOAD_MIB (200),
CP_BENCH_UPLOAD_ROUNDS (9); 0 calls or 0 MiB leaves that part out. On a shared machine a round
of a few hundred calls is shorter than the pauses other work causes: rounds are long and many
so the medians hold still."""
import http.client
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.parse

import corvane_client as cc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "control_plane_sim"))
from sim_process import SimProcess  # noqa: E402
TOKEN = "bench-token"
JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
USER_AGENT = "kestrali-client/0.13.1"
MiB = 1024 * 1024
PART = 5 * MiB

ROUNDS = int(os.environ.get("CP_BENCH_ROUNDS", "9"))
CALLS = int(os.environ.get("CP_BENCH_CALLS", "1500"))
UPLOAD_MIB = int(os.environ.get("CP_BENCH_UPLOAD_MIB", "200"))
UPLOAD_ROUNDS = int(os.environ.get("CP_BENCH_UPLOAD_ROUNDS", "9"))


def progress_body():
    with open(os.path.join(ROOT, "tests/data/kestrali_client/UpdateJobProgress.graphql")) as f:
        document = f.read()
    event = {"updateProgress": {"stageKey": "train", "info": {"train": {
        "monitoringLink": None, "totalNumSamples": 1000, "processedNumSamples": 10,
        "checkpoints": None}, "eval": None}}}
    return json.dumps({"variables": {"jobId": JOB, "event": event}, "query": document,
                       "operationName": "UpdateJobProgress"}, separators=(",", ":")).encode()


class PlainClient:
    """The same requests through http.client, one connection kept alive."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = {"Authorization": "Bearer " + TOKEN, "User-Agent": USER_AGENT}

    def post(self, path, body, content_type):
        headers = dict(self.headers, **{"Content-Type": content_type})
        self.conn.request("POST", path, body=body, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError("status %d" % r.status)
        return data

    def update_job_progress(self, body):
        reply = json.loads(self.post("/api/graphql", body, "application/json"))
        if not reply["data"]["updateJobProgress"]["success"]:
            raise RuntimeError("not successful")

    def upload_file(self, path):
        with open(path, "rb") as f:
            return self.upload_parts(os.path.getsize(path), lambda: f.read(PART))

    def upload_parts(self, size, next_part):
        parts = max(1, (size + PART - 1) // PART)
        init = json.dumps({"content_type": "application/octet-stream", "metadata": None,
                           "total_parts_count": parts}).encode()
        sid = json.loads(self.post("/api/v1/upload/init", init, "application/json"))["session_id"]
        for k in range(1, parts + 1):
            query = urllib.parse.urlencode({"session_id": sid, "part_number": k})
            self.post("/api/v1/upload/part?" + query, next_part(), "application/octet-stream")
        return sid


def rounds(n, first, second):
    """Runs the two measurements n times each, alternating which goes first."""
    a, b = [], []
    for i in range(n):
        if i % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b


def cpu_seconds(pid):
    """User and system CPU time of a process so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Measure:
    """One timed run of `fn`, which does `work` units: the rate, and the CPU each unit cost
    this process (the client, its threads included) and the simulator."""

    def __init__(self, sim, fn, work):
        self.sim, self.fn, self.work = sim, fn, work

    def __call__(self):
        sim_before, ours_before = cpu_seconds(self.sim.proc.pid), time.process_time()
        start = time.perf_counter()
        self.fn()
        elapsed = time.perf_counter() - start
        client = (time.process_time() - ours_before) / self.work
        served = (cpu_seconds(self.sim.proc.pid) - sim_before) / self.work
        self.sim.reset()  # the stored events and sessions would grow without end
        return self.work / elapsed, client, served


def fmt(xs):
    return "%9.1f (%.1f-%.1f)" % (statistics.median(xs), min(xs), max(xs))


def show(what, unit, cpu_unit, scale, ours, theirs):
    def column(runs):
        return [r[0] for r in runs]

    def cpu(runs, i):
        return statistics.median(r[i] for r in runs) * scale

    ratio = statistics.median(column(ours)) / statistics.median(column(theirs))
    print("%s, %s: ControlPlaneClient %s | http.client %s | ratio %.2fx" % (
        what, unit, fmt(column(ours)), fmt(column(theirs)), ratio))
    print("    CPU %s (median): client %.1f vs %.1f, simulator %.1f vs %.1f" % (
        cpu_unit, cpu(ours, 1), cpu(theirs, 1), cpu(ours, 2), cpu(theirs, 2)))


def load():
    return "load average %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (
        len(os.sched_getaffinity(0)),))


def main():
    print("%d rounds of %d calls, %d rounds of %d MiB; %s" % (
        ROUNDS, CALLS, UPLOAD_ROUNDS, UPLOAD_MIB, load()))
    # Parts are counted, neither hashed nor read: the service's SHA-256 and its copy of every
    # byte would weigh on both clients alike.
    sim = SimProcess("--api-key", TOKEN, "--no-alt", "--no-digest")
    try:
        cp = cc.ControlPlaneClient("http://127.0.0.1:%d" % sim.port, TOKEN, "proj")
        plain = PlainClient(sim.port)
        body = progress_body()
        # Warm both connections up.
        cp.update_job_progress(JOB, "train", 1000, 10)
        plain.update_job_progress(body)

        def ours_calls():
            for _ in range(CALLS):
                cp.update_job_progress(JOB, "train", 1000, 10)

        def theirs_calls():
            for _ in range(CALLS):
                plain.update_job_progress(body)

        if CALLS:
            ours, theirs = rounds(ROUNDS, Measure(sim, ours_calls, CALLS),
                                  Measure(sim, theirs_calls, CALLS))
            show("update_job_progress (blocking)", "calls/s", "us/call", 1e6, ours, theirs)
        if UPLOAD_MIB:
            upload(sim, cp, plain)
        print("after: " + load())
    finally:
        sim.close()


def upload(sim, cp, plain):
    with tempfile.NamedTemporaryFile(prefix="cp-bench-") as f:
        f.write(os.urandom(UPLOAD_MIB * MiB))
        f.flush()
        size_mb = UPLOAD_MIB * MiB / 1e6
        f.seek(0)
        data = memoryview(f.read())
        chunks = [data[i:i + PART] for i in range(0, len(data), PART)]
        from_memory = Measure(
            sim, lambda: plain.upload_parts(len(data), iter(chunks).__next__), size_mb)
        ours, theirs, ceiling = [], [], []
        # The third sends parts already in memory: no file is read, so it shows what a sender
        # gets through this machine's loopback at most.
        runs = [(ours, Measure(sim, lambda: cp.upload_file(f.name), size_mb)),
                (theirs, Measure(sim, lambda: plain.upload_file(f.name), size_mb)),
                (ceiling, from_memory)]
        for i in range(UPLOAD_ROUNDS):
            for out, measure in (runs if i % 2 == 0 else runs[::-1]):
                out.append(measure())
        show("upload_file %d MiB" % UPLOAD_MIB, "MB/s", "us/MB", 1e6, ours, theirs)
        print("    http.client with parts already in memory (no file reads): %s MB/s, "
              "%.2fx http.client reading the file" % (
                  fmt([r[0] for r in ceiling]),
                  statistics.median(r[0] for r in ceiling) /
                  statistics.median(r[0] for r in theirs)))


if __name__ == "__main__":
    main()
