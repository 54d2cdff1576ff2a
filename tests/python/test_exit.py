"""The end of a recipe's process: whatever the module's threads are doing when the interpreter
exits (a Python thread waiting in a blocking call whose wait ends during the exit, a heartbeat
still sending), the process ends cleanly and promptly. Each case runs a recipe in a process of
its own."""
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
# A hang guard, not a speed check: today's exits take well under a second.
EXIT_GUARD_S = 30

sys.path.insert(0, os.path.join(ROOT, "tools", "control_plane_sim"))
from sim_process import SimProcess  # noqa: E402

PROGRESS_ANSWER = b'{"data":{"updateJobProgress":{"success":true,"message":null}}}'


def respond(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"\r\n%s" % (len(body), body))


class HoldingService:
    """A control plane on 127.0.0.1 that answers an upload's init at once but holds every other
    request once read in full. A recipe asks on the same port, with a first line `SYNC`, to hear
    when a request is held, and `RELEASE` lets the held ones go: answered (`answer`) or their
    connection closed (`close`)."""

    def __init__(self, release):
        self.release_with = release
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.held = []
        self.cond = threading.Condition()
        self.released = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data and b"\n" not in data[:8]:
            chunk = conn.recv(65536)
            if not chunk:
                return conn.close()
            data += chunk
        if data.startswith(b"SYNC"):
            with self.cond:
                self.cond.wait_for(lambda: self.held, timeout=EXIT_GUARD_S)
            conn.sendall(b"held\n")
            return conn.close()
        if data.startswith(b"RELEASE"):
            with self.cond:
                self.released = True
                self.cond.notify_all()
            return conn.close()
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return conn.close()
            body += chunk
        if b"/upload/init" in head.split(b"\r\n")[0]:
            respond(conn, b'{"session_id":"s1"}')
            return self._serve(conn)
        with self.cond:
            self.held.append(conn)
            self.cond.notify_all()
            self.cond.wait_for(lambda: self.released)
        try:
            if self.release_with == "answer":
                respond(conn, PROGRESS_ANSWER)
            conn.close()
        except OSError:
            pass

    def rearm(self):
        """Holds the next recipe's request again."""
        with self.cond:
            self.released = False
            self.held.clear()

    def close(self):
        with self.cond:
            self.released = True
            self.cond.notify_all()
        self.listener.close()


PRELUDE = """
import asyncio, os, signal, socket, sys, threading, time
import corvane_client as cc

def tell(service, word):
    with socket.create_connection(service) as s:
        s.sendall(word.encode() + b"\\n")
        if word == "SYNC":
            s.recv(16)

def end(how):
    # The wait ends during the exit: just as it begins.
    if how == "exit":
        sys.exit(0)
    raise KeyboardInterrupt
"""


def start_recipe(body, *args, env=None):
    """Starts the recipe in a process of its own; what it writes is read as one stream."""
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, env=dict(os.environ, NO_COLOR="1", **(env or {})))


def run_recipe(body, *args, env=None):
    """Runs the recipe to its end: its exit status and what it wrote."""
    proc = start_recipe(body, *args, env=env)
    output, _ = proc.communicate(timeout=EXIT_GUARD_S)
    return proc.returncode, output


def ended_cleanly(how, code, output):
    # An uncaught KeyboardInterrupt ends Python by SIGINT, once finalized, as it always does.
    expected = 0 if how == "exit" else -signal.SIGINT
    assert code == expected, output
    assert "panic" not in output and "terminate" not in output, output


BLOCKING_CALL = """
    url, port, call, how = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    service = ("127.0.0.1", port)
    cp = cc.ControlPlaneClient(url, "token", "proj")
    path = os.path.join(os.environ["WORK_DIR"], "part.bin")
    with open(path, "wb") as f:
        f.write(b"x" * 1000)
    def wait():
        if call == "mark_running":
            cp.mark_running("%s")
        else:
            cp.upload_file(path)
    threading.Thread(target=wait, daemon=True).start()
    tell(service, "SYNC")
    tell(service, "RELEASE")
    end(how)
""" % JOB


@pytest.mark.parametrize("how", ["exit", "interrupt"])
@pytest.mark.parametrize("release", ["answer", "close"])
@pytest.mark.parametrize("call", ["mark_running", "upload_file"])
def test_a_thread_in_a_blocking_call_whose_answer_arrives_at_exit(tmp_path, call, release, how):
    service = HoldingService(release)
    try:
        port = service.listener.getsockname()[1]
        for _ in range(3):
            code, output = run_recipe(BLOCKING_CALL, service.url, port, call, how,
                                      env={"WORK_DIR": str(tmp_path)})
            ended_cleanly(how, code, output)
            service.rearm()
    finally:
        service.close()


WORKER_WAIT = """
    url, pid, wait, how = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

    async def start():
        client = await cc.get_client(url, 1)
        fut = await client.model("m").spawn_inference_with_progress("m")
        return client, await fut.get()

    client, model = asyncio.run(start())
    os.kill(pid, signal.SIGSTOP)
    while open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "T":
        time.sleep(0.001)
    holder = [model]
    del model
    waiting = threading.Event()

    def wait_for_worker():
        waiting.set()
        if wait == "close":
            client.close()
        else:
            holder.pop()  # the last reference: the release waits for the worker's answer

    threading.Thread(target=wait_for_worker, daemon=True).start()
    waiting.wait()
    time.sleep(0.2)
    os.kill(pid, signal.SIGCONT)  # the answer comes while the interpreter exits
    end(how)
"""


@pytest.mark.parametrize("how", ["exit", "interrupt"])
@pytest.mark.parametrize("wait", ["close", "release"])
def test_a_thread_waiting_for_a_stopped_worker_at_exit(worker_sims, wait, how):
    for _ in range(3):
        sim = worker_sims()
        code, output = run_recipe(WORKER_WAIT, sim.url, sim.proc.pid, wait, how)
        ended_cleanly(how, code, output)
        sim.stop()


@pytest.fixture(scope="module")
def control_plane():
    sim = SimProcess()
    yield sim
    sim.close()


HEARTBEAT = """
    url, interval, before_exit, drop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    cp = cc.ControlPlaneClient(url, "token", "proj")
    cp.job_heartbeat("%s", interval)
    if drop == "drop":
        del cp  # its loop goes on: nothing can stop it now
    time.sleep(before_exit)
    end("exit")
""" % JOB


# Interval 1: the exits are spread over the moments the second beat may go out, so that some
# meet it in flight.
@pytest.mark.parametrize("interval,before_exit", [
    (0, [0.05, 0.1, 0.2, 0.3] * 2),
    (1, [0.97 + 0.002 * i for i in range(24)]),
])
@pytest.mark.parametrize("drop", ["keep", "drop"])
def test_a_heartbeat_still_running_at_exit(control_plane, interval, before_exit, drop):
    runs = [start_recipe(HEARTBEAT, control_plane.url, interval, t, drop,
                         env={"KESTRALI_LOGGING_LEVEL": "warn"})
            for t in before_exit]
    for proc in runs:
        output, _ = proc.communicate(timeout=EXIT_GUARD_S)
        ended_cleanly("exit", proc.returncode, output)
