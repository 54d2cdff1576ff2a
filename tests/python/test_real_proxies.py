"""ControlPlaneClient through real reverse proxies (Debian's nginx, haproxy and apache2, see
real_proxies.py) over HTTPS/1.1 and HTTP/2: the proxies close connections at their keep-alive
limits and idle time-outs, and redirect to another host, as services in front of the control
plane do. Whatever they do, every call succeeds and the simulator behind them acts on every
mutation exactly once. A proxy whose program is not installed is skipped."""
import base64
import collections
import hashlib
import math
import os
import sys
import threading
import time

import pytest

import corvane_client as cc
import real_proxies

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "control_plane_sim"))
from sim_process import SimProcess  # noqa: E402

TOKEN = "proxied-token"
PROJECT = "proj"
JOB = "5f0c2b1e-7d3a-4c59-9e61-0a8b7c6d5e4f"
PROTOCOL_NAMES = {"h1": "HTTP/1.1", "h2": "HTTP/2.0"}
DEADLINE_S = 20
UPLOAD = os.urandom(5 * 1024 * 1024 + 4096)  # two parts
DOWNLOAD = bytes(range(256)) * 1024


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    tls = tmp_path_factory.mktemp("tls")
    sim = SimProcess("--golden-dir", os.path.join(ROOT, "tests/data/kestrali_client"),
                     "--api-key", TOKEN, "--tls-dir", str(tls))
    sim.tls_dir = str(tls)
    yield sim
    sim.close()


@pytest.fixture(scope="module")
def proxy(request, service, tmp_path_factory):
    cls = real_proxies.PROXIES[request.param]
    if real_proxies.binary(cls.name) is None:
        pytest.skip("%s is not installed" % cls.name)
    directory = tmp_path_factory.mktemp(cls.name)
    cert = real_proxies.proxy_certificate(service.tls_dir, str(directory))
    p = cls(directory / "run", cert, ("127.0.0.1", service.port),
            ("127.0.0.2", int(service.listeners["alt"])))
    yield p
    p.stop()


@pytest.fixture
def trusted(service, monkeypatch):
    service.reset()
    # A stalled request ends in seconds rather than a minute (and is then sent again).
    monkeypatch.setenv("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "5")
    monkeypatch.setenv("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS",
                       "[%s]" % service.listeners["ca"])


def wait_until(cond, what):
    deadline = time.monotonic() + DEADLINE_S
    while not cond():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.01)


def in_threads(count, fn):
    """Runs fn(k) on `count` threads started together; the exceptions they raised."""
    errors = []
    start = threading.Barrier(count, timeout=DEADLINE_S)

    def run(k):
        try:
            start.wait()
            fn(k)
        except Exception as e:  # noqa: BLE001 - reported by the caller's assertion
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a call never returned"
    return errors


def progress(cp, stage):
    cp.update_job_progress(JOB, stage, 10, 1)


# Each scenario makes its calls through `cp` and returns the stage keys of the mutations it sent
# (each must be acted on once), and what the proxy's log must show for the scenario to have met
# what it is about: how many client connections at least ("connections"), given the proxy's
# keep-alive limit and idle time-out.

def sequential(cp, proxy, protocol, tmp_path):
    """More calls in a row than the proxy serves on one connection."""
    stages = ["seq-%d" % k for k in range(8)]
    for stage in stages:
        progress(cp, stage)
    limit = proxy.limits[protocol]
    return stages, math.ceil(len(stages) / limit) if limit else 1


def idle(cp, proxy, protocol, tmp_path):
    """A pause longer than the proxy's idle time-out: it has closed the connection meanwhile."""
    stages = ["idle-%d" % k for k in range(2)]
    for k, stage in enumerate(stages):
        if k:
            time.sleep(proxy.past_idle_s)
        progress(cp, stage)
    return stages, len(stages)


def just_under_idle(cp, proxy, protocol, tmp_path):
    """A pause just under the idle time-out the proxy announces (only Apache tells HTTP/1.1
    clients its time-out; it closes a little early at times): the connection is left alone, or
    used before the proxy closes it."""
    stages = ["near-%d" % k for k in range(2)]
    for k, stage in enumerate(stages):
        if k:
            time.sleep(proxy.idle_s * 0.9)
        progress(cp, stage)
    return stages, 1


def concurrent(cp, proxy, protocol, tmp_path):
    """Several threads at once, each past the keep-alive limit: connections close while
    requests are in flight on others (on HTTP/2, streams beside the one that reached the
    limit)."""
    threads, calls = 5, 6

    def run(t):
        for k in range(calls):
            progress(cp, "conc-%d-%d" % (t, k))

    assert in_threads(threads, run) == []
    return ["conc-%d-%d" % (t, k) for t in range(threads) for k in range(calls)], \
        2 if proxy.limits[protocol] else 1


def transfers(cp, proxy, protocol, tmp_path):
    """An upload of two parts and a download: bodies through the keep-alive limits (and
    through 307 redirects, sent again to the other host)."""
    (tmp_path / "up.bin").write_bytes(UPLOAD)
    cp.upload_file(str(tmp_path / "up.bin"))
    cp.download_file("files/proxied", str(tmp_path / "down.bin"))
    assert (tmp_path / "down.bin").read_bytes() == DOWNLOAD
    progress(cp, "after-transfers")
    return ["after-transfers"], 1


SCENARIOS = {f.__name__: f for f in (sequential, idle, just_under_idle, concurrent, transfers)}
# Only Apache announces its idle time-out.
CASES = [(name, protocol, scenario, site)
         for name in sorted(real_proxies.PROXIES) for protocol in ("h1", "h2")
         for scenario in SCENARIOS for site in ("direct", "redirect")
         if scenario != "just_under_idle" or name == "apache2"]


# Limits the client still has, kept visible here rather than left out of the table.
KNOWN_LIMITS = {
}


def case(c):
    limit = KNOWN_LIMITS.get(c)
    marks = [pytest.mark.xfail(reason=limit, strict=False)] if limit else []
    return pytest.param(*c, marks=marks, id="-".join(c))


@pytest.mark.parametrize("proxy,protocol,scenario,site", [case(c) for c in CASES],
                         indirect=["proxy"])
def test_every_mutation_is_processed_once_through_a_proxy(proxy, service, trusted, tmp_path,
                                                          capfd, protocol, scenario, site):
    service.seed(files={"/api/files/proxied": {"body_b64": base64.b64encode(DOWNLOAD).decode()}})
    before = len(proxy.log_lines())
    cp = cc.ControlPlaneClient(proxy.url(site, protocol), TOKEN, PROJECT)
    stages, connections = SCENARIOS[scenario](cp, proxy, protocol, tmp_path)
    del cp

    log = service.log()
    assert log["violations"] == []
    seen = collections.Counter(e["event"]["updateProgress"]["stageKey"]
                               for e in log["events"].get(JOB, []))
    assert seen == collections.Counter(stages)
    # Nothing stalled into a time-out or met a failure the retry policy sends again.
    assert "Transient HTTP error" not in capfd.readouterr().out
    requests = log["requests"]
    if scenario == "transfers":  # each part once, the whole file
        assert [r["route"] for r in requests].count("upload_part") == 2
        [session] = log["sessions"].values()
        assert session["sha256"] == hashlib.sha256(UPLOAD).hexdigest()

    # What the proxy saw: the protocol asked for, and the connections the scenario is about.
    served_by = proxy.ports["other" if site == "redirect" else "direct", protocol]
    wait_until(lambda: len([e for e in proxy.log_lines()[before:] if e[0] == served_by])
               >= len(requests), "the proxy's log")
    # haproxy logs a stream it refused unread (past its stream limit, before the client knew of
    # the limit; sent again as unprocessed) as a request it could not read.
    lines = [e for e in proxy.log_lines()[before:] if e[4] != "<BADREQ>"]
    served = [e for e in lines if e[0] == served_by]
    assert {e[2] for e in lines} == {PROTOCOL_NAMES[protocol]}, lines
    assert len({e[1] for e in served}) >= connections, served
    if site == "redirect":
        redirected = [e for e in lines if e[0] == proxy.ports["redirect", protocol]]
        assert [e[3] for e in redirected].count("307") >= len(requests), redirected
        # The other origin never gets the bearer token.
        assert {r["listener"] for r in requests} == {"alt"}
        assert all("Authorization" not in r["headers"] for r in requests)
    else:
        assert {r["listener"] for r in requests} == {"main"}
