"""Debian's nginx, haproxy and apache2 as TLS reverse proxies in front of the control-plane
simulator, each run as an unprivileged-port process of its own with a configuration written
into a temporary directory (no system service, nothing under /etc, /run or /var).

Each proxy process opens six listeners, all TLS with one certificate the simulator's test CA
signs for localhost, 127.0.0.1 and 127.0.0.2:

  direct/h1    127.0.0.1, ALPN http/1.1 only          -> the simulator's main listener
  direct/h2    127.0.0.1, ALPN h2 and http/1.1         -> the simulator's main listener
  redirect/h1  127.0.0.1, http/1.1: every request answered 307 to other/h1
  redirect/h2  127.0.0.1, h2: every request answered 307 to other/h2
  other/h1     127.0.0.2, http/1.1                     -> the simulator's alt listener
  other/h2     127.0.0.2, h2                           -> the simulator's alt listener

Towards the simulator they speak plain HTTP/1.1. Their idle time-outs are short and their
keep-alive limits small, so a handful of calls meets connections the proxy closes. The idle
time-outs (a second) are still much longer than a test's bursts of calls take: a connection
the client takes at the very moment the proxy closes it, which an HTTP/1.1 client cannot tell
from one the proxy is about to answer on where the proxy does not announce its time-out, is met
only where a test pauses for about the time-out on purpose. Each writes
one access-log line per request: `<listener port> <client port> <protocol> <status> <method>
<path>`, which tells which connection and protocol a request came on."""
import os
import shutil
import signal
import socket
import subprocess
import time

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
APACHE_MODULES = "/usr/lib/apache2/modules"


def binary(name):
    return shutil.which(name, path=SEARCH_PATH)


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def proxy_certificate(tls_dir, out_dir):
    """A server certificate (and key, and the two in one file) the simulator's test CA signs
    for localhost, 127.0.0.1 and 127.0.0.2."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=out_dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with open(os.path.join(out_dir, "proxy.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n"
                "basicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "proxy.key", "-out", "proxy.csr",
            "-subj", "/CN=proxy")
    openssl("x509", "-req", "-in", "proxy.csr", "-CA", os.path.join(tls_dir, "ca.pem"),
            "-CAkey", os.path.join(tls_dir, "ca.key"), "-CAcreateserial", "-out", "proxy.pem",
            "-days", "2", "-extfile", "proxy.ext")
    paths = {k: os.path.join(out_dir, "proxy." + k) for k in ("pem", "key")}
    paths["both"] = os.path.join(out_dir, "proxy-both.pem")
    with open(paths["both"], "w") as out:
        for k in ("pem", "key"):
            with open(paths[k]) as f:
                out.write(f.read())
    return paths


class Proxy:
    """One proxy process. `ports[(site, protocol)]`, `url(site, protocol)`, `log_lines()`."""

    name = None
    # Requests a client connection carries before the proxy closes it, by protocol (None: no
    # limit configured); the idle time-out in seconds, and how much later than that an idle
    # connection has surely been closed.
    limits = {"h1": None, "h2": None}
    idle_s = None
    closed_within_s = 0.3
    log_name = "access.log"

    def __init__(self, directory, cert, main, alt):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.cert = cert
        self.main, self.alt = main, alt  # (host, port) of the simulator's listeners
        self.access_log = os.path.join(self.dir, self.log_name)
        # A port found free may be taken by another process before the proxy binds it: the
        # proxy then exits at once, and starts again on other ports.
        for attempt in range(3):
            self.ports = {(site, protocol): free_port(self.host(site))
                          for site in ("direct", "redirect", "other") for protocol in ("h1", "h2")}
            self.output = open(os.path.join(self.dir, "output.log"), "w")
            self.proc = subprocess.Popen(self.command(), cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=self.output, stderr=subprocess.STDOUT,
                                         start_new_session=True)
            if self.wait_listening(last=attempt == 2):
                return

    @property
    def past_idle_s(self):
        """A pause after which every idle connection of this proxy has been closed."""
        return self.idle_s + self.closed_within_s

    def host(self, site):
        return "127.0.0.2" if site == "other" else "127.0.0.1"

    def url(self, site, protocol):
        return "https://%s:%d" % (self.host(site), self.ports[site, protocol])

    def redirect_target(self, protocol):
        return self.url("other", protocol)

    def wait_listening(self, last):
        """Whether every listener accepts connections; raises when the last attempt failed."""
        deadline = time.monotonic() + 20
        waiting = dict(self.ports)
        while waiting:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                if not last:
                    return False
                raise RuntimeError("%s did not start:\n%s" % (self.name, self.output_text()))
            for key, port in list(waiting.items()):
                try:
                    socket.create_connection((self.host(key[0]), port), timeout=1).close()
                    del waiting[key]
                except OSError:
                    time.sleep(0.05)
        return True

    def output_text(self):
        text = ""
        for name in ("output.log", "error.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()
        return text

    def log_lines(self):
        """The access log's requests: (listener port, client port, protocol, status, method,
        path). haproxy writes its lines to its standard output, among its messages."""
        with open(self.access_log, errors="replace") as f:
            lines = f.read().splitlines()
        entries = []
        for line in lines:
            words = line.split()
            if len(words) == 6 and words[0].isdigit() and words[1].isdigit():
                entries.append((int(words[0]), int(words[1]), words[2], words[3], words[4],
                                words[5]))
        return entries

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.output.close()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class Nginx(Proxy):
    name = "nginx"
    limits = {"h1": 3, "h2": 3}  # keepalive_requests: Connection: close, or GOAWAY
    idle_s = 1.0

    def command(self):
        user = "user root root;\n" if os.geteuid() == 0 else ""
        servers = []
        for protocol in ("h1", "h2"):
            listen = "ssl http2" if protocol == "h2" else "ssl"
            servers.append("""
  server { listen 127.0.0.1:%d %s; location / { proxy_pass http://main; } }
  server { listen 127.0.0.2:%d %s; location / { proxy_pass http://alt; } }
  server { listen 127.0.0.1:%d %s; return 307 %s$request_uri; }""" % (
                self.ports["direct", protocol], listen, self.ports["other", protocol], listen,
                self.ports["redirect", protocol], listen, self.redirect_target(protocol)))
        conf = self.write("nginx.conf", """%(user)sworker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 512; }
http {
  log_format short '$server_port $remote_port $server_protocol $status $request_method $uri';
  access_log %(d)s/access.log short;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  client_max_body_size 0;
  keepalive_timeout %(idle_ms)dms;
  keepalive_requests %(limit)d;
  ssl_certificate %(pem)s;
  ssl_certificate_key %(key)s;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  upstream main { server %(main)s; keepalive 8; }
  upstream alt { server %(alt)s; keepalive 8; }
%(servers)s
}
""" % {"user": user, "d": self.dir, "idle_ms": self.idle_s * 1000, "limit": self.limits["h1"],
       "pem": self.cert["pem"], "key": self.cert["key"], "main": "%s:%d" % self.main,
       "alt": "%s:%d" % self.alt, "servers": "".join(servers)})
        return [binary("nginx"), "-c", conf, "-p", self.dir, "-e", self.dir + "/error.log",
                "-g", "daemon off;"]


class Haproxy(Proxy):
    name = "haproxy"
    # No per-connection request limit in this version; HTTP/2 streams at most 2 at a time.
    limits = {"h1": None, "h2": None}
    idle_s = 1.0

    log_name = "output.log"  # its standard output, among its messages

    def command(self):
        fronts = []
        for protocol in ("h1", "h2"):
            alpn = "h2,http/1.1" if protocol == "h2" else "http/1.1"
            bind = "ssl crt %s alpn %s" % (self.cert["both"], alpn)
            fronts.append("""
frontend direct_%(p)s
  bind 127.0.0.1:%(direct)d %(bind)s
  default_backend main
frontend other_%(p)s
  bind 127.0.0.2:%(other)d %(bind)s
  default_backend alt
frontend redirect_%(p)s
  bind 127.0.0.1:%(redirect)d %(bind)s
  http-request redirect location %(target)s%%[pathq] code 307
""" % {"p": protocol, "bind": bind, "direct": self.ports["direct", protocol],
       "other": self.ports["other", protocol], "redirect": self.ports["redirect", protocol],
       "target": self.redirect_target(protocol)})
        conf = self.write("haproxy.cfg", """global
  log stdout format raw local0
  maxconn 512
  tune.h2.max-concurrent-streams 2

defaults
  mode http
  log global
  log-format "%%fp %%cp %%HV %%ST %%HM %%HPO"
  option http-keep-alive
  timeout connect 2s
  timeout client 10s
  timeout server 10s
  timeout http-keep-alive %(idle_ms)dms
%(fronts)s
backend main
  server sim %(main)s

backend alt
  server sim %(alt)s
""" % {"idle_ms": self.idle_s * 1000, "fronts": "".join(fronts),
       "main": "%s:%d" % self.main, "alt": "%s:%d" % self.alt})
        return [binary("haproxy"), "-f", conf, "-db"]


class Apache(Proxy):
    name = "apache2"
    # MaxKeepAliveRequests 3 lets the first request and three more through (requests that
    # follow each other at once, more); mod_http2 does not limit the requests of a connection.
    limits = {"h1": 4, "h2": None}
    idle_s = 1.0  # KeepAliveTimeout, told to HTTP/1.1 clients as "Keep-Alive: timeout=1"
    # The event MPM looks at its time-outs in batches: a connection may close up to a tenth of
    # a second before or after its time.
    closed_within_s = 0.5

    def command(self):
        modules = ["mpm_event", "authz_core", "alias", "socache_shmcb", "ssl", "proxy",
                   "proxy_http", "http2"]
        hosts = []
        for protocol in ("h1", "h2"):
            protocols = "h2 http/1.1" if protocol == "h2" else "http/1.1"
            tls = ("SSLEngine on\n  SSLCertificateFile %s\n  SSLCertificateKeyFile %s\n"
                   "  Protocols %s" % (self.cert["pem"], self.cert["key"], protocols))
            for site, host, body in (
                    ("direct", "127.0.0.1", "ProxyPass / http://%s:%d/" % self.main),
                    ("other", "127.0.0.2", "ProxyPass / http://%s:%d/" % self.alt),
                    ("redirect", "127.0.0.1", "Redirect 307 / %s/" % (
                        self.redirect_target(protocol)))):
                port = self.ports[site, protocol]
                hosts.append("Listen %s:%d\n<VirtualHost %s:%d>\n  %s\n  %s\n</VirtualHost>\n" % (
                    host, port, host, port, tls, body))
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        conf = self.write("apache2.conf", """ServerRoot %(d)s
ServerName localhost
PidFile %(d)s/apache2.pid
DefaultRuntimeDir %(d)s
Mutex file:%(d)s default
ErrorLog %(d)s/error.log
LogLevel warn
%(user)s%(modules)s
KeepAlive On
MaxKeepAliveRequests %(limit)d
KeepAliveTimeout %(idle)d
SSLSessionCache none
LogFormat "%%{local}p %%{remote}p %%H %%>s %%m %%U" short
CustomLog %(d)s/access.log short
%(hosts)s""" % {"d": self.dir, "user": user, "limit": self.limits["h1"], "idle": self.idle_s,
                "modules": "".join("LoadModule %s_module %s/mod_%s.so\n" % (m, APACHE_MODULES, m)
                                   for m in modules),
                "hosts": "".join(hosts)})
        return [binary("apache2"), "-f", conf, "-DFOREGROUND"]


PROXIES = {cls.name: cls for cls in (Nginx, Haproxy, Apache)}
