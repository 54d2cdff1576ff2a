"""ControlPlaneClient against tools/control_plane_sim, side by side with Python's http.client
sending the same requests over one kept-alive connection: blocking update_job_progress calls
per second, upload_file throughput for a 200 MiB file (5 MiB parts) and download_file
throughput for a 200 MiB body, the transfers beside the curl command line (/usr/bin/curl, run
as a program: one process per transfer, its parts one after another on one connection). Each
round runs every client once, the order turning from round to round; each line shows the
median and the min-max over the rounds, then the CPU time each unit of work cost the client's
process (for curl and another build, that process) and the simulator (medians), and the ratios
of this build to the others. The upload also runs http.client with the parts already in
memory: no file is read, one copy of each byte fewer than any client reading the file makes,
so it is the most a sender reaches here.

The calls run over each transport of CP_BENCH_TRANSPORTS: `http`, `https-h1` (TLS, ALPN
http/1.1) and `https-h2` (TLS, HTTP/2, which http.client does not speak: it is measured over
HTTPS/1.1 beside it), and `nginx-h1`, `nginx-h2`: the same through nginx in front of the
simulator's plain listener (Debian's nginx; the simulator's own HTTP/2 listener costs more per
request than the clients). With `--compare DIR` the ControlPlaneClient of another build, whose
extension is in DIR (its build tree's python/ folder), runs in the same rounds, in a process
of its own.

Environment: CP_BENCH_ROUNDS (9), CP_BENCH_CALLS (1500 per round), CP_BENCH_UPLOAD_MIB (200),
CP_BENCH_DOWNLOAD_MIB (200), CP_BENCH_UPLOAD_ROUNDS (9, the transfers' rounds),
CP_BENCH_TRANSPORTS (http; with `https-h2` the download is measured over the simulator's
HTTP/2 listener too, beside curl --http2); 0 calls or 0 MiB leaves that part out. On a shared machine a
round of a few hundred calls is shorter than the pauses other work causes: rounds are long and
many so the medians hold still."""
import http.client
import json
import os
import resource
import shutil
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
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import real_proxies  # noqa: E402
TOKEN = "bench-token"
JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
USER_AGENT = "kestrali-client/0.13.1"
MiB = 1024 * 1024
PART = 5 * MiB

ROUNDS = int(os.environ.get("CP_BENCH_ROUNDS", "9"))
CALLS = int(os.environ.get("CP_BENCH_CALLS", "1500"))
UPLOAD_MIB = int(os.environ.get("CP_BENCH_UPLOAD_MIB", "200"))
DOWNLOAD_MIB = int(os.environ.get("CP_BENCH_DOWNLOAD_MIB", "200"))
UPLOAD_ROUNDS = int(os.environ.get("CP_BENCH_UPLOAD_ROUNDS", "9"))
CURL = shutil.which("curl", path="/usr/bin:/bin")
TRANSPORTS = [t for t in os.environ.get("CP_BENCH_TRANSPORTS", "http").split(",") if t]
LISTENERS = {"http": None, "https-h1": "tls_good", "https-h2": "h2"}
# The simulator's HTTP/2 listener (Python's h2) costs more per request than the clients: through
# nginx, which speaks HTTP/2 and HTTP/1.1 to the clients and plain HTTP/1.1 to the simulator,
# the clients are what is measured.
NGINX = {"nginx-h1": "h1", "nginx-h2": "h2"}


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
        self.port, self.ca = port, ca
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

    def download(self, path, dest):
        self.conn.request("GET", path, headers=self.headers)
        r = self.conn.getresponse()
        if r.status != 200:
            raise RuntimeError("status %d" % r.status)
        with open(dest, "wb") as f:
            shutil.copyfileobj(r, f, 1 << 20)


def rounds(n, measures):
    """Runs each of the (name, measurement) pairs once a round, n rounds, the order turning by
    one each round; the results by name."""
    results = {name: [] for name, _ in measures}
    for i in range(n):
        k = i % len(measures)
        for name, measure in measures[k:] + measures[:k]:
            results[name].append(measure())
    return results


def cpu_seconds(pid):
    """User and system CPU time of a process so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Measure:
    """One timed run of `fn`, which does `work` units: the rate, and the CPU each unit cost
    the client (this process, its threads included; with `elsewhere`, the CPU seconds that `fn`
    returns) and the simulator. `prepare` runs before the clock starts."""

    def __init__(self, sim, fn, work, elsewhere=False, prepare=None):
        self.sim, self.fn, self.work, self.elsewhere = sim, fn, work, elsewhere
        self.prepare = prepare

    def __call__(self):
        if self.prepare:
            self.prepare()
        sim_before, ours_before = cpu_seconds(self.sim.proc.pid), time.process_time()
        start = time.perf_counter()
        used = self.fn()
        elapsed = time.perf_counter() - start
        if not self.elsewhere:
            used = time.process_time() - ours_before
        client = used / self.work
        served = (cpu_seconds(self.sim.proc.pid) - sim_before) / self.work
        self.sim.reset()  # the stored events, sessions and files would grow without end
        return self.work / elapsed, client, served


def fmt(xs):
    return "%9.1f (%.1f-%.1f)" % (statistics.median(xs), min(xs), max(xs))


def show(what, unit, cpu_unit, scale, results):
    """The rates of each client, its CPU and the simulator's per unit, and how this build (the
    first) compares with each of the others."""
    def rate(name):
        return statistics.median(r[0] for r in results[name])

    def cpu(name, i=1):
        return statistics.median(r[i] for r in results[name]) * scale

    print("%s, %s:" % (what, unit))
    width = max(len(n) for n in results)
    for name, runs in results.items():
        print("    %-*s %s   CPU %s: client %.1f, simulator %.1f" % (
            width, name, fmt([r[0] for r in runs]), cpu_unit, cpu(name), cpu(name, 2)))
    first = next(iter(results))
    for name in list(results)[1:]:
        print("    %s / %s: rate %.2fx, client CPU %.2fx" % (
            first, name, rate(first) / rate(name), cpu(first) / cpu(name)))


class Worker:
    """A client in a process of its own (`--compare-worker`): the ControlPlaneClient of the
    build whose extension is in `python_dir`, or http.client. Told what to do (calls to an
    endpoint, an upload, a download), it does it and answers with the CPU seconds its process
    spent. Every client whose calls are compared runs in one of its own: one in the
    benchmark's process (the simulator's parent), or beside http.client's calls in one process,
    ran its calls at half the rate of the same build alone in a worker.
    """

    def __init__(self, python_dir):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--compare-worker",
             os.path.abspath(python_dir)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        if not reply:
            raise RuntimeError("the other build's process ended")
        return float(reply)

    def calls(self, endpoint, n):
        return self.ask("calls", endpoint, n)

    def plain_calls(self, port, ca, n):
        return self.ask("plain-calls", port, ca or "-", n)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def compare_worker():
    # Replies on a descriptor of their own: the module's log lines go to standard output.
    replies = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    clients = {}
    for line in sys.stdin:
        what, endpoint, *args = line.split()
        if what == "plain-upload":
            before = time.process_time()
            PlainClient(int(endpoint)).upload_file(args[0])
            print(time.process_time() - before, file=replies, flush=True)
            continue
        if what == "plain-download":
            before = time.process_time()
            PlainClient(int(endpoint)).download(args[0], args[1])
            print(time.process_time() - before, file=replies, flush=True)
            continue
        if what == "plain-calls":
            ca, n = args
            plain = clients.get((endpoint, ca))
            if plain is None:
                plain = clients[endpoint, ca] = PlainClient(int(endpoint), None if ca == "-" else ca)
                body = progress_body()
                plain.update_job_progress(body)
            before = time.process_time()
            for _ in range(int(n)):
                plain.update_job_progress(body)
            print(time.process_time() - before, file=replies, flush=True)
            continue
        cp = clients.get(endpoint)
        if cp is None:
            cp = clients[endpoint] = cc.ControlPlaneClient(endpoint, TOKEN, "proj")
            cp.update_job_progress(JOB, "train", 1000, 10)  # warm the connection up
        before = time.process_time()
        if what == "calls":
            for _ in range(int(args[0])):
                cp.update_job_progress(JOB, "train", 1000, 10)
        elif what == "upload":
            cp.upload_file(args[0])
        elif what == "download":
            cp.download_file(args[0], args[1])
        print(time.process_time() - before, file=replies, flush=True)


def load():
    return "load average %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (
        len(os.sched_getaffinity(0)),))


def main():
    compare = sys.argv[sys.argv.index("--compare") + 1] if "--compare" in sys.argv else None
    parts = []
    if CALLS:
        parts.append("%d rounds of %d calls over %s" % (ROUNDS, CALLS, ", ".join(TRANSPORTS)))
    if UPLOAD_MIB or DOWNLOAD_MIB:
        parts.append("%d rounds of a %d MiB upload and a %d MiB download" % (
            UPLOAD_ROUNDS, UPLOAD_MIB, DOWNLOAD_MIB))
    print("; ".join(parts + [load()]))
    if compare:
        print("compared with the build in " + compare)
    if not CURL:
        print("no curl command line in /usr/bin: the transfers are measured without it")
    tls = any(t != "http" for t in TRANSPORTS)
    front = None
    # Parts are counted, neither hashed nor read: the service's SHA-256 and its copy of every
    # byte would weigh on both clients alike.
    tls_dir = tempfile.TemporaryDirectory(prefix="cp-bench-tls-") if tls else None
    sim = SimProcess("--api-key", TOKEN, "--no-alt", "--no-digest",
                     *(["--tls-dir", tls_dir.name] if tls else []))
    other = ours = plain_worker = None
    ours_name = "this build" if compare else "ControlPlaneClient"
    try:
        if tls:
            os.environ["KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS"] = "[%s]" % (
                sim.listeners["ca"])
        ours = Worker(os.path.dirname(os.path.abspath(cc.__file__)))
        plain_worker = Worker(os.path.dirname(os.path.abspath(cc.__file__)))
        if compare:
            other = Worker(compare)
        if any(t in NGINX for t in TRANSPORTS):
            front = start_nginx(sim, tls_dir.name)
        body = progress_body()
        for transport in TRANSPORTS if CALLS else []:
            endpoint, plain = endpoints(transport, sim, front)
            measures = [(ours_name, Measure(
                sim, lambda endpoint=endpoint: ours.calls(endpoint, CALLS), CALLS, True))]
            if other:
                measures.append(("the other build", Measure(
                    sim, lambda endpoint=endpoint: other.calls(endpoint, CALLS), CALLS, True)))
            measures.append(("http.client" + (" (HTTPS/1.1)" if transport.endswith("h2") else ""),
                             Measure(sim, lambda plain=plain: plain_worker.plain_calls(
                                 plain.port, plain.ca, CALLS), CALLS, True)))
            show("update_job_progress (blocking, %s)" % transport, "calls/s", "us/call", 1e6,
                 rounds(ROUNDS, measures))
        if UPLOAD_MIB:
            upload(sim, ours_name, ours, other, plain_worker)
        if DOWNLOAD_MIB:
            download(sim, ours_name, ours, other, plain_worker)
            if "https-h2" in TRANSPORTS:
                download(sim, ours_name, ours, other, plain_worker, h2=True)
        print("after: " + load())
    finally:
        for worker in (ours, other, plain_worker):
            if worker:
                worker.close()
        if front:
            front.stop()
        sim.close()
        if tls_dir:
            tls_dir.cleanup()


class BenchNginx(real_proxies.Nginx):
    """The tests' nginx with limits no benchmark round reaches."""
    limits = {"h1": 1000000, "h2": 1000000}
    idle_s = 60


def start_nginx(sim, tls_dir):
    directory = os.path.join(tls_dir, "nginx")
    os.mkdir(directory)
    cert = real_proxies.proxy_certificate(tls_dir, directory)
    return BenchNginx(os.path.join(directory, "run"), cert, ("127.0.0.1", sim.port),
                      ("127.0.0.1", sim.port))


def endpoints(transport, sim, front):
    """The endpoint of ControlPlaneClient for a transport, and an http.client beside it (over
    HTTPS/1.1 where the transport is HTTP/2)."""
    ca = sim.listeners.get("ca")
    if transport in NGINX:
        return (front.url("direct", NGINX[transport]),
                PlainClient(front.ports["direct", "h1"], ca))
    listener = LISTENERS[transport]
    if listener is None:
        return sim.url, PlainClient(sim.port)
    plain = "tls_good" if transport == "https-h2" else listener
    return ("https://127.0.0.1:%s" % sim.listeners[listener],
            PlainClient(int(sim.listeners[plain]), ca))


def curl_args(output="/dev/null"):
    # No "Expect: 100-continue" (a round trip more per part, and the service's rules forbid it).
    return [CURL, "-sS", "--fail", "-o", output, "-H", "Authorization: Bearer " + TOKEN,
            "-A", USER_AGENT, "-H", "Expect:"]


def curl_upload(sim, path, size, parts_dir):
    """The parts of the file, split beforehand into files of their own, sent by one curl
    process one after another on one connection (the session opened by http.client); the CPU
    seconds curl spent."""
    plain = PlainClient(sim.port)
    count = max(1, (size + PART - 1) // PART)
    init = json.dumps({"content_type": "application/octet-stream", "metadata": None,
                       "total_parts_count": count}).encode()
    sid = json.loads(plain.post("/api/v1/upload/init", init, "application/json"))["session_id"]
    plain.conn.close()
    args = curl_args()
    for k in range(1, count + 1):
        if k > 1:
            args.append("--next")
            args += curl_args()[1:]
        query = urllib.parse.urlencode({"session_id": sid, "part_number": k})
        args += ["-X", "POST", "-H", "Content-Type: application/octet-stream", "-T",
                 os.path.join(parts_dir, "%d" % k), "%s/api/v1/upload/part?%s" % (sim.url, query)]
    before = children_cpu()
    subprocess.run(args, check=True)
    return children_cpu() - before


def upload(sim, ours_name, ours, other, plain_worker):
    plain = PlainClient(sim.port)
    with tempfile.TemporaryDirectory(prefix="cp-bench-") as d:
        path = os.path.join(d, "upload.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(UPLOAD_MIB * MiB))
        with open(path, "rb") as f:
            data = memoryview(f.read())
        chunks = [data[i:i + PART] for i in range(0, len(data), PART)]
        parts_dir = os.path.join(d, "parts")
        os.mkdir(parts_dir)
        for k, chunk in enumerate(chunks, 1):
            with open(os.path.join(parts_dir, "%d" % k), "wb") as f:
                f.write(chunk)
        size_mb = len(data) / 1e6
        measures = [(ours_name, Measure(
            sim, lambda: ours.ask("upload", sim.url, path), size_mb, True))]
        if other:
            measures.append(("the other build", Measure(
                sim, lambda: other.ask("upload", sim.url, path), size_mb, True)))
        measures.append(("http.client", Measure(
            sim, lambda: plain_worker.ask("plain-upload", sim.port, path), size_mb, True)))
        if CURL:
            measures.append(("curl command line", Measure(
                sim, lambda: curl_upload(sim, path, len(data), parts_dir), size_mb, True)))
        # Parts already in memory: no file is read, so it shows what a sender gets through
        # this machine's loopback at most.
        measures.append(("http.client, parts in memory", Measure(
            sim, lambda: plain.upload_parts(len(data), iter(chunks).__next__), size_mb)))
        show("upload_file %d MiB" % UPLOAD_MIB, "MB/s", "us/MB", 1e6,
             rounds(UPLOAD_ROUNDS, measures))


def download(sim, ours_name, ours, other, plain_worker, h2=False):
    """Over plain HTTP beside http.client, or with `h2` over the simulator's HTTP/2 listener
    (which http.client does not speak)."""
    base = "https://127.0.0.1:%s" % sim.listeners["h2"] if h2 else sim.url
    route = "/api/files/bench"
    url = base + route
    size = DOWNLOAD_MIB * MiB

    def seed():  # each measurement's end forgets the service's files
        sim.seed(files={route: {"generate": {"size": size, "seed": 7}}})

    def curl():
        before = children_cpu()
        tls = ["--http2", "--cacert", sim.listeners["ca"]] if h2 else []
        subprocess.run(curl_args(dest) + tls + [url], check=True)
        return children_cpu() - before

    # In memory where the machine has it: the disk's write-back would set the pace otherwise.
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="cp-bench-", dir=memory) as d:
        dest = os.path.join(d, "download.bin")
        size_mb = size / 1e6
        measures = [(ours_name, Measure(
            sim, lambda: ours.ask("download", base, url, dest), size_mb, True, seed))]
        if other:
            measures.append(("the other build", Measure(
                sim, lambda: other.ask("download", base, url, dest), size_mb, True, seed)))
        if not h2:
            measures.append(("http.client", Measure(
                sim, lambda: plain_worker.ask("plain-download", sim.port, route, dest), size_mb,
                True, seed)))
        if CURL:
            measures.append(("curl command line", Measure(sim, curl, size_mb, True, seed)))
        show("download_file %d MiB%s" % (DOWNLOAD_MIB, " (https-h2)" if h2 else ""), "MB/s",
             "us/MB", 1e6, rounds(UPLOAD_ROUNDS, measures))


if __name__ == "__main__":
    if "--compare-worker" in sys.argv:
        compare_worker()
    else:
        main()
