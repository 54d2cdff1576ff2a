#!/usr/bin/env python3
"""Local control-plane service for tests: GraphQL operations, chunked uploads and file
downloads over HTTP and HTTPS on loopback, with a fault script per route and a request log.

Standard library only, but for the HTTP/2 listener (python3-h2); runs as its own process. On
start it prints one line:

    LISTENING <port> control=<port> alt=<port> [tls_good=<port> tls_wronghost=<port>
              tls_expired=<port> tls_selfsigned=<port> h2=<port> ca=<path>]

`alt` listens on 127.0.0.2 so tests can tell whether a redirect crossed hosts. Control requests
(POST, JSON bodies) go to the control port:

  /__sim/reset   forget records, files, scripts and the log
  /__sim/seed    {"graphql": {"GetDataset": {"<idOrKey>": {...record...}}, ...},
                  "files": {"/api/x.csv": {"text": "..."} | {"body_b64": "..."} |
                                          {"generate": {"size": N, "seed": S}}, "chunked": bool},
                  "api_key": "..."}
  /__sim/script  {"<route>" | "<listener>:<route>": [behaviour, ...]}, routes graphql,
                 upload_init, upload_part, upload_abort, download; listeners main, alt, tls_*,
                 h2.
                 A behaviour is used `repeat` times (default 1), then the next one; keys:
                 status, body | body_b64, content_type, delay_ms, reset, close, hang (+hang_secs),
                 close_after (bytes), pause_after (bytes) + pause_ms, trickle_ms (+trickle_bytes),
                 redirect {status, to: same|alt|absolute, path, location}, passthrough,
                 down_ms (close, and the listener refuses connects for that long); on h2 also
                 refuse_stream, cancel_stream, goaway ("below" | "at" the request's stream id,
                 or "after" answering it), gather N (+ goaway "highest" | "lowest"), open.
                 idle_close "notify" | "fin" | "reset" (+ idle_ms, default 100): answered
                 normally, then the connection closed once idle that long (on h2: GOAWAY).
                 keep_alive N (+ race_ms, default 50): HTTP/1.1, "Keep-Alive: timeout=N" said
                 (to a request with "Connection: keep-alive") and the connection closed once
                 idle N s; a request arriving within race_ms of
                 that crosses the close (logged under "crossed", never read). On h2 also early
                 (answered on the request's headers, before its body, then RST_STREAM CANCEL).
  /__sim/log     requests (headers, body; on h2 the stream id), violations, job events, upload
                 sessions with the SHA-256 of the assembled file, aborts.

Checked on every request and logged as violations: the GraphQL document against its golden
copy, the body's member order, one job-progress member, Authorization, User-Agent and no
"Expect: 100-continue".
"""

import argparse
import base64
import hashlib
import http
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

h2 = None  # python3-h2, imported when the TLS listeners open

USER_AGENT = "kestrali-client/0.13.1"
OPERATIONS = {
    "GetGrader": ("id", ["id", "project"], "grader"),
    "GetDataset": ("idOrKey", ["idOrKey", "project"], "dataset"),
    "GetModelConfig": ("idOrKey", ["idOrKey"], "model"),
    "GetRecipe": ("idOrKey", ["project", "idOrKey"], "customRecipe"),
    "GetArtifact": ("id", ["project", "id"], "artifact"),
    "UpdateJobProgress": (None, ["jobId", "event"], "updateJobProgress"),
}


# The answer to every job-progress mutation.
PROGRESS_REPLY = json.dumps(
    {"data": {"updateJobProgress": {"success": True, "message": None}}}).encode("utf-8")


class State:
    def __init__(self, golden_dir, api_key, digest=True):
        self.lock = threading.Lock()
        self.verdicts = {}  # GraphQL body bytes -> (parsed body, violations)
        self.digest = digest
        self.golden = {}
        if golden_dir:
            for op in OPERATIONS:
                path = os.path.join(golden_dir, op + ".graphql")
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        self.golden[op] = f.read().decode("utf-8")
        self.initial_api_key = api_key
        self.reset()

    def reset(self):
        self.api_key = self.initial_api_key
        self.records = {op: {} for op in OPERATIONS}
        self.files = {}
        self.scripts = {}
        self.requests = []
        self.violations = []
        self.events = {}
        self.sessions = {}
        self.aborts = []
        self.crossed = []  # requests that met a keep_alive close, never read
        self.next_session = 1

    def take_behaviour(self, route):
        queue = self.scripts.get(route)
        if not queue:
            return None
        head = queue[0]
        head["repeat"] = head.get("repeat", 1) - 1
        if head["repeat"] <= 0:
            queue.pop(0)
        return dict(head)

    def log(self):
        sessions = {}
        for sid, s in self.sessions.items():
            sessions[sid] = {
                "init": s.init,
                "parts": {str(k): {"size": n} for k, n in s.sizes.items()},
                "sha256": s.sha256(),
                "size": sum(s.sizes.values()),
            }
        return {
            "requests": self.requests,
            "violations": self.violations,
            "events": self.events,
            "sessions": sessions,
            "aborts": self.aborts,
            "crossed": self.crossed,
        }


class UploadSession:
    """The parts of one upload, digested as they arrive in order: a part's bytes are not kept
    (they are read into a buffer used again for the next part), except a part that arrives
    ahead of its turn. A part sent again does not change the digest."""

    def __init__(self, init, digest):
        self.init = init
        self.sizes = {}
        self.digest = hashlib.sha256() if digest else None
        self.next = 1
        self.ahead = {}

    def add(self, k, data):
        self.sizes[k] = len(data)
        if self.digest is None or k < self.next:
            return
        if k > self.next:
            self.ahead[k] = bytes(data)
            return
        self.digest.update(data)
        self.next += 1
        while self.next in self.ahead:
            self.digest.update(self.ahead.pop(self.next))
            self.next += 1

    def sha256(self):
        """Of the parts received, in part order; None when digests are off."""
        if self.digest is None:
            return None
        d = self.digest.copy()
        for k in sorted(self.ahead):
            d.update(self.ahead[k])
        return d.hexdigest()


class Members(dict):
    """A JSON object in member order that remembers how many members were written (a name
    given twice counts twice)."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.written = len(pairs)


def member_names(value):
    names = list(value)
    return names if value.written == len(names) else names + ["(a name given twice)"]


def file_bytes(spec):
    if "body_b64" in spec:
        return base64.b64decode(spec["body_b64"])
    if "text" in spec:
        return spec["text"].encode("utf-8")
    return b""


# The last generated body of at most KEPT_GENERATED bytes, by (size, seed): a benchmark asks for
# the same one again and again, and making it anew each time cost more than sending it.
KEPT_GENERATED = 1 << 28
kept_generated = {}


def generated_body(size, seed):
    """Pieces of the generated body, made once and kept where it is small enough, else made as
    they stream."""
    if size > KEPT_GENERATED:
        return generated_chunks(size, seed)
    data = kept_generated.get((size, seed))
    if data is None:
        kept_generated.clear()
        data = kept_generated[size, seed] = memoryview(b"".join(generated_chunks(size, seed)))
    return (data[i:i + (1 << 20)] for i in range(0, size, 1 << 20))


def generated_chunks(size, seed):
    """Deterministic pseudo-random bytes, produced in pieces so large bodies stream."""
    counter = 0
    left = size
    while left > 0:
        block = hashlib.sha256(struct.pack(">QQ", seed, counter)).digest() * 2048
        counter += 1
        piece = block[:left]
        left -= len(piece)
        yield piece


class Dropped:
    """An upload part's body that was counted but never read (parts are not digested)."""

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size


# Named as the target of discarding reads; the kernel never writes into it.
DROP_AREA = bytearray(1 << 22)


class Headers:
    """A request's header fields in the order they came; names looked up in any case."""

    def __init__(self, pairs):
        self.pairs = pairs
        self.by_name = {}
        for k, v in pairs:
            self.by_name.setdefault(k.lower(), v)

    def get(self, name, default=None):
        return self.by_name.get(name.lower(), default)

    def items(self):
        return list(self.pairs)


class PlainHandler(socketserver.StreamRequestHandler):
    """HTTP/1.1 requests on one kept-alive connection, read with a few lines of code: the
    standard library's request handler parses each header block with the e-mail parser, which
    made this service cost more per request than the clients it measures. Subclasses answer in
    `handle_any` through send_response / send_header / end_headers (or one write of their own);
    a request body is left to them."""

    # Headers and body leave in one write: with Nagle on, a second small write waits for the
    # peer's delayed ACK (tens of milliseconds per request).
    disable_nagle_algorithm = True
    server_version = "control-plane-sim"
    MAX_LINE = 65536

    def handle(self):
        self.close_connection = False
        self._headers_buffer = []
        self.idle_close = None
        self.keep_alive = None
        while not self.close_connection:
            if not self.read_request():
                return
            self.handle_any()
            if self._headers_buffer:
                self.flush_headers()
            if self.idle_close and not self.close_connection and not self.next_within(
                    self.idle_close[1] - self.idle_close[2]):
                # A request that arrives within the last `race_ms` crosses the close: the
                # connection ends without it being read, as it does at a real server's time-out.
                if self.idle_close[2] and self.next_within(self.idle_close[2]) and \
                        self.peer_sent_bytes():
                    self.crossed_close()
                self.close_idle(self.idle_close[0])
                return

    def next_within(self, ms):
        """Whether the client sends anything (or closes) within `ms` of the last answer."""
        pending = getattr(self.connection, "pending", None)
        if pending is not None and pending():
            return True
        return bool(select.select([self.connection], [], [], ms / 1000.0)[0])

    def crossed_close(self):
        """A request met the idle close: logged, never read or answered."""

    def peer_sent_bytes(self):
        """Whether what is readable is data rather than the client's own close (looked at
        below TLS, left unread)."""
        try:
            return bool(socket.socket.recv(self.connection, 1, socket.MSG_PEEK))
        except OSError:
            return False

    def close_idle(self, how):
        """Closes an idle kept-alive connection as servers and load balancers do at their idle
        time-out: "notify" sends TLS close_notify, then FIN (plain HTTP: FIN); "fin" only the
        FIN; "reset" a TCP reset."""
        sock = self.connection
        try:
            if how == "notify" and isinstance(sock, ssl.SSLSocket):
                sock.setblocking(False)
                try:
                    sock.unwrap()  # sends close_notify; the client's own is not waited for
                except (ssl.SSLError, OSError):
                    pass
            if how == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_RDWR)
            sock.close()
        except OSError:
            pass
        self.close_connection = True

    def read_request(self):
        line = self.rfile.readline(self.MAX_LINE + 1)
        while line in (b"\r\n", b"\n"):
            line = self.rfile.readline(self.MAX_LINE + 1)
        if not line:
            return False
        words = line.decode("latin-1").split()
        if len(words) != 3 or not words[2].startswith("HTTP/") or len(line) > self.MAX_LINE:
            self.close_connection = True
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            return False
        self.command, self.path, self.request_version = words
        pairs = []
        while True:
            field = self.rfile.readline(self.MAX_LINE + 1)
            if field in (b"\r\n", b"\n", b""):
                break
            name, _, value = field.decode("latin-1").partition(":")
            # As the standard library reads a field: leading blanks and the line end go.
            pairs.append((name.strip(), value.lstrip(" \t").rstrip("\r\n")))
        self.headers = Headers(pairs)
        connection = (self.headers.get("Connection") or "").lower()
        if self.request_version == "HTTP/1.0" or connection == "close":
            self.close_connection = True
        if "100-continue" in (self.headers.get("Expect") or "").lower():
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        return True

    STATUS_LINES = {}

    def send_response(self, status):
        line = self.STATUS_LINES.get(status)
        if line is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = ""
            line = self.STATUS_LINES[status] = ("HTTP/1.1 %d %s\r\nServer: %s\r\n" % (
                status, reason, self.server_version)).encode("latin-1")
        self._headers_buffer.append(line)
        # As Apache: the time-out is told only to a client that asked to keep the connection.
        if self.keep_alive is not None and "keep-alive" in [
                t.strip().lower() for t in (self.headers.get("Connection") or "").split(",")]:
            self._headers_buffer.append(b"Keep-Alive: timeout=%d\r\n" % self.keep_alive)

    def send_header(self, name, value):
        self._headers_buffer.append(("%s: %s\r\n" % (name, value)).encode("latin-1"))
        if name.lower() == "connection" and value.lower() == "close":
            self.close_connection = True

    def end_headers(self):
        self._headers_buffer.append(b"\r\n")
        self.flush_headers()

    def flush_headers(self):
        data = b"".join(self._headers_buffer)
        self._headers_buffer = []
        self.wfile.write(data)


class Handler(PlainHandler):

    @property
    def state(self):
        return self.server.state

    # ---- plumbing

    def read_body(self, into_buffer=False):
        """The body as bytes; with `into_buffer`, a view of this connection's buffer, valid
        until the next request (no fresh memory, so no page faults, for each upload part), or,
        when parts are not digested, a `Dropped` count of bytes that never left the kernel."""
        length = int(self.headers.get("Content-Length") or 0)
        if into_buffer and length and not self.headers.get("Transfer-Encoding"):
            if not self.state.digest and not isinstance(self.connection, ssl.SSLSocket):
                return self.drop_body(length)
            buffer = getattr(self, "part_buffer", None)
            if buffer is None or len(buffer) < length:
                buffer = self.part_buffer = bytearray(length)
            view = memoryview(buffer)[:length]
            got = 0
            while got < length:
                n = self.rfile.readinto(view[got:])
                if not n:
                    raise ConnectionError("body cut short")
                got += n
            return view
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            pieces = []
            while True:
                line = self.rfile.readline().strip()
                n = int(line, 16)
                if n == 0:
                    self.rfile.readline()
                    break
                pieces.append(self.rfile.read(n))
                self.rfile.readline()
            return b"".join(pieces)
        return self.rfile.read(length) if length else b""

    def drop_body(self, length):
        """Consumes `length` body bytes unread: what the header reads left buffered, then the
        rest discarded inside the kernel (MSG_TRUNC on TCP copies nothing out), so the service
        costs a few system calls per part and the clients' own sending is what is measured."""
        got = len(self.rfile.read(min(length, len(self.rfile.peek(1)))))
        while got < length:
            n = self.connection.recv_into(DROP_AREA, min(length - got, len(DROP_AREA)),
                                          socket.MSG_TRUNC)
            if not n:
                raise ConnectionError("body cut short")
            got += n
        return Dropped(length)

    def record(self, body, route):
        parsed = urllib.parse.urlsplit(self.path)
        entry = {
            "listener": self.server.name,
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "route": route,
            "headers": {k: v for k, v in self.headers.items()},
            # Part bodies are raw bytes (see the sessions' hashes); decoding megabytes of them
            # would make the service the slowest part of every upload.
            "body": "" if route == "upload_part" else body.decode("utf-8", "replace"),
            "body_size": len(body),
            "time": time.time(),
        }
        entry.update(self.logged_extra())
        with self.state.lock:
            self.state.requests.append(entry)
        self.entry = entry
        return entry

    def logged_extra(self):
        return {}

    def crossed_close(self):
        with self.state.lock:
            self.state.crossed.append({"listener": self.server.name, "time": time.time()})

    def unprocessed(self):
        """Marks the logged request as one the service declared it did not process."""
        with self.state.lock:
            self.entry["unprocessed"] = True

    def violation(self, text):
        with self.state.lock:
            self.state.violations.append("%s %s: %s" % (self.command, self.path, text))

    def check_common(self):
        if self.server.name not in ("main", "tls_good", "tls_wronghost", "tls_expired",
                                    "tls_selfsigned", "h2"):
            return
        auth = self.headers.get("Authorization")
        if self.state.api_key is not None and auth != "Bearer " + self.state.api_key:
            self.violation("Authorization is %r" % (auth,))
        if self.headers.get("User-Agent") != USER_AGENT:
            self.violation("User-Agent is %r" % (self.headers.get("User-Agent"),))
        if "100-continue" in (self.headers.get("Expect") or "").lower():
            self.violation("Expect: 100-continue sent")

    def send_plain(self, status, body=b"", content_type="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers_with(body)

    def end_headers_with(self, body):
        """Ends the headers and sends them together with the body, in one write."""
        self._headers_buffer.append(b"\r\n")
        self._headers_buffer.append(body)
        self.flush_headers()

    def send_json(self, status, value):
        self.send_plain(status, json.dumps(value).encode("utf-8"))

    def hard_close(self, reset):
        try:
            if reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True

    ANSWERS = ("status", "body", "body_b64", "reset", "close", "hang", "redirect", "close_after",
               "pause_after", "trickle_ms", "down_ms", "refuse_stream", "goaway", "gather",
               "cancel_stream")

    # Plays one scripted behaviour; returns True when it answered the request. A behaviour
    # that only delays lets the normal answer follow.
    def play(self, b):
        if b.get("delay_ms"):
            time.sleep(b["delay_ms"] / 1000.0)
        if not any(k in b for k in self.ANSWERS):
            return False
        if b.get("reset") or b.get("close"):
            self.hard_close(reset=bool(b.get("reset")))
            return True
        if b.get("down_ms"):
            # A service that dies right after reading the request and restarts: the listener
            # is gone before this connection closes, so a connect made at once is refused.
            self.server.go_down(b["down_ms"])
            self.hard_close(reset=False)
            return True
        if b.get("hang"):
            time.sleep(b.get("hang_secs", 30))
            self.hard_close(reset=True)
            return True
        if "redirect" in b:
            r = b["redirect"]
            target = r.get("to", "same")
            path = r.get("path", self.path)
            if target == "alt":
                location = "http://127.0.0.2:%d%s" % (self.server.alt_port, path)
            elif target == "absolute":
                location = r["location"]
            else:
                location = path
            self.send_plain(r.get("status", 302), b"", "text/plain", {"Location": location})
            return True
        if b.get("passthrough"):
            return False
        status = b.get("status", 200)
        if "body_b64" in b:
            body = base64.b64decode(b["body_b64"])
        else:
            body = b.get("body", "").encode("utf-8")
        content_type = b.get("content_type", "application/json")
        if any(b.get(k) is not None for k in ("close_after", "pause_after", "trickle_ms")):
            # The headers announce the whole body; it then leaves in pieces.
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
        if b.get("close_after") is not None:
            self.wfile.write(body[:b["close_after"]])
            self.hard_close(reset=False)
            return True
        if b.get("pause_after") is not None:
            n = b["pause_after"]
            self.wfile.write(body[:n])
            time.sleep(b.get("pause_ms", 1000) / 1000.0)
            try:
                self.wfile.write(body[n:])
            except OSError:
                pass
            return True
        if b.get("trickle_ms") is not None:
            step = b.get("trickle_bytes", 1)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                time.sleep(b["trickle_ms"] / 1000.0)
            return True
        if status == 204:
            self.send_response(204)
            self.end_headers_with(b"")
            return True
        self.send_plain(status, body, content_type)
        return True

    # ---- routes

    def route_of(self):
        path = urllib.parse.urlsplit(self.path).path
        if path.endswith("/graphql"):
            return "graphql"
        if path.endswith("/v1/upload/init"):
            return "upload_init"
        if path.endswith("/v1/upload/part"):
            return "upload_part"
        if path.endswith("/v1/upload/abort"):
            return "upload_abort"
        return "download"

    def handle_any(self):
        route = self.route_of()
        body = self.read_body(into_buffer=route == "upload_part")
        self.record(body, route)
        self.check_common()
        with self.state.lock:
            behaviour = self.state.take_behaviour(self.server.name + ":" + route)
            if behaviour is None:
                behaviour = self.state.take_behaviour(route)
        if route == "graphql":
            self.graphql_request = self.check_graphql(body)
        if behaviour is not None and behaviour.get("idle_close"):
            self.idle_close = (behaviour["idle_close"], behaviour.get("idle_ms", 100), 0)
        if behaviour is not None and behaviour.get("keep_alive") is not None:
            # Keep-Alive: timeout=N said, and the connection closed once idle that long.
            self.keep_alive = int(behaviour["keep_alive"])
            self.idle_close = (behaviour.get("idle_close", "notify"), self.keep_alive * 1000,
                               behaviour.get("race_ms", 50))
        if behaviour is not None and self.play(behaviour):
            return
        getattr(self, "serve_" + route)(body)

    do_GET = do_POST = do_DELETE = do_PUT = handle_any

    def check_graphql(self, body):
        """Checks the request and returns it parsed (None when it is not JSON). The verdict
        depends on the body's bytes alone, so a body seen before is not parsed again: parsing
        with the member-order hook cost more than the rest of a request."""
        key = bytes(body)
        verdict = self.state.verdicts.get(key)
        if verdict is None:
            verdict = self.judge_graphql(key)
            if len(self.state.verdicts) >= 256:
                self.state.verdicts.clear()
            self.state.verdicts[key] = verdict
        top, violations = verdict
        for text in violations:
            self.violation(text)
        return top

    def judge_graphql(self, body):
        """The parsed body (shared by every request with these bytes: read, never changed) and
        the violations it shows."""
        violations = []
        if not body.startswith(b'{"variables":{'):
            violations.append("body does not start with {\"variables\":{")
        try:
            top = json.loads(body, object_pairs_hook=Members)
        except ValueError as e:
            violations.append("body is not JSON: %s" % e)
            return None, violations
        keys = member_names(top)
        if keys != ["variables", "query", "operationName"]:
            violations.append("body members %r" % keys)
            return top, violations
        op = top["operationName"]
        if op not in OPERATIONS:
            violations.append("unknown operation %r" % op)
            return top, violations
        if self.state.golden.get(op) is not None and top["query"] != self.state.golden[op]:
            violations.append("document of %s differs from its golden copy" % op)
        var_keys = member_names(top["variables"])
        if var_keys != OPERATIONS[op][1]:
            violations.append("variables of %s in order %r" % (op, var_keys))
        if op == "UpdateJobProgress":
            event = top["variables"].get("event")
            if not isinstance(event, dict) or event.written != 1:
                violations.append("event has %r members" % (getattr(event, "written", 0),))
        return top, violations

    def serve_graphql(self, body):
        top = self.graphql_request
        if top is None:
            top = json.loads(body)
        op = top.get("operationName")
        variables = top.get("variables") or {}
        if op == "UpdateJobProgress":
            job = variables.get("jobId")
            with self.state.lock:
                self.state.events.setdefault(job, []).append(
                    {"event": variables.get("event"), "time": time.time()})
            self.send_plain(200, PROGRESS_REPLY)
            return
        if op not in OPERATIONS:
            self.send_json(400, {"errors": [{"message": "unknown operation"}]})
            return
        key_var, _, root = OPERATIONS[op]
        with self.state.lock:
            record = self.state.records[op].get(variables.get(key_var))
        if record is None and op == "GetGrader":
            self.send_json(200, {"data": None, "errors": [{"message": "grader not found",
                                                           "path": ["grader"]}]})
            return
        self.send_json(200, {"data": {root: record}})

    def serve_upload_init(self, body):
        try:
            request = json.loads(body)
        except ValueError:
            self.send_json(400, {"error": "bad json"})
            return
        with self.state.lock:
            sid = "session-%d" % self.state.next_session
            self.state.next_session += 1
            self.state.sessions[sid] = UploadSession(request, self.state.digest)
        self.send_json(200, {"session_id": sid})

    def serve_upload_part(self, body):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        sid = query.get("session_id", [None])[0]
        part = int(query.get("part_number", ["0"])[0])
        with self.state.lock:
            session = self.state.sessions.get(sid)
            if session is not None:
                session.add(part, body)
        if session is None:
            self.send_json(404, {"error": "no such session"})
        else:
            self.send_plain(200, b"")

    def serve_upload_abort(self, body):
        with self.state.lock:
            self.state.aborts.append(body.decode("utf-8", "replace"))
        self.send_plain(200, b"")

    def download_of(self):
        """The seeded file at the request's path: its spec (None when there is none), size and
        pieces."""
        path = urllib.parse.urlsplit(self.path).path
        with self.state.lock:
            spec = self.state.files.get(path)
        if spec is None:
            return None, 0, iter(())
        if "generate" in spec:
            size = spec["generate"]["size"]
            return spec, size, generated_body(size, spec["generate"].get("seed", 0))
        data = file_bytes(spec)
        return spec, len(data), iter([data[i:i + 65536] for i in range(0, len(data), 65536)])

    def serve_download(self, body):
        spec, size, chunks = self.download_of()
        if spec is None:
            self.send_plain(404, b"no such file", "text/plain")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if spec.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for c in chunks:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(c), c))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(size))
            self.end_headers()
            for c in chunks:
                self.wfile.write(c)
        self.wfile.flush()


class H2Exchange(Handler):
    """One HTTP/2 request, answered through the same routes and fault script as HTTP/1.1.
    Behaviours of its own: `refuse_stream` (RST_STREAM with REFUSED_STREAM); `cancel_stream`
    (acted on, then RST_STREAM with CANCEL instead of an answer); `goaway` "below" (a last
    stream id below this request's) or "at" (equal to it), then the connection closes, or
    "after" (answered first, then GOAWAY naming it, then the connection closes); `gather` N (held
    until N requests are held on the connection, then all ended together, see `end_together`);
    `open` (the answer's headers sent, its body never ended).
    `close` and `reset` end the TCP connection without GOAWAY. Those that write the body in
    pieces are HTTP/1.1 only."""

    def __init__(self, link, stream_id, headers, body):
        self.link = link
        self.h2 = link.h2
        self.connection = link.request
        self.server = link.server
        self.stream_id = stream_id
        pseudo = {k: v for k, v in headers if k.startswith(":")}
        self.command = pseudo.get(":method", "GET")
        self.path = pseudo.get(":path", "/")
        self.headers = Headers([(k, v) for k, v in headers if not k.startswith(":")])
        self.body = bytes(body)
        self.close_connection = False
        self.goaway_after = False
        self.answer_dropped = False
        self.left_open = False
        self.no_length = False  # the answer's end told by END_STREAM alone
        self._headers_buffer = []

    def read_body(self, into_buffer=False):
        return self.body

    def logged_extra(self):
        return {"stream": self.stream_id}

    def handle_any(self):
        super().handle_any()
        if getattr(self, "idle_close", None):
            self.link.idle_close = self.idle_close
        if self.goaway_after and not self.close_connection:
            self.h2.close_connection(last_stream_id=self.stream_id)
            self.drain_and_close()

    def send_plain(self, status, body=b"", content_type="application/json", extra=None):
        if self.answer_dropped:
            return
        fields = [(":status", str(status)), ("content-type", content_type)]
        if not self.no_length:
            fields.append(("content-length", str(len(body) + self.left_open)))
        fields += [(k.lower(), v) for k, v in (extra or {}).items()]
        self.h2.send_headers(self.stream_id, fields, end_stream=not body and not self.left_open)
        if self.left_open:  # a byte more announced than sent: the stream stays open
            if body:
                self.h2.send_data(self.stream_id, body)
            return
        step = self.h2.max_outbound_frame_size
        for i in range(0, len(body), step):
            self.h2.send_data(self.stream_id, body[i:i + step],
                              end_stream=i + step >= len(body))

    def serve_download(self, body):
        """The file's bytes in DATA frames as the client's flow-control windows open, read
        from the connection meanwhile (see H2Handler.wait_for_window); `chunked` files are
        sent without content-length, their end told by END_STREAM alone."""
        if self.answer_dropped:
            return
        spec, size, chunks = self.download_of()
        if spec is None:
            self.send_plain(404, b"no such file", "text/plain")
            return
        fields = [(":status", "200"), ("content-type", "application/octet-stream")]
        if not spec.get("chunked"):
            fields.append(("content-length", str(size)))
        self.h2.send_headers(self.stream_id, fields, end_stream=size == 0)
        if size == 0:
            return
        conn, sid = self.h2, self.stream_id
        unsent = 0
        for chunk in chunks:
            view = memoryview(chunk)
            while view:
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if room <= 0:
                    self.flush()
                    unsent = 0
                    if not self.link.wait_for_window(sid):
                        return  # the client reset the stream
                    continue
                conn.send_data(sid, bytes(view[:room]))
                view = view[room:]
                unsent += room
                if unsent >= 1 << 18:
                    self.flush()
                    unsent = 0
        conn.end_stream(sid)
        self.flush()

    def hard_close(self, reset):
        self.flush()
        super().hard_close(reset)

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.connection.sendall(data)

    def drain_and_close(self):
        """Closed as a server drains: our side first, then the client's, so that nothing the
        client still sends turns the close into a reset that discards what we sent last."""
        self.flush()
        try:
            self.connection.shutdown(socket.SHUT_WR)
            self.connection.settimeout(5)
            while self.connection.recv(1 << 16):
                pass
        except OSError:
            pass
        self.hard_close(reset=False)

    def process_unanswered(self):
        """The service acts on the request (a job event is stored, a part kept) but its answer
        is never sent."""
        self.answer_dropped = True
        getattr(self, "serve_" + self.route_of())(self.body)

    def end_together(self, goaway):
        """Ends the held requests at once: each stream reset with CANCEL, then GOAWAY whose last
        stream id is the highest or the lowest held one (those at or below it processed, the
        others logged unprocessed), then TLS close_notify, all in one TCP segment."""
        held, self.link.held = self.link.held, []
        ids = [e.stream_id for e in held]
        last = max(ids) if goaway == "highest" else min(ids)
        for e in held:
            if e.stream_id <= last:
                e.process_unanswered()
            else:
                e.unprocessed()
            self.h2.reset_stream(e.stream_id, h2.errors.ErrorCodes.CANCEL)
        self.h2.close_connection(last_stream_id=last)
        sock = self.connection
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            sock.sendall(self.h2.data_to_send())
            sock.setblocking(False)
            try:
                sock.unwrap()  # sends close_notify; the client's own is not waited for
            except (ssl.SSLError, OSError):
                pass
            sock.setblocking(True)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        except OSError:
            pass
        self.drain_and_close()

    def play(self, b):
        if b.get("delay_ms"):
            time.sleep(b["delay_ms"] / 1000.0)
        if b.get("refuse_stream"):
            self.unprocessed()
            self.h2.reset_stream(self.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            return True
        if b.get("cancel_stream"):
            self.process_unanswered()
            self.h2.reset_stream(self.stream_id, h2.errors.ErrorCodes.CANCEL)
            return True
        if b.get("gather"):
            self.link.held.append(self)
            self.link.gathering = b["gather"]
            if len(self.link.held) >= b["gather"]:
                self.end_together(b.get("goaway", "highest"))
                self.close_connection = True
            return True
        if b.get("open"):
            self.left_open = True
        if b.get("goaway") == "after":
            self.goaway_after = True
            return super().play({k: v for k, v in b.items() if k not in ("goaway", "delay_ms")})
        if b.get("goaway"):
            last = self.stream_id if b["goaway"] == "at" else max(self.stream_id - 2, 0)
            if last < self.stream_id:
                self.unprocessed()
            self.h2.close_connection(last_stream_id=last)
            self.drain_and_close()
            return True
        return super().play(dict(b, delay_ms=0))


class ConnectionGone(Exception):
    """The HTTP/2 connection ended while a download waited for its window."""


class H2Handler(socketserver.BaseRequestHandler):
    """An HTTP/2 connection (TLS, ALPN "h2"). Each request is served when its stream ends, one
    after another, except those a `gather` behaviour holds back."""

    GATHER_SECS = 10  # how long held requests wait for the rest of their group

    def handle(self):
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = conn = h2.connection.H2Connection(config=config)
        self.held = []
        self.gathering = 0
        self.idle_close = None
        conn.initiate_connection()
        # Room for a whole upload part without waiting for window updates. While an `early`
        # behaviour is queued, a new connection opens every stream's window only once its
        # headers were read, so such a request is answered before its body left the client.
        with self.server.state.lock:
            self.hold_bodies = any(
                b.get("early") for route, queue in self.server.state.scripts.items()
                if route.startswith("h2:") or ":" not in route for b in queue)
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE:
                              0 if self.hold_bodies else 1 << 30})
        conn.increment_flow_control_window(1 << 30)
        sock = self.request
        sock.sendall(conn.data_to_send())
        # Events read while a download waited for its window, handled once it is sent.
        self.backlog = []
        streams = {}
        last_stream = 0
        while True:
            idle = self.idle_close and not streams and not self.held
            if self.backlog:
                events, self.backlog = self.backlog, []
            else:
                try:
                    sock.settimeout(self.GATHER_SECS if self.held else
                                    self.idle_close[1] / 1000.0 if idle else None)
                    data = sock.recv(1 << 16)
                except TimeoutError:
                    if idle:
                        self.close_idle(last_stream)
                        return
                    with self.server.state.lock:
                        self.server.state.violations.append(
                            "gather: %d of %d requests arrived on one connection" % (
                                len(self.held), self.gathering))
                    return
                except OSError:
                    return
                if not data:
                    return
                events = conn.receive_data(data)
            for ev in events:
                if isinstance(ev, h2.events.RequestReceived):
                    streams[ev.stream_id] = (ev.headers, bytearray())
                    if ev.stream_ended is None and self.answered_early(ev.stream_id, ev.headers):
                        streams.pop(ev.stream_id)
                        last_stream = max(last_stream, ev.stream_id)
                    elif self.hold_bodies and ev.stream_ended is None:
                        conn.increment_flow_control_window(1 << 30, stream_id=ev.stream_id)
                elif isinstance(ev, h2.events.DataReceived):
                    if ev.stream_id not in streams:
                        continue  # answered early
                    streams[ev.stream_id][1].extend(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id not in streams:
                        continue
                    headers, body = streams.pop(ev.stream_id)
                    last_stream = max(last_stream, ev.stream_id)
                    exchange = H2Exchange(self, ev.stream_id, headers, body)
                    try:
                        exchange.handle_any()
                    except ConnectionGone:
                        return
                    if exchange.close_connection:
                        return
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    return
            out = conn.data_to_send()
            if out:
                try:
                    sock.sendall(out)
                except OSError:
                    return


    def wait_for_window(self, stream_id):
        """Reads from the connection until the client opens a flow-control window again for
        `stream_id` (False once the client reset the stream); every other event is kept for
        the loop in `handle`. Raises ConnectionGone when the connection ends."""
        sock = self.request
        while True:
            try:
                sock.settimeout(None)
                data = sock.recv(1 << 16)
            except OSError:
                raise ConnectionGone()
            if not data:
                raise ConnectionGone()
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.ProtocolError:
                raise ConnectionGone()
            reset = False
            for ev in events:
                if isinstance(ev, h2.events.StreamReset) and ev.stream_id == stream_id:
                    reset = True
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    raise ConnectionGone()
                elif not isinstance(ev, h2.events.WindowUpdated):
                    self.backlog.append(ev)
            out = self.h2.data_to_send()  # SETTINGS and PING acknowledged
            if out:
                try:
                    sock.sendall(out)
                except OSError:
                    raise ConnectionGone()
            if reset:
                return False
            # Opened by a WINDOW_UPDATE, or by SETTINGS raising the initial window.
            if self.h2.local_flow_control_window(stream_id) > 0:
                return True

    def answered_early(self, stream_id, headers):
        """Plays an `early` behaviour of the request's route as soon as its headers arrive: the
        whole answer, its end told by END_STREAM alone (no content-length), then RST_STREAM with
        CANCEL, the body never read, as a proxy that needs no more of the request does. The
        request is logged with its body unread (`early`), and is not acted on."""
        exchange = H2Exchange(self, stream_id, headers, b"")
        exchange.no_length = True
        route = exchange.route_of()
        with self.server.state.lock:
            b = None
            for key in ("h2:" + route, route):
                queue = self.server.state.scripts.get(key)
                if queue and queue[0].get("early"):
                    b = self.server.state.take_behaviour(key)
                    break
        if b is None:
            return False
        exchange.record(b"", route)
        exchange.entry["early"] = True
        exchange.check_common()
        exchange.play({k: v for k, v in b.items() if k != "early"})
        self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
        return True

    def close_idle(self, last_stream):
        """An idle connection closed as a server does at its idle time-out: GOAWAY naming the
        last stream it processed, TLS close_notify, then FIN."""
        sock = self.request
        try:
            self.h2.close_connection(last_stream_id=last_stream)
            sock.sendall(self.h2.data_to_send())
            sock.setblocking(False)
            try:
                sock.unwrap()
            except (ssl.SSLError, OSError):
                pass
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
        except OSError:
            pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}") if length else {}
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        with state.lock:
            if path == "/__sim/reset":
                state.reset()
                self.answer({"ok": True})
            elif path == "/__sim/seed":
                for op, records in body.get("graphql", {}).items():
                    state.records.setdefault(op, {}).update(records)
                state.files.update(body.get("files", {}))
                if "api_key" in body:
                    state.api_key = body["api_key"]
                self.answer({"ok": True})
            elif path == "/__sim/script":
                for route, queue in body.items():
                    state.scripts.setdefault(route, []).extend(queue)
                self.answer({"ok": True})
            elif path == "/__sim/log":
                self.answer(state.log())
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

    do_GET = do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # parallel clients connect at once

    def __init__(self, address, handler, state, name, context=None):
        super().__init__(address, handler)
        self.state = state
        self.name = name
        self.alt_port = 0
        self.context = context
        if context is not None:
            self.socket = context.wrap_socket(self.socket, server_side=True)

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-answer are part of the tests

    def go_down(self, ms):
        """Closes the listening socket (connects are refused) and listens on the same port
        again after `ms`. Called from a connection's thread."""
        self.shutdown()
        self.socket.close()

        def back():
            time.sleep(ms / 1000.0)
            self.socket = socket.socket(self.address_family, self.socket_type)
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.socket.bind(self.server_address)
            self.socket.listen(self.request_queue_size)
            if self.context is not None:
                self.socket = self.context.wrap_socket(self.socket, server_side=True)
            serve(self)

        threading.Thread(target=back, daemon=True).start()


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(d):
    """A test CA, certificates it signs (localhost, another host, expired) and a self-signed one."""
    os.makedirs(d, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Sim Test CA", cwd=d)
    for name, san in (("good", "DNS:localhost,IP:127.0.0.1"),
                      ("wronghost", "DNS:other.example"),
                      ("expired", "DNS:localhost,IP:127.0.0.1")):
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", "/CN=" + name, cwd=d)
    openssl("x509", "-req", "-in", "good.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "good.pem", "-days", "2", "-extfile", "good.ext", cwd=d)
    openssl("x509", "-req", "-in", "wronghost.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "wronghost.pem", "-days", "2", "-extfile",
            "wronghost.ext", cwd=d)
    # Expired: issued by the CA with a validity that ended in the past.
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=sim\n[sim]\ndir=.\ndatabase=index.txt\nserial=serial\n"
                "new_certs_dir=.\ndefault_md=sha256\npolicy=any\ncopy_extensions=copy\n"
                "[any]\ncommonName=supplied\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
            "-in", "expired.csr", "-out", "expired.pem", "-startdate", "20200101000000Z",
            "-enddate", "20200102000000Z", "-extfile", "expired.ext", "-notext", cwd=d)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "selfsigned.key",
            "-out", "selfsigned.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=d)


def serve(server):
    # A short poll interval: going down (shutdown) waits for the loop to notice.
    t = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    t.start()
    return t


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--golden-dir", help="directory of the golden GraphQL documents")
    p.add_argument("--api-key", help="expected bearer token (checked on every request)")
    p.add_argument("--tls-dir", help="generate certificates here and open TLS listeners")
    p.add_argument("--no-alt", action="store_true", help="no listener on 127.0.0.2")
    p.add_argument("--no-digest", action="store_true",
                   help="count upload parts without hashing them (for benchmarks)")
    args = p.parse_args()

    state = State(args.golden_dir, args.api_key, digest=not args.no_digest)
    main_server = Server(("127.0.0.1", 0), Handler, state, "main")
    control = Server(("127.0.0.1", 0), ControlHandler, state, "control")
    servers = [main_server, control]
    alt_port = 0
    if not args.no_alt:
        alt = Server(("127.0.0.2", 0), Handler, state, "alt")
        alt_port = alt.server_address[1]
        servers.append(alt)
    line = "LISTENING %d control=%d alt=%d" % (main_server.server_address[1],
                                               control.server_address[1], alt_port)
    if args.tls_dir:
        make_certificates(args.tls_dir)
        for name in ("good", "wronghost", "expired", "selfsigned"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(args.tls_dir, name + ".pem"),
                                os.path.join(args.tls_dir, name + ".key"))
            ctx.set_alpn_protocols(["http/1.1"])
            s = Server(("127.0.0.1", 0), Handler, state, "tls_" + name, ctx)
            servers.append(s)
            line += " tls_%s=%d" % (name, s.server_address[1])
        # HTTP/2 only: Debian's python3-h2, imported here so plain runs do without it.
        global h2
        import h2.config, h2.connection, h2.errors, h2.events, h2.exceptions, h2.settings
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.tls_dir, "good.pem"),
                            os.path.join(args.tls_dir, "good.key"))
        ctx.set_alpn_protocols(["h2"])
        s = Server(("127.0.0.1", 0), H2Handler, state, "h2", ctx)
        servers.append(s)
        line += " h2=%d" % s.server_address[1]
        line += " ca=%s" % os.path.join(args.tls_dir, "ca.pem")
    for s in servers:
        s.alt_port = alt_port
        serve(s)
    print(line, flush=True)
    # Ends when the parent closes our standard input (or dies).
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
