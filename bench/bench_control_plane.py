"""ControlPlaneClient against tools/control_plane_sim, side by side with Python's http.client
sending the same requests over one kept-alive connection: blocking update_job_progress calls
per second, and upload_file throughput for a 200 MiB file (5 MiB parts). Rounds alternate
between the two clients; each line shows the median and the min-max over the rounds, then the
CPU time each unit of work cost the client's process and the simulator (medians). The upload
also runs http.client with the parts already in memory: no file is read, one copy of each byte
fewer than any client reading the file makes, so it is the most a sender reaches here.

The calls run over each transport of CP_BENCH_TRANSPORTS: `http`, `https-h1` (TLS, ALPN
http/1.1) and `https-h2` (TLS, HTTP/2, which http.client does not speak: ours alone). With
`--compare DIR` the calls (not the upload) run instead side by side with the ControlPlaneClient
of another build, whose extension is in DIR (its build tree's python/ folder), in a process of
its own: this build's first, the other second, rounds alternating.

Environment: CP_BENCH_ROUNDS (9), CP_BENCH_CALLS (1500 per round), CP_BENCH_UPLOAD_MIB (200),
CP_BENCH_UPLOAD_ROUNDS (9), CP_BENCH_TRANSPORTS (http); 0 calls or 0 MiB leaves that part out.
On a shared machine a round of a few hundred calls is shorter than the pauses other work
causes: rounds are long and many so the medians hold still."""
import http.client
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

if __name__ == "__main__" and "--compare-worker" in sys.argv:
    # The other build's module, ahead of whatever this interpreter would find first.
    sys.path.insert(0, sys.argv[sys.argv.index("--compare-worker") + 1])
import corvane_client as cc  # noqa: E402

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
TRANSPORTS = [t for t in os.environ.get("CP_BENCH_TRANSPORTS", "http").split(",") if t]
LISTENERS = {"http": None, "https-h1": "tls_good", "https-h2": "h2"}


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

    def __init__(self, port, ca=None):
        if ca:
            context = ssl.create_default_context(cafile=ca)
            context.set_alpn_protocols(["http/1.1"])
            self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=context)
        else:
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
    the client (this process, its threads included; with `elsewhere`, the CPU seconds that `fn`
    returns) and the simulator."""

    def __init__(self, sim, fn, work, elsewhere=False):
        self.sim, self.fn, self.work, self.elsewhere = sim, fn, work, elsewhere

    def __call__(self):
        sim_before, ours_before = cpu_seconds(self.sim.proc.pid), time.process_time()
        start = time.perf_counter()
        used = self.fn()
        elapsed = time.perf_counter() - start
        if not self.elsewhere:
            used = time.process_time() - ours_before
        client = used / self.work
        served = (cpu_seconds(self.sim.proc.pid) - sim_before) / self.work
        self.sim.reset()  # the stored events and sessions would grow without end
        return self.work / elapsed, client, served


def fmt(xs):
    return "%9.1f (%.1f-%.1f)" % (statistics.median(xs), min(xs), max(xs))


def show(what, unit, cpu_unit, scale, ours, theirs, names=("ControlPlaneClient", "http.client")):
    def column(runs):
        return [r[0] for r in runs]

    def cpu(runs, i):
        return statistics.median(r[i] for r in runs) * scale

    if not theirs:
        print("%s, %s: %s %s" % (what, unit, names[0], fmt(column(ours))))
        print("    CPU %s (median): client %.1f, simulator %.1f" % (
            cpu_unit, cpu(ours, 1), cpu(ours, 2)))
        return
    ratio = statistics.median(column(ours)) / statistics.median(column(theirs))
    print("%s, %s: %s %s | %s %s | ratio %.2fx" % (
        what, unit, names[0], fmt(column(ours)), names[1], fmt(column(theirs)), ratio))
    print("    CPU %s (median): client %.1f vs %.1f, simulator %.1f vs %.1f" % (
        cpu_unit, cpu(ours, 1), cpu(theirs, 1), cpu(ours, 2), cpu(theirs, 2)))


class OtherBuild:
    """The ControlPlaneClient of another build, in a process of its own (`--compare-worker`):
    told an endpoint and a number of calls, it makes them and answers with the CPU seconds its
    process spent."""

    def __init__(self, python_dir):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--compare-worker",
             os.path.abspath(python_dir)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)

    def calls(self, endpoint, n):
        self.proc.stdin.write("%s %d\n" % (endpoint, n))
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def compare_worker():
    # Replies on a descriptor of their own: the module's log lines go to standard output.
    replies = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    clients = {}
    for line in sys.stdin:
        endpoint, n = line.split()
        cp = clients.get(endpoint)
        if cp is None:
            cp = clients[endpoint] = cc.ControlPlaneClient(endpoint, TOKEN, "proj")
            cp.update_job_progress(JOB, "train", 1000, 10)  # warm the connection up
        before = time.process_time()
        for _ in range(int(n)):
            cp.update_job_progress(JOB, "train", 1000, 10)
        print(time.process_time() - before, file=replies, flush=True)


def load():
    return "load average %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (
        len(os.sched_getaffinity(0)),))


def main():
    compare = sys.argv[sys.argv.index("--compare") + 1] if "--compare" in sys.argv else None
    print("%d rounds of %d calls over %s, %d rounds of %d MiB; %s" % (
        ROUNDS, CALLS, ", ".join(TRANSPORTS), 0 if compare else UPLOAD_ROUNDS, UPLOAD_MIB,
        load()))
    if compare:
        print("compared with the build in " + compare)
    tls = any(t != "http" for t in TRANSPORTS)
    # Parts are counted, neither hashed nor read: the service's SHA-256 and its copy of every
    # byte would weigh on both clients alike.
    tls_dir = tempfile.TemporaryDirectory(prefix="cp-bench-tls-") if tls else None
    sim = SimProcess("--api-key", TOKEN, "--no-alt", "--no-digest",
                     *(["--tls-dir", tls_dir.name] if tls else []))
    other = None
    try:
        if tls:
            os.environ["KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS"] = "[%s]" % (
                sim.listeners["ca"])
        if compare:
            other = OtherBuild(compare)
        body = progress_body()
        for transport in TRANSPORTS:
            listener = LISTENERS[transport]
            port = sim.port if listener is None else int(sim.listeners[listener])
            scheme = "http" if listener is None else "https"
            endpoint = "%s://127.0.0.1:%d" % (scheme, port)
            cp = cc.ControlPlaneClient(endpoint, TOKEN, "proj")
            cp.update_job_progress(JOB, "train", 1000, 10)  # warm the connection up

            def ours_calls(cp=cp):
                for _ in range(CALLS):
                    cp.update_job_progress(JOB, "train", 1000, 10)

            if not CALLS:
                continue
            what = "update_job_progress (blocking, %s)" % transport
            if other:
                ours, theirs = rounds(ROUNDS, Measure(sim, ours_calls, CALLS),
                                      Measure(sim, lambda: other.calls(endpoint, CALLS), CALLS, True))
                show(what, "calls/s", "us/call", 1e6, ours, theirs,
                     ("this build", "the other build"))
            elif transport == "https-h2":
                ours = [Measure(sim, ours_calls, CALLS)() for _ in range(ROUNDS)]
                show(what, "calls/s", "us/call", 1e6, ours, None)
            else:
                plain = PlainClient(port, sim.listeners["ca"] if listener else None)
                plain.update_job_progress(body)

                def theirs_calls(plain=plain):
                    for _ in range(CALLS):
                        plain.update_job_progress(body)

                ours, theirs = rounds(ROUNDS, Measure(sim, ours_calls, CALLS),
                                      Measure(sim, theirs_calls, CALLS))
                show(what, "calls/s", "us/call", 1e6, ours, theirs)
        if UPLOAD_MIB and not compare:
            upload(sim, cc.ControlPlaneClient(sim.url, TOKEN, "proj"), PlainClient(sim.port))
        print("after: " + load())
    finally:
        if other:
            other.close()
        sim.close()
        if tls_dir:
            tls_dir.cleanup()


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
    if "--compare-worker" in sys.argv:
        compare_worker()
    else:
        main()
