#!/usr/bin/env python3
"""The /ui/ page in a real headless browser.

Starts the built service on loopback in a fresh folder, trains the two shipped
examples (regression and classification), starts chromedriver on loopback and
drives Debian's chromium through the WebDriver protocol with nothing but the
standard library: the model list, a model's page (formula text, a scatter plot
with one point per plotted test row, the prediction form against the
prediction endpoint), the training form, and jobs when the service has them.
Saves a screenshot of every page into --out and prints the page's transfer
size and paint times.

Exit status 0 when everything holds, 1 on a failed check, 77 when chromium or
chromedriver is missing (ctest reports the test as skipped).
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=600, headers=None):
    data = None
    hdrs = dict(headers or {})
    if body is not None:
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        else:
            data = body.encode() if isinstance(body, str) else body
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
    req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def wait_port(port, seconds, proc=None):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok  -", what)


class Driver:
    """A WebDriver session on a local chromedriver."""

    def __init__(self, port, chromium, profile):
        self.base = f"http://127.0.0.1:{port}"
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": chromium,
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--disable-extensions", "--user-data-dir=" + profile,
                     "--window-size=1280,800"]}}}}
        status, text = http("POST", self.base + "/session", caps, timeout=60)
        if status != 200:
            raise Failed("no WebDriver session: " + text[:500])
        self.sid = json.loads(text)["value"]["sessionId"]

    def cmd(self, method, path, body=None):
        status, text = http(method, f"{self.base}/session/{self.sid}{path}", body, timeout=120)
        value = json.loads(text).get("value") if text else None
        if status != 200:
            raise Failed(f"WebDriver {path}: {value}")
        return value

    def go(self, url):
        self.cmd("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find_all(self, css):
        return [e[ELEMENT] for e in self.cmd("POST", "/elements", {"using": "css selector", "value": css})]

    def wait(self, css, seconds=30, count=1):
        deadline = time.time() + seconds
        while time.time() < deadline:
            found = self.find_all(css)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise Failed(f"nothing matched {css} within {seconds} s")

    def text(self, eid):
        return self.cmd("GET", f"/element/{eid}/text")

    def click(self, eid):
        self.cmd("POST", f"/element/{eid}/click", {})

    def type(self, eid, text):
        self.cmd("POST", f"/element/{eid}/clear", {})
        self.cmd("POST", f"/element/{eid}/value", {"text": text})

    def size(self, width, height):
        self.cmd("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
        print("screenshot", path)

    def close(self):
        try:
            http("DELETE", f"{self.base}/session/{self.sid}", timeout=30)
        except Exception:
            pass


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def train(port, csv, depvar, classify):
    body = urllib.parse.urlencode({"csvfile": csv, "depvar": depvar, "modelruns": "1", "classify": classify})
    status, text = http("POST", f"http://127.0.0.1:{port}/training", body)
    check(status == 200 and '"Algokey"' in text and "{Error" not in text, f"trained {csv}")


def run(args):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("SKIP: chromium or chromedriver is not installed")
        return 77
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zolt-ui-")
    procs = []
    driver = None
    try:
        os.makedirs(os.path.join(work, "models"))
        os.makedirs(os.path.join(work, "examples"))
        for name in ("sales.csv", "churn.csv"):
            shutil.copy(os.path.join(args.examples, name), os.path.join(work, "examples", name))
        port = free_port()
        zolt = subprocess.Popen([args.zolt, "127.0.0.1", str(port)], cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(zolt)
        check(wait_port(port, 20, zolt), "the service listens")
        base = f"http://127.0.0.1:{port}"
        train(port, "examples/sales.csv", "revenue", "0")
        train(port, "examples/churn.csv", "churned", "1")

        dport = free_port()
        cd = subprocess.Popen([chromedriver, f"--port={dport}", "--allowed-ips=127.0.0.1"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        procs.append(cd)
        check(wait_port(dport, 20, cd), "chromedriver listens")
        driver = Driver(dport, chromium, os.path.join(work, "profile"))

        driver.go(base + "/ui/")
        rows = driver.wait("#models tbody tr", count=2)
        keys = [driver.text(driver.find_all(f"#models tbody tr:nth-child({i + 1}) td a")[0]) for i in range(len(rows))]
        check(sorted(keys) == ["churn_json", "sales_json"], f"the model list shows both keys ({keys})")
        driver.screenshot(os.path.join(args.out, "models.png"))

        explain = json.loads(http("GET", base + "/explain?algokey=sales_json")[1])
        driver.click(driver.find_all('a[href="#/model/sales_json"]')[0])
        driver.wait("#formula")
        # A fresh load of the model page, for its paint times.
        driver.go("about:blank")
        driver.go(base + "/ui/#/model/sales_json")
        formula = driver.text(driver.wait("#formula")[0])
        check(formula and formula == explain["Formula"], "the model page shows the formula")
        points = driver.wait("#scatter circle", count=len(explain["Plot"]["Actual"]))
        check(len(points) == len(explain["Plot"]["Actual"]), f"the scatter plot has {len(points)} points")
        check(len(driver.find_all("#residuals line")) >= len(points), "the residual plot has a line per point")
        check(len(driver.find_all("#importance .bar")) == len(explain["Features"]), "an importance bar per input")
        deadline = time.time() + 10
        while time.time() < deadline and not driver.js("return performance.getEntriesByName('model-rendered').length"):
            time.sleep(0.05)
        timing = driver.js("""
            const nav = performance.getEntriesByType('navigation')[0];
            const res = performance.getEntriesByType('resource');
            const paint = Object.fromEntries(performance.getEntriesByType('paint').map(p => [p.name, p.startTime]));
            const shown = performance.getEntriesByName('model-rendered')[0];
            return {html: nav.encodedBodySize, resources: res.map(r => [r.name, r.encodedBodySize, r.initiatorType]),
                    paint, rendered: shown ? shown.startTime : null, explainMs: (window.zoltTiming || {}).explainMs};""")
        driver.screenshot(os.path.join(args.out, "model-sales.png"))

        inputs = driver.find_all("#predict input")
        values = [str(v) for v in explain["Example"]]
        for eid, v in zip(inputs, values):
            driver.type(eid, v)
        driver.click(driver.find_all("#predict button")[0])
        shown = driver.text(driver.wait("#prediction")[0])
        direct = json.loads(http("POST", base + "/plexapredict", urllib.parse.urlencode({
            "algokey": "sales_json", "inputdata": ",".join(values), "fullpathtomodels": "./models",
            "minmax": explain["Minmax"], "islogistic": "0"}))[1])
        check(abs(float(shown) - direct["Plexaprediction"]) <= 1e-9 * max(1, abs(direct["Plexaprediction"])),
              f"the form's prediction {shown} is the endpoint's")

        driver.size(390, 844)
        driver.go(base + "/ui/#/model/churn_json")
        driver.wait("#scatter circle")
        check("AUC" in driver.text(driver.find_all(".stats")[0]), "the classification page shows the AUC")
        width = driver.js("return document.documentElement.scrollWidth")
        check(width <= 390, f"no sideways scrolling at phone size (page width {width})")
        driver.screenshot(os.path.join(args.out, "model-churn-phone.png"))
        driver.size(1280, 800)

        driver.go(base + "/ui/#/train")
        driver.wait("#train input[name=csvfile]")
        jobs = http("GET", base + "/jobs")[0] == 200
        if jobs:
            driver.type(driver.find_all("#train input[name=csvfile]")[0], "examples/sales.csv")
            driver.type(driver.find_all("#train input[name=depvar]")[0], "revenue")
            driver.type(driver.find_all("#train input[name=modelruns]")[0], "50")
            driver.click(driver.find_all("#train button")[0])
            # The job list is redrawn while the job runs, so an element found a
            # moment ago can be gone: the button is looked up again until a click
            # lands, and the states are read in one script call.
            for attempt in range(20):
                try:
                    driver.click(driver.wait("#jobs button.cancel", 30)[0])
                    break
                except Failed as e:
                    if "stale" not in str(e) or attempt == 19:
                        raise
                    time.sleep(0.1)
            deadline = time.time() + 10
            state = ""
            while time.time() < deadline and state != "cancelled":
                states = driver.js("return [...document.querySelectorAll('#jobs .state')].map(e => e.textContent)")
                state = states[0] if states else ""
                time.sleep(0.2)
            check(state == "cancelled", "a job started from the form is cancelled from its row")
        else:
            print("note - the service has no /jobs: the job checks are left out")
        driver.screenshot(os.path.join(args.out, "train.png"))

        total = timing["html"] + sum(r[1] for r in timing["resources"] if "/ui/" in r[0])
        print(f"figure - page transfer (HTML+CSS+JS, uncompressed bodies): {total} bytes")
        print(f"figure - model page on loopback: first contentful paint {timing['paint'].get('first-contentful-paint')} ms,"
              f" formula and plots drawn at {timing['rendered']} ms, /explain round trip {timing['explainMs']:.1f} ms")
        return 0
    except Failed as e:
        print("FAILED -", e)
        return 1
    finally:
        if driver:
            driver.close()
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zolt", required=True, help="the built service binary")
    ap.add_argument("--examples", required=True, help="folder holding sales.csv and churn.csv")
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    args = ap.parse_args()
    # The service runs in its own folder: the paths must not depend on ours.
    args.zolt, args.examples, args.out = (os.path.abspath(p) for p in (args.zolt, args.examples, args.out))
    sys.exit(run(args))


if __name__ == "__main__":
    main()
