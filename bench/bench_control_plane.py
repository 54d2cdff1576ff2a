"""ControlPlaneClient against tools/control_plane_sim, side by side with Python's http.client
sending the same requests over one kept-alive connection: blocking update_job_progress calls
per second, and upload_file throughput for a 200 MiB file (5 MiB parts). Rounds alternate
between the two clients; each line shows the median and the min-max over the rounds.

Environment: CP_BENCH_ROUNDS (7), CP_BENCH_CALLS (400 per round), CP_BENCH_UPLOAD_MIB (200),
CP_BENCH_UPLOAD_ROUNDS (5)."""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import corvane_client as cc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "bench-token"
JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
USER_AGENT = "kestrali-client/0.13.1"
MiB = 1024 * 1024
PART = 5 * MiB

ROUNDS = int(os.environ.get("CP_BENCH_ROUNDS", "7"))
CALLS = int(os.environ.get("CP_BENCH_CALLS", "400"))
UPLOAD_MIB = int(os.environ.get("CP_BENCH_UPLOAD_MIB", "200"))
UPLOAD_ROUNDS = int(os.environ.get("CP_BENCH_UPLOAD_ROUNDS", "5"))


class Sim:
    def __init__(self):
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                    "all_proxy"):
            os.environ.pop(var, None)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,127.0.0.2,localhost"
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools/control_plane_sim/control_plane_sim.py"),
             "--api-key", TOKEN, "--no-alt"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        self.port = int(words[1])
        self.control = int(dict(w.split("=", 1) for w in words[2:])["control"])

    def reset(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(urllib.request.Request(
                "http://127.0.0.1:%d/__sim/reset" % self.control, data=b"{}")) as r:
            r.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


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
        size = os.path.getsize(path)
        parts = max(1, (size + PART - 1) // PART)
        init = json.dumps({"content_type": "application/octet-stream", "metadata": None,
                           "total_parts_count": parts}).encode()
        sid = json.loads(self.post("/api/v1/upload/init", init, "application/json"))["session_id"]
        with open(path, "rb") as f:
            for k in range(1, parts + 1):
                query = urllib.parse.urlencode({"session_id": sid, "part_number": k})
                self.post("/api/v1/upload/part?" + query, f.read(PART),
                          "application/octet-stream")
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


def show(what, unit, ours, theirs):
    def fmt(xs):
        return "%10.1f  (%.1f-%.1f)" % (statistics.median(xs), min(xs), max(xs))

    ratio = statistics.median(ours) / statistics.median(theirs)
    print("%-40s ControlPlaneClient %s | http.client %s %s | ratio %.2fx" % (
        what, fmt(ours), fmt(theirs), unit, ratio))


def main():
    sim = Sim()
    try:
        cp = cc.ControlPlaneClient("http://127.0.0.1:%d" % sim.port, TOKEN, "proj")
        plain = PlainClient(sim.port)
        body = progress_body()
        # Warm both connections up.
        cp.update_job_progress(JOB, "train", 1000, 10)
        plain.update_job_progress(body)

        def ours_calls():
            start = time.perf_counter()
            for _ in range(CALLS):
                cp.update_job_progress(JOB, "train", 1000, 10)
            rate = CALLS / (time.perf_counter() - start)
            sim.reset()  # the stored events would grow without end
            return rate

        def theirs_calls():
            start = time.perf_counter()
            for _ in range(CALLS):
                plain.update_job_progress(body)
            rate = CALLS / (time.perf_counter() - start)
            sim.reset()
            return rate

        ours, theirs = rounds(ROUNDS, ours_calls, theirs_calls)
        show("update_job_progress (blocking)", "calls/s", ours, theirs)

        with tempfile.NamedTemporaryFile(prefix="cp-bench-") as f:
            f.write(os.urandom(UPLOAD_MIB * MiB))
            f.flush()
            size_mb = UPLOAD_MIB * MiB / 1e6

            def ours_upload():
                start = time.perf_counter()
                cp.upload_file(f.name)
                rate = size_mb / (time.perf_counter() - start)
                sim.reset()
                return rate

            def theirs_upload():
                start = time.perf_counter()
                plain.upload_file(f.name)
                rate = size_mb / (time.perf_counter() - start)
                sim.reset()
                return rate

            ours, theirs = rounds(UPLOAD_ROUNDS, ours_upload, theirs_upload)
            show("upload_file %d MiB" % UPLOAD_MIB, "MB/s", ours, theirs)
    finally:
        sim.close()


if __name__ == "__main__":
    main()
