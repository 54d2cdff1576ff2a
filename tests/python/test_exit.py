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

JOB = "67e55044-10b1-426f-9247-bb680e5fe0c8"
# A hang guard, not a speed check: today's exits take well under a second.
EXIT_GUARD_S = 30
# The recipes may run under another interpreter than the tests (its build on PYTHONPATH too).
RECIPE_PYTHON = os.environ.get("CORVANE_RECIPE_PYTHON", sys.executable)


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
import asyncio, atexit, os, signal, socket, sys, threading, time
{before_import}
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


def start_recipe(body, *args, env=None, before_import=""):
    """Starts the recipe in a process of its own; what it writes is read as one stream.
    `before_import` runs before the module is imported."""
    code = (textwrap.dedent(PRELUDE).replace("{before_import}", textwrap.dedent(before_import))
            + textwrap.dedent(body))
    return subprocess.Popen(
        [RECIPE_PYTHON, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, env=dict(os.environ, NO_COLOR="1", **(env or {})))


def run_recipe(body, *args, env=None, before_import=""):
    """Runs the recipe to its end: its exit status and what it wrote."""
    proc = start_recipe(body, *args, env=env, before_import=before_import)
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
    runs_against_a_stopped_worker(worker_sims, WORKER_WAIT, wait, how)


def runs_against_a_stopped_worker(worker_sims, script, arg, how):
    """The recipe three times, each against a worker of its own that the recipe stops; each run
    ends cleanly. Returns the outputs."""
    outputs = []
    for _ in range(3):
        sim = worker_sims()
        code, output = run_recipe(script, sim.url, sim.proc.pid, arg, how)
        ended_cleanly(how, code, output)
        outputs.append(output)
        sim.stop()
    return outputs


WAITING_IN_CYCLES = """
    url, pid, collect, how = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    import gc, warnings
    warnings.simplefilter("ignore", ResourceWarning)  # the abandoned loop says so

    async def start():
        client = await cc.get_client(url, 1)
        fut = await client.model("m").spawn_inference_with_progress("m")
        return client, await fut.get()

    client, model = asyncio.run(start())
    os.kill(pid, signal.SIGSTOP)
    while open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "T":
        time.sleep(0.001)

    async def park(n):
        tasks = [asyncio.ensure_future(model.tokenize("a")) for _ in range(n)]
        for _ in range(5):
            await asyncio.sleep(0)

    # A loop abandoned with calls waiting: task, coroutine and future form a cycle.
    loop = asyncio.new_event_loop()
    loop.run_until_complete(park(20))
    del loop
    # A daemon thread's loop still running with calls waiting when the interpreter exits.
    started = threading.Event()

    def run_forever():
        loop = asyncio.new_event_loop()
        loop.run_until_complete(park(20))
        started.set()
        loop.run_forever()

    threading.Thread(target=run_forever, daemon=True).start()
    started.wait()
    if collect == "now":
        gc.collect()
    os.kill(pid, signal.SIGCONT)  # late replies for dropped slots arrive during the exit
    end(how)
"""


@pytest.mark.parametrize("how", ["exit", "interrupt"])
@pytest.mark.parametrize("collect", ["now", "at_exit"])
def test_calls_waiting_in_abandoned_loops_at_exit(worker_sims, collect, how):
    # Their coroutines are collected with their tasks, before the exit or by its last collection.
    for output in runs_against_a_stopped_worker(worker_sims, WAITING_IN_CYCLES, collect, how):
        assert "Fatal" not in output, output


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


# ---- what runs while the interpreter exits --------------------------------------------------

RELEASE_LATER = """
    def release_later(service, after):
        def go():
            time.sleep(after)
            tell(service, "RELEASE")
        threading.Thread(target=go, daemon=True).start()
"""

# An exit handler that waits for a thread in a blocking call, registered before or after the
# module's import: it runs before or after whatever the module does at exit.
JOIN_WORKER = """
    def join_worker():
        worker.join()
        print("joined", outcome, flush=True)
    if sys.argv[3] == "before":
        atexit.register(join_worker)
"""

JOIN_AT_EXIT = RELEASE_LATER + """
    url, port, when = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    service = ("127.0.0.1", port)
    cp = cc.ControlPlaneClient(url, "token", "proj")
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(cp.mark_running("%s")), daemon=True)
    worker.start()
    if when == "after":
        atexit.register(join_worker)
    tell(service, "SYNC")
    release_later(service, 0.5)  # answered while the exit handlers run
    sys.exit(0)
""" % JOB

# logging's own exit handler (registered at its import, nearly always before the module's)
# takes each handler's lock, which a handler sending through the control plane holds.
LOGGING_AT_EXIT = RELEASE_LATER + """
    url, port = sys.argv[1], int(sys.argv[2])
    service = ("127.0.0.1", port)
    cp = cc.ControlPlaneClient(url, "token", "proj")

    class ProgressHandler(logging.Handler):
        def emit(self, record):
            cp.mark_running("%s")
            print("emitted", flush=True)

    log = logging.getLogger("recipe")
    log.propagate = False
    log.addHandler(ProgressHandler())
    threading.Thread(target=log.warning, args=("step",), daemon=True).start()
    tell(service, "SYNC")
    release_later(service, 0.5)
    sys.exit(0)
""" % JOB


@pytest.mark.parametrize("body,before_import,when,shown", [
    (JOIN_AT_EXIT, JOIN_WORKER, "before", "joined [None]"),
    (JOIN_AT_EXIT, JOIN_WORKER, "after", "joined [None]"),
    (LOGGING_AT_EXIT, "import logging", "-", "emitted"),
], ids=["atexit-before-import", "atexit-after-import", "logging-handler"])
def test_a_blocking_call_answered_while_exit_handlers_run_returns(body, before_import, when,
                                                                   shown):
    service = HoldingService("answer")
    try:
        port = service.listener.getsockname()[1]
        for _ in range(3):
            code, output = run_recipe(body, service.url, port, when, before_import=before_import)
            ended_cleanly("exit", code, output)
            assert shown in output, output
            service.rearm()
    finally:
        service.close()


# The grader package: slow to import, or slow to validate by sleeping (at once or in naps, each
# asking for the interpreter lock back) or by computing.
GRADER_PACKAGE = """
import sys, time
if sys.argv[2] == "import":
    time.sleep(0.3)

class KestraliGrader:
    @classmethod
    def model_validate(cls, d):
        if sys.argv[2] == "sleep":
            time.sleep(0.3)
        elif sys.argv[2] == "naps":
            for _ in range(300):
                time.sleep(0.001)
        elif sys.argv[2] == "compute":
            until = time.monotonic() + 0.3
            while time.monotonic() < until:
                pass
        return d
"""

GRADER_AT_EXIT = """
    url, work, package_dir, where = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    import types
    runtime = types.ModuleType("corvane_client.runtime")
    runtime.__path__ = [package_dir]
    sys.modules["corvane_client.runtime"] = runtime
    cp = cc.ControlPlaneClient(url, "token", "proj")

    async def main():
        asyncio.ensure_future(cp.get_grader_config("g"))
        await asyncio.sleep(0)  # the query goes out
        time.sleep(0.1)  # its answer arrives meanwhile
        print("exiting", flush=True)
        sys.exit(0)  # the recipe fails before awaiting it

    async def queries():
        while True:
            await asyncio.gather(*[cp.get_grader_config("g") for _ in range(8)])

    if where == "main":
        asyncio.run(main())
    # Loops of their own in daemon threads: CPython ends such a thread that runs Python (the
    # grader object is built on the loop's thread) once the interpreter finalizes.
    for _ in range(4):
        threading.Thread(target=asyncio.run, args=(queries(),), daemon=True).start()
    time.sleep(0.5)
    print("exiting", flush=True)
    sys.exit(0)
"""


@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("work", ["sleep", "naps", "compute", "import"])
def test_a_grader_query_answered_as_the_recipe_ends(control_plane, tmp_path, work, where):
    control_plane.seed("GetGrader", "g", {
        "id": "99999999-8888-4777-8666-555555555555", "key": "k", "name": "G",
        "graderType": "REMOTE", "graderConfig": {
            "__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"}})
    (tmp_path / "data.py").write_text(GRADER_PACKAGE)
    for _ in range(3):
        code, output = run_recipe(GRADER_AT_EXIT, control_plane.url, work, tmp_path, where)
        ended_cleanly("exit", code, output)
        assert "exiting" in output, output


# ---- Python run by an argument's conversion --------------------------------------------------

# Eight daemon threads call the module in a loop with an argument whose conversion runs Python
# that gives the lock away (2 ms naps), so most are inside that Python, called from the module's
# own frames, when CPython ends them at the exit.
CONVERSION_AT_EXIT = """
    kind, url, cp_url = sys.argv[1], sys.argv[2], sys.argv[3]

    class Seq:  # neither a list nor a tuple: the conversion copies its items
        def __init__(self, items):
            self.items = items
        def __len__(self):
            return len(self.items)
        def __getitem__(self, i):
            return self.items[i]

    class Int:
        def __index__(self):
            time.sleep(0.002)
            return 1

    class Float:
        def __float__(self):
            time.sleep(0.002)
            return 0.5

    class Kind(str):
        def lower(self):
            time.sleep(0.002)
            return str.lower(self)

    class Object(dict):  # its items are copied out by the conversion
        pass

    class Impostor:  # isinstance() asks the object itself for its class
        @property
        def __class__(self):
            time.sleep(0.002)
            return Impostor

    class Name:
        def __str__(self):
            time.sleep(0.002)
            return "Named"

    class Meta(type):
        @property
        def __name__(cls):  # not a str: its text is the user's __str__
            return Name()

    class Named(metaclass=Meta):
        pass

    def refused(call):
        try:
            call()
        except Exception:
            pass

    class Record:
        @classmethod
        def model_json_schema(cls):
            return {"type": "object"}
        def model_dump_json(self):
            time.sleep(0.002)
            return "{}"

    class Slow:  # freed where the module lets go of it last
        def __del__(self):
            time.sleep(0.002)

    class Raising:
        def __index__(self):
            raise ValueError(Slow())

    class Checking(type):
        def __subclasscheck__(cls, sub):
            time.sleep(0.002)
            return type.__subclasscheck__(cls, sub)

    class Checked(Exception, metaclass=Checking):
        pass

    class RaisingChecked:
        def __index__(self):
            raise Checked("no")

    class Lookup(type):
        def __getattr__(cls, name):
            time.sleep(0.002)
            raise AttributeError(name)

    class Foreign(metaclass=Lookup):
        pass

    def dropped_metadata():
        t = cc.StringThread(metadata=Slow())
        t.metadata = None

    def discarded_error():  # the conversion drops the error of `__index__`, last holder of Slow
        thread = cc.StringThread(metadata={"a": Raising()})
        sample = cc.EvalSample(cc.EvalSampleInteraction(thread), [], "ds")
        cc.EvaluationArtifactBase("n", "u", "id").samples_to_kestrali_json([sample])

    def open_files():
        with open(os.devnull) as f:  # a file freed (and closed) with its last holder
            pass
        cc.StringThread(metadata={"f": open(os.devnull)})
        cc.Tool("t", "d", {"f": open(os.devnull)})

    async def start():
        client = await cc.get_client(url, 1)
        fut = await client.model("m").spawn_inference_with_progress("m%%d" %% os.getpid())
        return client, await fut.get()

    client, model = asyncio.run(start())
    cp = cc.ControlPlaneClient(cp_url, "token", "proj")
    calls = {
        "index": lambda: model.detokenize(Seq([Int()] * 4)).close(),
        "float": lambda: model.char_to_token_rewards("abcd", Seq([Float()] * 4)).close(),
        "text": lambda: cp.register_job_artifact(
            "%s", "%s", "n", Kind("eval")),
        "json": lambda: client.model("m").extra_params(
            x=Object(a=[Int(), Float()], b=Int())),
        "model_dump_json": lambda: cc.StringThread().structured(Record()),
        "instance_check": lambda: refused(lambda: model.tools(Seq([Impostor()]))),
        "type_name": lambda: refused(lambda: model.tools(Seq([Named()]))),
        "finalizer": dropped_metadata,
        "open_file": open_files,
        "exception_holding": lambda: refused(lambda: model.detokenize(Seq([Raising()]))),
        "discarded_error": discarded_error,
        "error_subclass_check": lambda: refused(lambda: model.detokenize([RaisingChecked()])),
    }

    async def awaiting():
        while True:
            await model.detokenize(Seq([Int()] * 4))

    async def unretrieved_future():
        # The awaitable's future holds an error nobody takes: freeing it runs the loop's
        # exception handler, the user's own, which gives the lock away.
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: time.sleep(0.002))
        while True:
            call = model.detokenize(Seq([Int()] * 4))
            try:
                fut = call.send(None)
            except StopIteration:
                continue
            fut.set_exception(ValueError("never taken"))
            del fut
            del call

    async def foreign_self():  # the query starts on a running loop
        while True:
            for method in ("get_model_config", "get_dataset_config", "get_grader_config"):
                try:
                    await getattr(cc.ControlPlaneClient, method)(Foreign(), "k")
                except Exception:
                    pass

    def loop():
        if kind == "awaitable":
            asyncio.run(awaiting())
        if kind == "foreign_self":
            asyncio.run(foreign_self())
        if kind == "unretrieved_future":
            asyncio.run(unretrieved_future())
        while True:
            calls[kind]()

    for _ in range(8):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    print("exiting", flush=True)
    sys.exit(0)
""" % (JOB, "11111111-2222-4333-8444-555555555555")


@pytest.mark.parametrize("kind", ["index", "float", "text", "json", "model_dump_json",
                                  "instance_check", "type_name", "awaitable", "finalizer",
                                  "open_file", "exception_holding", "discarded_error",
                                  "error_subclass_check",
                                  "foreign_self", "unretrieved_future"])
def test_threads_in_python_called_by_an_argument_conversion_at_exit(worker_sim, control_plane,
                                                                     kind):
    # Before the exit parked such threads there, most runs of each kind crashed.
    for _ in range(3):
        runs = [start_recipe(CONVERSION_AT_EXIT, kind, worker_sim.url, control_plane.url,
                             env={"KESTRALI_LOGGING_LEVEL": "error"}) for _ in range(4)]
        for proc in runs:
            output, _ = proc.communicate(timeout=EXIT_GUARD_S)
            ended_cleanly("exit", proc.returncode, output)
            assert "exiting" in output, output


# ---- fork -----------------------------------------------------------------------------------

FORK = """
    kind, child_does, url = sys.argv[1], sys.argv[2], sys.argv[3]

    async def open_session(name):
        client = await cc.get_client(url, 1)
        fut = await client.model("m").spawn_inference_with_progress(name)
        return client, await fut.get()

    def make(name):
        if kind == "control_plane":
            return cc.ControlPlaneClient(url, "token", "proj"), None
        return asyncio.run(open_session(name))

    def use(obj, model):
        if kind == "control_plane":
            obj.mark_running("%s")
        else:
            print("tokens:", asyncio.run(model.tokenize("hi")), flush=True)

    obj, model = make("parent")
    use(obj, model)
    pid = os.fork()
    if pid == 0:
        if child_does == "own":
            use(*make("child"))
            print("child: own object used", flush=True)
        elif child_does == "call":
            try:
                use(obj, model)
            except cc.CorvaneError as e:
                print("child:", e, flush=True)
        sys.exit(0)
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child hung", flush=True)
            sys.exit(3)
        time.sleep(0.01)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
    use(obj, model)  # the parent's objects still work
""" % JOB


@pytest.mark.parametrize("child_does,shown", [
    ("exit", None),
    ("own", "child: own object used"),
    ("call", "in another process (before a fork)"),
])
@pytest.mark.parametrize("kind", ["control_plane", "session"])
def test_a_forked_child_ends_normally(request, control_plane, kind, child_does, shown):
    url = (control_plane.url if kind == "control_plane"
           else request.getfixturevalue("worker_sim").url)
    code, output = run_recipe(FORK, kind, child_does, url)
    ended_cleanly("exit", code, output)
    assert "child status 0" in output, output
    assert "deallocating" not in output, output  # the child leaves the parent's model alone
    if shown:
        assert shown in output, output


# Standard output is a pipe nobody reads, full: a thread's log line blocks in its write, holding
# what serialises the lines, when the process forks.
FORK_WHILE_LOGGING = """
    url = sys.argv[1]
    out = os.fdopen(os.dup(1), "w", buffering=1)
    r, w = os.pipe()
    os.dup2(w, 1)
    os.set_blocking(1, False)
    try:
        while True:
            os.write(1, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(1, True)
    cp = cc.ControlPlaneClient(url, "token", "proj")
    threading.Thread(target=cp.mark_running, args=("%s",), daemon=True).start()
    time.sleep(0.5)
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        cc.ControlPlaneClient(url, "token", "proj").mark_running("%s")
        out.write("child: own client used\\n")
        sys.exit(0)
    deadline = time.monotonic() + 10
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            out.write("child hung\\n")
            break
        time.sleep(0.01)
    sys.exit(0)
""" % (JOB, JOB)


def test_a_forked_child_logs_although_a_parent_thread_was_writing_a_line(control_plane):
    code, output = run_recipe(FORK_WHILE_LOGGING, control_plane.url,
                              env={"KESTRALI_LOGGING_LEVEL": "debug"})
    ended_cleanly("exit", code, output)
    assert "child: own client used" in output, output


# Threads of the parent run the pools when the process forks, again and again: blocking calls on
# one shared client and image downloads (whose clients the process keeps for its life). The child
# downloads images with clients of its own, uses a client of its own, is told that the parent's
# cannot be used there, and lets it go; the parent's objects go on working.
FORK_WHILE_POOLS_RUN = """
    import base64, http.server
    url = sys.argv[1]
    png = base64.b64decode(sys.argv[2])

    class Image(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(png)))
            self.end_headers()
            self.wfile.write(png)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Image)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    image = "http://127.0.0.1:%%d/red.png" %% server.server_address[1]

    def load_image():
        frags = [("user", [{"type": "image", "url": image}])]
        t = asyncio.run(cc.StringThread.from_fragments(frags))
        return t.get_fragments()[0][1][0]["type"]

    cp = cc.ControlPlaneClient(url, "token", "proj")
    load_image()
    stop = threading.Event()

    def calls():
        while not stop.is_set():
            cp.mark_running("%s")

    def images():
        while not stop.is_set():
            load_image()

    workers = [threading.Thread(target=f) for f in [calls] * 6 + [images] * 2]
    for t in workers:
        t.start()
    for n in range(5):
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            print("child %%d: image %%s" %% (n, load_image()), flush=True)
            cc.ControlPlaneClient(url, "token", "proj").mark_running("%s")
            try:
                cp.mark_running("%s")
            except cc.CorvaneError as e:
                print("child %%d:" %% n, e, flush=True)
            del cp
            os._exit(0)
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("child %%d status" %% n, os.waitstatus_to_exitcode(status), flush=True)
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("child %%d hung" %% n, flush=True)
                break
            time.sleep(0.01)
    stop.set()
    for t in workers:
        t.join()
    cp.mark_running("%s")
    print("parent: image", load_image(), flush=True)
""" % (JOB, JOB, JOB, JOB)


# AddressSanitizer's allocator keeps no lock over a fork: a child forked while a thread of the
# parent allocates may wait for that thread for good, whatever the module does.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot follow a child forked while threads allocate")
def test_a_child_forked_while_threads_run_the_pools(control_plane):
    from test_thread import PNG_1x1
    code, output = run_recipe(FORK_WHILE_POOLS_RUN, control_plane.url, PNG_1x1)
    ended_cleanly("exit", code, output)
    for n in range(5):
        assert "child %d: image image" % n in output, output
        assert "child %d: This ControlPlaneClient was made in another process" % n in output, output
        assert "child %d status 0" % n in output, output
    assert "parent: image image" in output, output


# ---- many transfers at once, on a loaded machine --------------------------------------------

UPLOADS_AT_EXIT = """
    url, path = sys.argv[1], sys.argv[2]
    cp = cc.ControlPlaneClient(url, "token", "proj")
    started = threading.Barrier(33)

    def upload():
        started.wait()
        while True:
            cp.upload_file(path)

    for _ in range(32):
        threading.Thread(target=upload, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("exiting", flush=True)
    sys.exit(0)
"""


# One client shared by daemon threads in blocking calls, the heartbeat sending without a pause
# and a loop on a daemon thread awaiting queries, when the main thread's own blocking call is
# interrupted by Ctrl-C or it exits: whichever thread runs the pool then, the process ends.
SHARED_POOL_AT_EXIT = """
    url, how = sys.argv[1], sys.argv[2]
    cp = cc.ControlPlaneClient(url, "token", "proj")
    started = threading.Barrier(18)

    def calls():
        started.wait()
        while True:
            cp.mark_running("%s")

    async def queries():
        started.wait()
        while True:
            try:
                await asyncio.gather(*(cp.get_model_config("m") for _ in range(4)))
            except cc.CorvaneError:
                pass

    cp.job_heartbeat("%s", 0)
    for _ in range(16):
        threading.Thread(target=calls, daemon=True).start()
    threading.Thread(target=asyncio.run, args=(queries(),), daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("exiting", flush=True)
    if how == "interrupt":
        threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT)).start()
        while True:
            cp.mark_running("%s")
    sys.exit(0)
""" % (JOB, JOB, JOB)


@pytest.mark.parametrize("how", ["exit", "interrupt"])
def test_one_shared_pool_busy_on_every_thread_when_the_process_ends(control_plane, how):
    for _ in range(3):
        runs = [start_recipe(SHARED_POOL_AT_EXIT, control_plane.url, how,
                             env={"KESTRALI_LOGGING_LEVEL": "error"}) for _ in range(4)]
        for proc in runs:
            output, _ = proc.communicate(timeout=EXIT_GUARD_S)
            ended_cleanly(how, proc.returncode, output)
            assert "exiting" in output, output


# Daemon threads making a client, using it (its heartbeat too) and letting it go, over and over,
# when the process ends: some thread is always starting a client's runtimes, running its pool,
# or closing its pool and joining its threads.
CLIENTS_COMING_AND_GOING = """
    url, heartbeat = sys.argv[1], sys.argv[2] == "heartbeat"

    def churn():
        while True:
            c = cc.ControlPlaneClient(url, "token", "proj")
            c.mark_running("%s")
            if heartbeat:
                c.job_heartbeat("%s", 0)
                time.sleep(0.001)
                c.stop_heartbeat()
            del c

    for _ in range(8):
        threading.Thread(target=churn, daemon=True).start()
    time.sleep(0.2)
    print("exiting", flush=True)
    sys.exit(0)
""" % (JOB, JOB)


@pytest.mark.parametrize("heartbeat", ["heartbeat", "none"])
def test_clients_made_and_let_go_on_threads_when_the_process_ends(control_plane, heartbeat):
    runs = [start_recipe(CLIENTS_COMING_AND_GOING, control_plane.url, heartbeat,
                         env={"KESTRALI_LOGGING_LEVEL": "error"}) for _ in range(6)]
    for proc in runs:
        output, _ = proc.communicate(timeout=EXIT_GUARD_S)
        ended_cleanly("exit", proc.returncode, output)
        assert "exiting" in output, output


def test_threads_in_uploads_when_the_process_ends_on_a_loaded_machine(control_plane, tmp_path):
    path = tmp_path / "part.bin"
    path.write_bytes(os.urandom(2 * 1024 * 1024))
    # Two cores, both busy, whatever the machine: the threads are slow to leave their transfers.
    cores = sorted(os.sched_getaffinity(0))[:2]
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(4)]
    for p in load:
        os.sched_setaffinity(p.pid, cores)
    try:
        # The fault this guards against showed about once in a hundred exits.
        for _ in range(20):
            runs = [start_recipe(UPLOADS_AT_EXIT, control_plane.url, path,
                                 env={"KESTRALI_LOGGING_LEVEL": "error"}) for _ in range(6)]
            for proc in runs:
                os.sched_setaffinity(proc.pid, cores)
            for proc in runs:
                output, _ = proc.communicate(timeout=EXIT_GUARD_S)
                ended_cleanly("exit", proc.returncode, output)
                assert "exiting" in output, output
    finally:
        for p in load:
            p.kill()
            p.wait()
