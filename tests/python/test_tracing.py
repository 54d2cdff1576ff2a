"""Log lines as the process set-up builds them: filter variables, colours and the line layout."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import _corvane_hooks as h

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LEVELS = ["trace", "debug", "info", "warn", "error"]
# 2023-11-14T22:13:20.123456Z
AT = 1_700_000_000_123_456
STAMP = "2023-11-14T22:13:20.123456Z"


def written_levels(env, target="corvane_client::client"):
    out = h.capture(env, [(lvl, target, "m") for lvl in LEVELS])
    return [ANSI.sub("", line).split()[1].lower() for line in out["lines"]]


@pytest.mark.parametrize("env,levels", [
    ({}, ["info", "warn", "error"]),
    ({"KESTRALI_LOGGING_LEVEL": ""}, ["warn", "error"]),
    ({"KESTRALI_LOGGING_LEVEL": ",,"}, ["warn", "error"]),
    ({"KESTRALI_LOGGING_LEVEL": "debug"}, ["debug", "info", "warn", "error"]),
    ({"KESTRALI_LOGGING_LEVEL": "TRACE"}, LEVELS),
    ({"KESTRALI_LOGGING_LEVEL": "off"}, []),
    ({"KESTRALI_LOGGING_LEVEL": ",error,"}, ["error"]),
    # The fallback variable is read only when the first one is absent.
    ({"LOG_LEVEL": "debug"}, ["debug", "info", "warn", "error"]),
    ({"KESTRALI_LOGGING_LEVEL": "error", "LOG_LEVEL": "trace"}, ["error"]),
    ({"KESTRALI_LOGGING_LEVEL": "", "LOG_LEVEL": "trace"}, ["warn", "error"]),
    ({"LOG_LEVEL": ""}, ["warn", "error"]),
    # Nothing parses: the WARN default, not the INFO of an absent variable.
    ({"KESTRALI_LOGGING_LEVEL": "target=loud"}, ["warn", "error"]),
    ({"KESTRALI_LOGGING_LEVEL": "info,target=loud"}, ["info", "warn", "error"]),
    ({"NO_COLOR": "1"}, ["info", "warn", "error"]),
])
def test_filter_variables(env, levels):
    assert written_levels(env) == levels


@pytest.mark.parametrize("text,event_target,levels", [
    ("info,corvane_client=debug", "corvane_client::client", ["debug", "info", "warn", "error"]),
    ("info,corvane_client=debug", "nodra::client", ["info", "warn", "error"]),
    ("corvane_client=debug,info", "nodra::client", ["info", "warn", "error"]),
    # The longest matching target decides, whatever the order.
    ("info,nodra::client=trace,nodra=warn", "nodra::client", LEVELS),
    ("info,nodra::client=trace,nodra=warn", "nodra::transport", ["warn", "error"]),
    ("nodra=warn,info,nodra::client=error", "nodra::client", ["error"]),
    # A target alone enables everything for it; other targets match no directive.
    ("nodra", "nodra::client", LEVELS),
    ("nodra", "corvane_client::client", []),
    ("nodra=off,info", "nodra::client", []),
])
def test_directive_targets(text, event_target, levels):
    assert written_levels({"KESTRALI_LOGGING_LEVEL": text}, event_target) == levels


@pytest.mark.parametrize("text,ignored", [
    ("info,target=loud", ["target=loud"]),
    ("target=loud", ["target=loud"]),
    ("a=b,info,c=d", ["a=b", "c=d"]),
    ("info,,debug", []),
    ("", []),
])
def test_unparsable_directives_are_reported(text, ignored):
    out = h.capture({"KESTRALI_LOGGING_LEVEL": text}, [])
    assert len(out["diagnostics"]) == len(ignored)
    for line, directive in zip(out["diagnostics"], ignored):
        assert line.startswith("ignoring `%s`: " % directive)
        assert line.endswith("\n") and line.count("\n") == 1
        assert len(line) > len("ignoring `%s`: \n" % directive)  # says why


@pytest.mark.parametrize("no_color,coloured", [
    (None, True),
    ("", True),
    ("1", False),
    ("0", False),
    ("false", False),
])
def test_no_color(no_color, coloured):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    out = h.capture(env, [(lvl, "t", "m", [("k", "v")]) for lvl in ("info", "warn", "error")])
    assert out["colours"] is coloured
    assert len(out["lines"]) == 3
    assert all(("\x1b" in line) is coloured for line in out["lines"])


PLAIN = {"NO_COLOR": "1", "KESTRALI_LOGGING_LEVEL": "trace"}


@pytest.mark.parametrize("event,spans,line", [
    (("info", "corvane_client::client", "hello"), [],
     STAMP + "  INFO corvane_client::client: hello\n"),
    (("trace", "a", "m"), [], STAMP + " TRACE a: m\n"),
    (("debug", "a", "m"), [], STAMP + " DEBUG a: m\n"),
    (("warn", "a", "m"), [], STAMP + "  WARN a: m\n"),
    (("error", "a", "m"), [], STAMP + " ERROR a: m\n"),
    (("info", "nodra::client", "sent", [("command", "Forward"), ("id", 7), ("ok", True)]), [],
     STAMP + '  INFO nodra::client: sent command="Forward" id=7 ok=true\n'),
    (("info", "t", "m", [("addr", "10.0.0.1:443", "display"), ("n", -3), ("big", 2**64 - 1)]), [],
     STAMP + "  INFO t: m addr=10.0.0.1:443 n=-3 big=18446744073709551615\n"),
    (("info", "t", "m", [("x", 0.5), ("y", 1.0), ("z", 1e-7)]), [],
     STAMP + "  INFO t: m x=0.5 y=1.0 z=1e-7\n"),
    # Text values are quoted and escaped, so one event is always one line.
    (("info", "t", "m", [("s", 'a"b\\c\nd\te')]), [],
     STAMP + '  INFO t: m s="a\\"b\\\\c\\nd\\te"\n'),
    (("info", "t", "m", [("s", "")]), [], STAMP + '  INFO t: m s=""\n'),
    (("info", "t", "m"), [("request", [("id", 7)])],
     STAMP + "  INFO request{id=7}: t: m\n"),
    (("info", "t", "m", [("k", 1)]), [("outer", [("a", "x"), ("b", 2)]), ("inner", [])],
     STAMP + '  INFO outer{a="x" b=2}:inner: t: m k=1\n'),
])
def test_line_layout(event, spans, line):
    out = h.capture(PLAIN, [event], spans=spans, micros=AT)
    assert out["lines"] == [line]


@pytest.mark.parametrize("micros,stamp", [
    (0, "1970-01-01T00:00:00.000000Z"),
    (5, "1970-01-01T00:00:00.000005Z"),
    (951_782_400_999_999, "2000-02-29T00:00:00.999999Z"),
])
def test_time_stamp_is_utc_with_microseconds(micros, stamp):
    out = h.capture(PLAIN, [("info", "t", "m")], micros=micros)
    assert out["lines"] == [stamp + "  INFO t: m\n"]


def test_colours_decorate_but_do_not_change_the_text():
    events = [(lvl, "corvane_client::client", "hello", [("k", "v"), ("n", 1)]) for lvl in LEVELS]
    spans = [("outer", [("id", 7)])]
    plain = h.capture(PLAIN, events, spans=spans, micros=AT)["lines"]
    coloured = h.capture({"KESTRALI_LOGGING_LEVEL": "trace"}, events, spans=spans,
                         micros=AT)["lines"]
    assert [ANSI.sub("", line) for line in coloured] == plain
    level_styles = set()
    for lvl, line in zip(LEVELS, coloured):
        dim_stamp = re.match(r"(\x1b\[[0-9;]*m)%s\x1b\[0m " % re.escape(STAMP), line)
        assert dim_stamp, line
        assert "%scorvane_client::client:\x1b[0m" % dim_stamp.group(1) in line
        styled = re.search(r"(\x1b\[[0-9;]*m)%s\x1b\[0m" % lvl.upper().rjust(5), line)
        assert styled, line
        level_styles.add(styled.group(1))
    assert len(level_styles) == len(LEVELS)


def test_disabled_events_write_nothing_and_enabled_ones_one_line_each():
    events = [("debug", "t", "hidden"), ("info", "t", "one"), ("info", "t", "two")]
    out = h.capture(PLAIN | {"KESTRALI_LOGGING_LEVEL": "info"}, events)
    assert [ANSI.sub("", line).split()[-1] for line in out["lines"]] == ["one", "two"]


SCRIPT = textwrap.dedent("""
    import corvane_client
    import _corvane_hooks as h
    h.emit_global("error", "corvane_client::client", "before")
    print("headers-before", h.inject_current(), flush=True)
    assert h.init_tracing_simple() is True
    h.emit_global("info", "corvane_client::client", "after")
    h.emit_global("debug", "corvane_client::client", "filtered")
    print("headers-after", h.inject_current(), flush=True)
    print("again", h.init_tracing_simple(), flush=True)
""")


def run_script(extra_env):
    env = {k: v for k, v in os.environ.items()
           if k not in ("KESTRALI_LOGGING_LEVEL", "LOG_LEVEL", "NO_COLOR", "OTEL_PROPAGATORS")}
    env.update(extra_env)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True,
                          text=True, timeout=60)


def test_process_set_up_runs_only_when_asked():
    # Importing sets nothing up: the event before initialisation is dropped and no propagator
    # writes headers. Afterwards the set-up reads the real environment, and runs once.
    proc = run_script({"NO_COLOR": "1", "OTEL_PROPAGATORS": "baggage,tracecontext",
                       "KESTRALI_LOGGING_LEVEL": "info,bad=loud"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "headers-before []"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO corvane_client::client: "
                        r"after", lines[1]), lines[1]
    assert lines[2].startswith("headers-after [('traceparent', '00-")
    assert lines[2].index("'traceparent'") < lines[2].index("'baggage', 'user=alice'")
    assert lines[3] == "again False"
    assert len(lines) == 4
    assert proc.stderr.startswith("ignoring `bad=loud`: ")


@pytest.mark.parametrize("propagators,headers", [
    (None, ["traceparent"]),
    ("none", []),
    ("xbaggagex", ["baggage"]),
    ("baggage,tracecontext", ["traceparent", "baggage"]),
])
def test_propagator_choice(propagators, headers):
    proc = run_script({} if propagators is None else {"OTEL_PROPAGATORS": propagators})
    assert proc.returncode == 0, proc.stderr
    after = [l for l in proc.stdout.splitlines() if l.startswith("headers-after")][0]
    assert re.findall(r"\('([a-z]+)'", after) == headers
    # Colours are on by default, so the one INFO line carries escapes.
    assert "\x1b[" in proc.stdout
