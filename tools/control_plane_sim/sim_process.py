"""control_plane_sim started in a process of its own, and its control port: what the tests and
the benchmark share. Proxies are cleared from the environment so loopback is reached directly."""
import json
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class SimProcess:
    """Runs the simulator with the given command-line arguments until close()."""

    def __init__(self, *args):
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                    "all_proxy"):
            os.environ.pop(var, None)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,127.0.0.2,localhost"
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "control_plane_sim.py")] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if not words or words[0] != "LISTENING":
            self.proc.kill()
            raise RuntimeError("control_plane_sim did not start: %r" % (words,))
        self.port = int(words[1])
        # control, alt, and with TLS the tls_* ports and the CA's path.
        self.listeners = dict(w.split("=", 1) for w in words[2:])
        self.control = int(self.listeners["control"])
        self.url = "http://127.0.0.1:%d" % self.port
        self.alt_url = "http://127.0.0.2:%s" % self.listeners["alt"]
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, path, body=None):
        data = json.dumps(body or {}).encode()
        with self._opener.open(urllib.request.Request(
                "http://127.0.0.1:%d/__sim/%s" % (self.control, path), data=data)) as r:
            return json.loads(r.read())

    def reset(self):
        self.call("reset")

    def seed(self, op=None, key=None, record=None, files=None):
        body = {"files": files or {}}
        if op:
            body["graphql"] = {op: {key: record}}
        self.call("seed", body)

    def script(self, route, *behaviours):
        self.call("script", {route: list(behaviours)})

    def log(self):
        return self.call("log")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
