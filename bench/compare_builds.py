"""Two or more builds side by side: runs a benchmark script of this folder once per build and
round, the builds interleaved within each round, and shows every figure as the median [min-max]
over the rounds for each build. The script must take --json and print its figures as
{name: {key: [values]}}; bench_session.py's ratios to the Python client are worked out per run.

  compare_builds.py [--rounds N] [--keys K,...] SCRIPT BUILD_DIR... [-- SCRIPT_ARGS...]

--keys shows only those figures (e.g. rate,p50,x for bench_session.py).

e.g. compare_builds.py --rounds 5 bench_session.py /work/main/build/release build/release -- --quick
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

RATIOS = {
    "1,000 in flight calls/s, module / python client":
        ("module 1,000 in flight", "python client 1,000 in flight", "rate"),
    "sequential p50, module / python client":
        ("module sequential", "python client sequential", "p50"),
}


def run_once(script, build, extra):
    env = dict(os.environ, CORVANE_BUILD_DIR=os.path.abspath(build))
    r = subprocess.run([sys.executable, os.path.join(HERE, script), "--json", *extra], env=env,
                       capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        sys.exit(f"{script} failed for {build}:\n{r.stderr}")
    figures = json.loads(r.stdout.strip().splitlines()[-1])
    for name, (a, b, key) in RATIOS.items():
        if a in figures and b in figures:
            figures[name] = {"x": [x / y for x, y in zip(figures[a][key], figures[b][key])]}
    return figures


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keys", default="")
    ap.add_argument("script")
    ap.add_argument("builds", nargs="+")
    args = ap.parse_args(argv)
    got = {b: {} for b in args.builds}
    for _ in range(args.rounds):
        for b in args.builds:
            for name, keys in run_once(args.script, b, extra).items():
                for key, values in keys.items():
                    got[b].setdefault(name, {}).setdefault(key, []).extend(values)
    print(f"{args.script}: median [min-max] over {args.rounds} interleaved rounds per build")
    keys = set(filter(None, args.keys.split(",")))
    for name in got[args.builds[0]]:
        for key in got[args.builds[0]][name]:
            if keys and key not in keys:
                continue
            print(f"  {name} ({key})")
            for b in args.builds:
                v = got[b].get(name, {}).get(key)
                if v:
                    print(f"    {b:40s} {statistics.median(v):14,.4g} "
                          f"[{min(v):,.4g}-{max(v):,.4g}]")


if __name__ == "__main__":
    main()
