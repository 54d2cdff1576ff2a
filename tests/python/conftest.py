"""Puts the built extensions on sys.path (the module itself and the test-only extensions),
starts the local simulators for the tests that talk to them over a real connection, and reads
back what the in-process fake sessions recorded."""
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

_build = os.environ.get("CORVANE_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release")
for sub in ("python", "python_testing"):
    path = os.path.abspath(os.path.join(_build, sub))
    if path not in sys.path:
        sys.path.insert(0, path)

# A suite started in the background of a shell without job control inherits SIGINT ignored, and
# so would every recipe it starts: the Ctrl-C tests need it delivered. A handled signal is reset
# to the default in a child at exec, so this also reaches the recipes.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# ---------------------------------------------------------------- worker_sim

WORKER_SIM = os.path.abspath(os.path.join(_build, "tools", "worker_sim", "worker_sim"))


class WorkerSim:
    """One worker_sim process on an ephemeral loopback port. With a directory it records every
    exchange there (and plays `script`, its JSON script); `stop()` ends the process and returns
    the recording."""

    def __init__(self, directory=None, script=None):
        args = [WORKER_SIM, "--port", "0"]
        self.record = None
        if directory is not None:
            directory.mkdir()
            self.record = directory / "record.json"
            args += ["--record", str(self.record)]
            if script is not None:
                path = directory / "script.json"
                path.write_text(json.dumps(script))
                args += ["--script", str(path)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        port = None
        while port is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                break
            line = self.proc.stdout.readline()
            if not line:  # the sim exited
                break
            if line.startswith("LISTENING "):
                port = int(line.split()[1])
        if port is None:
            self.stop()
            pytest.fail("worker_sim did not start")
        self.url = f"ws://127.0.0.1:{port}"

    def freeze(self):
        """Stops the worker and waits until it is stopped: no reply comes from it until thaw()."""
        os.kill(self.proc.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    return
        pytest.fail("worker_sim did not stop")

    def thaw(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a frozen sim could not act on the SIGTERM
            self.proc.terminate()
            self.proc.wait(timeout=30)
        if self.record is not None and self.record.exists():
            return json.loads(self.record.read_text())
        return None


@pytest.fixture
def worker_sims(tmp_path):
    """Starts recording worker_sim processes, `start(script=None)`; all end with the test."""
    started = []

    def start(script=None):
        sim = WorkerSim(tmp_path / f"worker_sim{len(started)}", script)
        started.append(sim)
        return sim
    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def worker_sim(worker_sims):
    """One recording worker_sim for the test."""
    return worker_sims()


@pytest.fixture
def reap_child():
    """`reap(pid, limit_s)`: a forked child's exit code, or None once it has been killed for
    running past the limit (a hang fails its test instead of stopping the suite)."""
    def reap(pid, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.002)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return None
    return reap


async def read_progress(fut):
    """A spawn future's progress values from the next unread one up to the end."""
    seen = [await fut._await_progress()]
    while seen[-1] < 1.0:
        seen.append(await fut._await_progress())
    return seen


# ---------------------------------------------------------------- control_plane_sim

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "control_plane_sim"))
from sim_process import SimProcess  # noqa: E402


@pytest.fixture(scope="module")
def control_plane():
    """The local control-plane service, one per test module."""
    sim = SimProcess()
    yield sim
    sim.close()


# ---------------------------------------------------------------- threads


def threads():
    """{thread id: name} of this process's threads; one that ends meanwhile is left out."""
    found = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                found[tid] = f.read().strip()
        except FileNotFoundError:
            pass
    return found


# ---------------------------------------------------------------- values with a user's hooks


class Emptying:
    """A value whose conversion empties a container of the caller's (`clear`, its clear method):
    read as a number (`__index__`) or as a one-item sequence (`__getitem__`), whichever the
    converter takes; either way it gives `value`."""

    def __init__(self, clear, value=1):
        self.clear, self.value = clear, value

    def __index__(self):
        self.clear()
        return self.value

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        self.clear()
        return self.value


# ---------------------------------------------------------------- recorded requests


def _kind_and_payload(request):
    kind, payload = next(iter(request.items()))
    if kind == "FrontRequest":
        kind, payload = next(iter(next(iter(payload.values())).items()))
    return kind, payload


def recorded_requests(session):
    """(kind, payload) of each request the fake session recorded (its `requests()`, JSON texts),
    in order; a front request by its kind inside the family (ModelReq or GeneralReq)."""
    return [_kind_and_payload(json.loads(text)) for text in session.requests()]


def worker_requests(record):
    """(kind, payload) of each request in a worker_sim record, in the order the worker processed
    them; a front request by its kind inside the family."""
    return [_kind_and_payload(r["request"]) for r in record["requests"]]
