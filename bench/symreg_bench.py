#!/usr/bin/env python3
"""Symbolic-regression benchmark: physics-like formulas generated here, trained over HTTP.

  bench/symreg_bench.py list
      the formulas, one a line: name, variable count, formula text
  bench/symreg_bench.py gen DIR [--noise 0.01] [--seed 1]
      writes DIR/<name>.csv for every formula (1,000 rows, random row order)
  bench/symreg_bench.py run [--build build] [--modelruns 5] [--noise 0] [--only a,b] [--every k]
      starts build/zolt on a free loopback port in a temp folder, trains every
      formula's CSV through /training and prints per formula the test R² of the
      stored best model (from the predictions file), the winning family and the
      wall seconds of the request; then the summary: shares of R² > 0.999 and
      > 0.99, median R², median and total seconds. KEEP=1 keeps the folder.
      From the leaderboard's front of the genetic-programming family it also
      prints the test R² and complexity of the formula each selection rule
      picks: "best" (lowest validation error) and "simple" (the simplest
      within --tolerance of the lowest, the family's rule), with a summary
      line for each (GP_FRONT).

The data are made here from fixed seeds: variables drawn uniformly from their
ranges, y the formula's value, plus Gaussian noise of the given share of y's
standard deviation. The service trains on the first three quarters of the rows
and tests on the rest; rows are in random order, so the test rows are a random
sample of the same ranges. The noise ceiling of R² at noise share s is
1 / (1 + s²) (about 0.9999 at 1 %).
"""
import argparse
import json
import math
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PI = math.pi
U15 = (1.0, 5.0)

# name, ranges of x1..xk, formula over the list x (x[0] is x1).
FORMULAS = [
    ("force", [U15] * 2, lambda x: x[0] * x[1], "x1*x2"),
    ("kinetic", [U15] * 2, lambda x: 0.5 * x[0] * x[1] ** 2, "0.5*x1*x2^2"),
    ("gravity", [U15] * 3, lambda x: 6.674 * x[0] * x[1] / x[2] ** 2, "6.674*x1*x2/x3^2"),
    ("coulomb", [U15] * 3, lambda x: x[0] / (4 * PI * x[1] * x[2] ** 2), "x1/(4*pi*x2*x3^2)"),
    ("gauss1", [(-3.0, 3.0)], lambda x: math.exp(-x[0] ** 2 / 2) / math.sqrt(2 * PI), "exp(-x1^2/2)/sqrt(2*pi)"),
    ("gauss2", [(-3.0, 3.0), U15], lambda x: math.exp(-((x[0] / x[1]) ** 2) / 2) / (math.sqrt(2 * PI) * x[1]),
     "exp(-(x1/x2)^2/2)/(sqrt(2*pi)*x2)"),
    ("norm2", [U15] * 2, lambda x: math.sqrt(x[0] ** 2 + x[1] ** 2), "sqrt(x1^2+x2^2)"),
    ("distance", [U15] * 4, lambda x: math.sqrt((x[0] - x[1]) ** 2 + (x[2] - x[3]) ** 2),
     "sqrt((x1-x2)^2+(x3-x4)^2)"),
    ("torque", [U15, U15, (0.0, PI)], lambda x: x[0] * x[1] * math.sin(x[2]), "x1*x2*sin(x3)"),
    ("projection", [U15, (0.0, 2 * PI)], lambda x: x[0] * math.cos(x[1]), "x1*cos(x2)"),
    ("relmass", [U15, (1.0, 2.0), (3.0, 10.0)], lambda x: x[0] / math.sqrt(1 - x[1] ** 2 / x[2] ** 2),
     "x1/sqrt(1-x2^2/x3^2)"),
    ("veladd", [U15, U15, (5.0, 10.0)], lambda x: (x[0] + x[1]) / (1 + x[0] * x[1] / x[2] ** 2),
     "(x1+x2)/(1+x1*x2/x3^2)"),
    ("momentum2", [U15] * 4, lambda x: x[0] * x[1] + x[2] * x[3], "x1*x2+x3*x4"),
    ("kinetic3", [U15] * 4, lambda x: 0.5 * x[0] * (x[1] ** 2 + x[2] ** 2 + x[3] ** 2), "0.5*x1*(x2^2+x3^2+x4^2)"),
    ("work", [U15] * 3, lambda x: x[0] * x[1] * x[2], "x1*x2*x3"),
    ("inertia", [U15] * 3, lambda x: 0.5 * x[0] * x[1] * x[2] ** 2, "0.5*x1*x2*x3^2"),
    ("parallel2", [U15] * 2, lambda x: 1 / (1 / x[0] + 1 / x[1]), "1/(1/x1+1/x2)"),
    ("parallel3", [U15] * 3, lambda x: 1 / (1 / x[0] + 1 / x[1] + 1 / x[2]), "1/(1/x1+1/x2+1/x3)"),
    ("sin2", [U15, (0.0, PI)], lambda x: x[0] * math.sin(x[1]) ** 2, "x1*sin(x2)^2"),
    ("decay", [U15, (0.1, 1.0), U15], lambda x: x[0] * math.exp(-x[1] * x[2]), "x1*exp(-x2*x3)"),
    ("charging", [U15, U15, U15], lambda x: x[0] * (1 - math.exp(-x[1] / x[2])), "x1*(1-exp(-x2/x3))"),
    ("ratio3", [U15] * 3, lambda x: x[0] / (x[1] * x[2]), "x1/(x2*x3)"),
    ("pendulum", [U15] * 2, lambda x: 2 * PI * math.sqrt(x[0] / x[1]), "2*pi*sqrt(x1/x2)"),
    ("sqrtratio", [U15] * 3, lambda x: math.sqrt(x[0] * x[1] / x[2]), "sqrt(x1*x2/x3)"),
    ("joule", [U15] * 2, lambda x: x[0] ** 2 * x[1], "x1^2*x2"),
    ("cube", [U15] * 2, lambda x: x[0] * x[1] ** 3, "x1*x2^3"),
    ("wirefield", [U15] * 3, lambda x: x[0] * x[1] / (2 * PI * x[2]), "x1*x2/(2*pi*x3)"),
    ("idealgas", [U15] * 3, lambda x: 8.314 * x[0] * x[1] / x[2], "8.314*x1*x2/x3"),
    ("thermal", [U15] * 2, lambda x: 1.5 * x[0] * x[1], "1.5*x1*x2"),
    ("product4", [U15] * 4, lambda x: x[0] * x[1] * x[2] * x[3], "x1*x2*x3*x4"),
    ("mixed4", [U15] * 4, lambda x: x[0] * x[1] ** 2 * x[2] / x[3], "x1*x2^2*x3/x4"),
    ("intensity", [U15] * 2, lambda x: x[0] / (4 * PI * x[1] ** 2), "x1/(4*pi*x2^2)"),
    ("heat", [U15] * 4, lambda x: x[0] * x[1] * (x[2] - x[3]), "x1*x2*(x3-x4)"),
    ("dot", [U15, U15, (0.0, PI)], lambda x: x[0] * x[1] * math.cos(x[2]), "x1*x2*cos(x3)"),
    ("cosines", [U15, U15, (0.0, PI)], lambda x: math.sqrt(x[0] ** 2 + x[1] ** 2 - 2 * x[0] * x[1] * math.cos(x[2])),
     "sqrt(x1^2+x2^2-2*x1*x2*cos(x3))"),
    ("range", [U15, (0.0, PI / 2)], lambda x: x[0] ** 2 * math.sin(2 * x[1]) / 9.81, "x1^2*sin(2*x2)/9.81"),
    ("height", [(10.0, 20.0), (0.0, 2.0)], lambda x: x[0] * x[1] - 0.5 * 9.81 * x[1] ** 2, "x1*x2-4.905*x2^2"),
    ("bose", [U15, U15], lambda x: 1 / (math.exp(x[0] / x[1]) - 1), "1/(exp(x1/x2)-1)"),
    ("planck", [(0.5, 5.0)], lambda x: x[0] ** 3 / (math.exp(x[0]) - 1), "x1^3/(exp(x1)-1)"),
    ("ratio5", [U15] * 5, lambda x: x[0] * x[1] / (x[2] * x[3] * x[4]), "x1*x2/(x3*x4*x5)"),
    ("ratio6", [U15] * 6, lambda x: x[0] * x[1] * x[2] / (x[3] * x[4] * x[5]), "x1*x2*x3/(x4*x5*x6)"),
    ("sum5", [U15] * 5, lambda x: x[0] * (x[1] + x[2]) * x[3] / x[4], "x1*(x2+x3)*x4/x5"),
    ("dot3", [U15] * 6, lambda x: x[0] * x[1] + x[2] * x[3] + x[4] * x[5], "x1*x2+x3*x4+x5*x6"),
    ("flux6", [U15] * 6, lambda x: x[0] * x[1] * x[2] * x[3] / (x[4] * x[5] ** 2), "x1*x2*x3*x4/(x5*x6^2)"),
    ("rydberg", [U15, U15, (1.0, 2.0), (3.0, 5.0)], lambda x: x[0] * x[1] * (1 / x[2] ** 2 - 1 / x[3] ** 2),
     "x1*x2*(1/x3^2-1/x4^2)"),
    ("product5", [U15] * 5, lambda x: 0.25 * x[0] * x[1] * x[2] * x[3] * x[4], "0.25*x1*x2*x3*x4*x5"),
    ("sqrt5", [U15] * 5, lambda x: math.sqrt(x[0] * x[1] * x[2] / (x[3] * x[4])), "sqrt(x1*x2*x3/(x4*x5))"),
    ("lorentz5", [U15] * 5, lambda x: x[0] * x[1] * x[2] / (x[3] ** 2 + x[4] ** 2), "x1*x2*x3/(x4^2+x5^2)"),
    ("saturate", [U15] * 3, lambda x: x[0] / (1 + x[1] * x[2]), "x1/(1+x2*x3)"),
    ("orbit", [U15, (0.0, 0.9), (0.0, 2 * PI)], lambda x: x[0] * (1 + x[1] * math.cos(x[2])), "x1*(1+x2*cos(x3))"),
    ("dipole", [U15, U15, (0.0, PI), U15], lambda x: x[0] * x[1] ** 2 * math.sin(x[2]) ** 2 / x[3],
     "x1*x2^2*sin(x3)^2/x4"),
    ("boltzmann", [U15] * 5, lambda x: x[0] * math.exp(-x[1] * x[2] / (x[3] * x[4])), "x1*exp(-x2*x3/(x4*x5))"),
    ("isothermal", [U15] * 5, lambda x: x[0] * x[1] * x[2] * math.log(x[3] / x[4]), "x1*x2*x3*ln(x4/x5)"),
    ("entropy", [U15] * 2, lambda x: x[0] * math.log(x[1]), "x1*ln(x2)"),
    ("resonance", [U15] * 4, lambda x: x[0] * x[1] / (x[2] ** 2 + x[3] ** 2), "x1*x2/(x3^2+x4^2)"),
    ("spread", [U15] * 3, lambda x: (x[0] - x[1]) ** 2 / x[2], "(x1-x2)^2/x3"),
    ("flow7", [U15] * 7, lambda x: x[0] * x[1] * x[2] * (x[3] - x[4]) / (x[5] * x[6]), "x1*x2*x3*(x4-x5)/(x6*x7)"),
    ("dot4", [U15] * 8, lambda x: x[0] * x[1] + x[2] * x[3] + x[4] * x[5] + x[6] * x[7],
     "x1*x2+x3*x4+x5*x6+x7*x8"),
    ("field9", [U15] * 9,
     lambda x: x[6] * x[7] / (x[8] * math.sqrt((x[0] - x[1]) ** 2 + (x[2] - x[3]) ** 2 + (x[4] - x[5]) ** 2)),
     "x7*x8/(x9*sqrt((x1-x2)^2+(x3-x4)^2+(x5-x6)^2))"),
    ("wave", [U15, U15, U15], lambda x: x[0] * math.cos(x[1] * x[2]), "x1*cos(x2*x3)"),
    ("travel", [U15, (0.5, 2.0), U15, (0.5, 2.0), U15],
     lambda x: x[0] * math.sin(x[1] * x[2] - x[3] * x[4]), "x1*sin(x2*x3-x4*x5)"),
    ("radiation", [U15] * 2, lambda x: 5.67 * x[0] * x[1] ** 4, "5.67*x1*x2^4"),
    ("power4", [U15] * 4, lambda x: x[0] ** 2 * x[1] ** 2 / (x[2] * x[3] ** 2), "x1^2*x2^2/(x3*x4^2)"),
    ("sqrtmix", [U15] * 3, lambda x: x[0] / (x[1] * math.sqrt(x[2])), "x1/(x2*sqrt(x3))"),
    ("growth", [U15, (0.1, 0.5), U15], lambda x: x[0] * math.exp(x[1] * x[2]), "x1*exp(x2*x3)"),
    ("logratio", [U15] * 3, lambda x: x[0] * math.log(x[1] / x[2]) + x[1], "x1*ln(x2/x3)+x2"),
    ("sphere", [U15], lambda x: 4.0 / 3.0 * PI * x[0] ** 3, "4/3*pi*x1^3"),
    ("cylinder", [U15] * 2, lambda x: PI * x[0] ** 2 * x[1], "pi*x1^2*x2"),
]

ROWS = 1000


def write_csv(path, ranges, xs, ys):
    k = len(ranges)
    with open(path, "w") as out:
        out.write("id," + ",".join(f"x{j + 1}" for j in range(k)) + ",y\n")
        for i, (x, y) in enumerate(zip(xs, ys)):
            out.write(f"r{i}," + ",".join(repr(v) for v in x) + f",{y!r}\n")


def gen_all(folder, noise, seed, names=None):
    os.makedirs(folder, exist_ok=True)
    for name, ranges, f, _ in FORMULAS:
        if names and name not in names:
            continue
        rng = random.Random(f"{seed}/{name}")
        xs = [[rng.uniform(lo, hi) for lo, hi in ranges] for _ in range(ROWS)]
        ys = [f(x) for x in xs]
        if noise > 0:
            sd = statistics.pstdev(ys)
            ys = [y + rng.gauss(0.0, noise * sd) for y in ys]
        write_csv(os.path.join(folder, name + ".csv"), ranges, xs, ys)


def r2_of_predictions(path):
    actual, pred = [], []
    with open(path) as f:
        header = f.readline().rstrip("\n").split(",")
        ia, ip = header.index("Actuals"), header.index("Predicted")
        for line in f:
            parts = line.rstrip("\n").split(",")
            actual.append(float(parts[ia]))
            pred.append(float(parts[ip]))
    mean = sum(actual) / len(actual)
    sst = sum((a - mean) ** 2 for a in actual)
    sse = sum((a - p) ** 2 for a, p in zip(actual, pred))
    return 1 - sse / sst if sst > 0 else float("nan")


def front_picks(board_path, tolerance):
    """(best, simple) picks of the genetic program's front as (test R², complexity), or None each."""
    try:
        with open(board_path) as f:
            board = json.load(f)
    except (OSError, ValueError):
        return None, None
    front = []
    for row in board.get("Families", []):
        if row.get("Family") == "Gradient Program":
            front = [m for m in row.get("Front", []) if m.get("ValidationR2") is not None]
    if not front:
        return None, None
    errors = [1 - m["ValidationR2"] for m in front]
    lowest = min(errors)
    best = front[errors.index(lowest)]
    simple = next(m for m, e in zip(front, errors) if e <= lowest * (1 + tolerance) + 1e-12)

    def pick(m):
        r2 = m.get("TestR2")
        return (r2 if r2 is not None else -1.0, m["Complexity"])
    return pick(best), pick(simple)


def summary(label, r2s, secs, args):
    n = len(r2s)
    return (f"{label} modelruns={args.modelruns} noise={args.noise} n={n} "
            f"r2>0.999: {sum(r > 0.999 for r in r2s) / n:.3f} r2>0.99: {sum(r > 0.99 for r in r2s) / n:.3f} "
            f"median_r2: {statistics.median(r2s):.6f} median_s: {statistics.median(secs):.2f} "
            f"total_s: {sum(secs):.1f}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def field(reply, key):
    # The reply echoes the request's fields on its first line, then the record.
    record = reply[reply.find("\n{") + 1:] if "\n{" in reply else reply
    try:
        return json.loads(record).get(key)
    except ValueError:
        return None


def run(args):
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "zolt")
    work = tempfile.mkdtemp(prefix="zolt-symreg-")
    os.makedirs(os.path.join(work, "models"))
    with open(os.path.join(work, "zolt.env"), "w") as env:
        env.write("TARSKDEBUG=1\n")
    names = set(args.only.split(",")) if args.only else None
    chosen = [f for f in FORMULAS if (not names or f[0] in names)][:: args.every]
    gen_all(os.path.join(work, "data"), args.noise, args.seed, {f[0] for f in chosen})
    port = free_port()
    console = open(os.path.join(work, "console.txt"), "w")
    proc = subprocess.Popen([binary, "127.0.0.1", str(port)], cwd=work, stdout=console, stderr=subprocess.STDOUT)
    try:
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/areyoubusy", timeout=1).read()
                break
            except OSError:
                time.sleep(0.1)
        print(f"modelruns={args.modelruns} noise={args.noise} formulas={len(chosen)} "
              f"load={open('/proc/loadavg').read().split()[:3]}", flush=True)
        print(f"{'formula':<12} {'vars':>4} {'R2':>12} {'seconds':>8}  {'winner':<18} "
              f"{'gp_best':>12} {'size':>4} {'gp_simple':>12} {'size':>4}", flush=True)
        r2s, secs = [], []
        picks = {"best": [], "simple": []}
        for name, ranges, _, text in chosen:
            body = urllib.parse.urlencode({"csvfile": f"data/{name}.csv", "depvar": "y",
                                           "modelruns": str(args.modelruns), "classify": "0"}).encode()
            t0 = time.time()
            reply = urllib.request.urlopen(base + "/training", data=body, timeout=3600).read().decode()
            dt = time.time() - t0
            results = field(reply, "TestResultsFile")
            r2 = float("nan")
            if results:
                path = results if os.path.isabs(results) else os.path.join(work, results)
                try:
                    r2 = r2_of_predictions(path)
                except (OSError, ValueError, ZeroDivisionError):
                    pass
            winner = field(reply, "MachineLearningAlgorithm") or "none"
            r2s.append(r2 if r2 == r2 else -1.0)
            secs.append(dt)
            best, simple = front_picks(os.path.join(work, "models", name + "_json_leaderboard.json"), args.tolerance)
            picks["best"].append(best[0] if best else -1.0)
            picks["simple"].append(simple[0] if simple else -1.0)
            shown = [f"{p[0]:>12.7f} {p[1]:>4}" if p else f"{'-':>12} {'-':>4}" for p in (best, simple)]
            print(f"{name:<12} {len(ranges):>4} {r2:>12.7f} {dt:>8.2f}  {winner:<18} {shown[0]} {shown[1]}",
                  flush=True)
        print(summary("SUMMARY", r2s, secs, args) + f" load={open('/proc/loadavg').read().split()[:3]}", flush=True)
        for rule in ("best", "simple"):
            print(summary(f"GP_FRONT rule={rule} tolerance={args.tolerance}", picks[rule], secs, args), flush=True)
    finally:
        proc.terminate()
        proc.wait()
        console.close()
        if os.environ.get("KEEP"):
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("list")
    g = sub.add_parser("gen")
    g.add_argument("dir")
    g.add_argument("--noise", type=float, default=0.0)
    g.add_argument("--seed", type=int, default=1)
    r = sub.add_parser("run")
    r.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    r.add_argument("--modelruns", type=int, default=5)
    r.add_argument("--noise", type=float, default=0.0)
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--only", default="")
    r.add_argument("--every", type=int, default=1, help="every k-th formula (a quick subset)")
    r.add_argument("--tolerance", type=float, default=0.05,
                   help="the simple rule: validation error within this share of the lowest")
    a = p.parse_args()
    if a.cmd == "list":
        for name, ranges, _, text in FORMULAS:
            print(f"{name} {len(ranges)} {text}")
    elif a.cmd == "gen":
        gen_all(a.dir, a.noise, a.seed)
    else:
        run(a)


if __name__ == "__main__":
    main()
