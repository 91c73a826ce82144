// The ZOLT page: models, a model's formula, scores and plots, training and jobs.
// It uses only the service's JSON endpoints (README lists them) and needs
// nothing from the internet.
"use strict";

const view = document.getElementById("view");
const SUFFIX_FAMILY = [["gbt", "Gradient Boosted Trees"], ["gb", "Gradient Boosting"], ["gp", "Gradient Program"],
  ["lgt", "Logistic Regression"], ["lgr", "Linear Gradient"], ["lrg", "Linear Regression"], ["rdg", "Ridge Regression"],
  ["nn", "Neural Network"]];
let token = sessionStorage.getItem("zoltToken") || "";
let jobsApi = null;  // unknown until probed

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "style") e.style.cssText = v;  // through the CSSOM: the page's policy forbids style attributes
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null) e.setAttribute(k, v);
  }
  for (const kid of kids.flat()) if (kid !== null && kid !== undefined) e.append(kid.nodeType ? kid : String(kid));
  return e;
}

const SVGNS = "http://www.w3.org/2000/svg";
function svg(tag, attrs) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}

function fmt(v, digits = 3) {
  if (v === null || v === undefined || Number.isNaN(v)) return "–";
  if (typeof v !== "number") return String(v);
  const a = Math.abs(v);
  if (a !== 0 && (a < 1e-3 || a >= 1e6)) return v.toExponential(2);
  return Number(v.toFixed(digits)).toString();
}

// Every request goes through here: a service that wants a token answers 401,
// and the page asks for it once.
async function call(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  if (token) headers.Authorization = "Bearer " + token;
  const res = await fetch(path, Object.assign({}, options, { headers }));
  if (res.status === 401 && !options.retried) {
    const given = window.prompt("This ZOLT service needs an access token:");
    if (given) {
      token = given.trim();
      sessionStorage.setItem("zoltToken", token);
      return call(path, Object.assign({}, options, { retried: true }));
    }
  }
  return res;
}

async function json(path, options) {
  const res = await call(path, options);
  const text = await res.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
  return { status: res.status, body, text };
}

function form(fields) {
  return new URLSearchParams(Object.entries(fields).filter(([, v]) => v !== undefined && v !== "")).toString();
}

function familyOf(algo) {
  const hit = SUFFIX_FAMILY.find(([s]) => (algo || "").endsWith("_json" + s));
  return hit ? hit[1] : "";
}

// ---- models ---------------------------------------------------------------------

async function showModels() {
  view.replaceChildren(el("h1", {}, "Models"), el("p", { class: "muted" }, "Loading models…"));
  const keys = await json("/getalgokeys?algokey=all");
  const list = (keys.body && keys.body.ZOLTALGOKEYS) || [];
  const names = list.map((o) => Object.values(o)[0]);
  const table = el("table", { id: "models" },
    el("thead", {}, el("tr", {}, el("th", {}, "Algorithm key"), el("th", {}, "Family"), el("th", {}, "Accuracy"),
      el("th", {}, "Created"), el("th", {}, "Deployed"))));
  const body = el("tbody");
  table.append(body);
  const records = await Promise.all(names.map((k) => json("/algoinfo?algokey=" + encodeURIComponent(k))));
  names.forEach((k, i) => {
    const r = records[i].body || {};
    body.append(el("tr", { "data-key": k },
      el("td", {}, el("a", { href: "#/model/" + encodeURIComponent(k) }, k)),
      el("td", {}, familyOf(r.Algo) || r.Algo || "–"),
      el("td", { class: "num" }, fmt(r.Forecastaccuracy)),
      el("td", {}, (r.Created || "").replace("T", " ").replace(/\.\d+/, "")),
      el("td", {}, r.Deployed ? "yes (" + r.Deployed + ")" : "no")));
  });
  const card = el("div", { class: "card" }, names.length ? table
    : el("p", { class: "muted" }, "No models yet. ", el("a", { href: "#/train" }, "Train one"), "."));
  view.replaceChildren(el("h1", {}, "Models"), card);
  const jobs = await jobsCard();
  if (jobs) view.append(el("div", { style: "margin-top:1rem" }, jobs));
}

// ---- one model ---------------------------------------------------------------------

function bars(id, rows, max, onclick) {
  const box = el("div", { id });
  const top = max || Math.max(1e-12, ...rows.map((r) => Math.abs(r.value) || 0));
  for (const r of rows) {
    const share = r.value === null || r.value === undefined ? 0 : Math.max(0, Math.min(1, r.value / top));
    const name = onclick && r.key ? el("button", { type: "button", onclick: () => onclick(r), title: r.name }, r.name)
      : el("span", { title: r.name }, r.name);
    box.append(el("div", { class: "bar" + (r.win ? " win" : "") }, name,
      el("div", { class: "track" }, el("div", { class: "fill", style: "width:" + (share * 100).toFixed(1) + "%" })),
      el("span", { class: "num" }, fmt(r.value))));
  }
  return box;
}

function axes(s, x0, x1, y0, y1, W, H, P, xlabel, ylabel) {
  s.append(svg("line", { x1: P, y1: H - P, x2: W - 8, y2: H - P, stroke: "#9aa3b2" }));
  s.append(svg("line", { x1: P, y1: 8, x2: P, y2: H - P, stroke: "#9aa3b2" }));
  const t = (x, y, text, anchor) => { const e = svg("text", { x, y, "text-anchor": anchor || "middle" }); e.textContent = text; s.append(e); };
  t(P, H - P + 14, fmt(x0)); t(W - 12, H - P + 14, fmt(x1), "end");
  t(P - 4, H - P, fmt(y0), "end"); t(P - 4, 16, fmt(y1), "end");
  t((W + P) / 2, H - 4, xlabel); t(12, (H - P) / 2, ylabel, "start");
}

function scatter(plot, kind) {
  const W = 480, H = 320, P = 44;
  const s = svg("svg", { id: "scatter", viewBox: `0 0 ${W} ${H}`, role: "img", "aria-label": "predicted against actual" });
  const xs = plot.Actual, ys = plot.Predicted;
  const vals = xs.concat(ys).filter((v) => v !== null);
  let lo = Math.min(...vals), hi = Math.max(...vals);
  if (!(hi > lo)) { lo -= 1; hi += 1; }
  const sx = (v) => P + (v - lo) / (hi - lo) * (W - P - 10), sy = (v) => H - P - (v - lo) / (hi - lo) * (H - P - 10);
  axes(s, lo, hi, lo, hi, W, H, P, "actual", "predicted");
  s.append(svg("line", { x1: sx(lo), y1: sy(lo), x2: sx(hi), y2: sy(hi), stroke: "#c8453b", "stroke-dasharray": "4 3" }));
  xs.forEach((x, i) => {
    if (x === null || ys[i] === null) return;
    const jitter = kind === "classification" ? ((i * 37) % 11 - 5) * (hi - lo) / 250 : 0;
    s.append(svg("circle", { cx: sx(x + jitter).toFixed(1), cy: sy(ys[i]).toFixed(1), r: 2.6, fill: "#2f6fd6", "fill-opacity": 0.6 }));
  });
  return s;
}

function residuals(plot) {
  const W = 480, H = 320, P = 44;
  const s = svg("svg", { id: "residuals", viewBox: `0 0 ${W} ${H}`, role: "img", "aria-label": "residuals over the test rows" });
  const r = plot.Actual.map((a, i) => (a === null || plot.Predicted[i] === null ? null : a - plot.Predicted[i]));
  const rows = plot.Row;
  const vals = r.filter((v) => v !== null);
  const m = Math.max(1e-12, ...vals.map(Math.abs));
  const x0 = rows[0] || 0, x1 = Math.max(x0 + 1, rows[rows.length - 1] || 1);
  const sx = (v) => P + (v - x0) / (x1 - x0) * (W - P - 10), sy = (v) => (H - P + 8) / 2 - v / m * (H - P - 16) / 2;
  axes(s, x0, x1, -m, m, W, H, P, "test row", "actual − predicted");
  s.append(svg("line", { x1: P, y1: sy(0), x2: W - 8, y2: sy(0), stroke: "#9aa3b2", "stroke-dasharray": "4 3" }));
  r.forEach((v, i) => {
    if (v === null) return;
    s.append(svg("line", { x1: sx(rows[i]).toFixed(1), y1: sy(0).toFixed(1), x2: sx(rows[i]).toFixed(1), y2: sy(v).toFixed(1), stroke: "#2f6fd6", "stroke-opacity": 0.5 }));
  });
  return s;
}

function formulaCard(x) {
  const box = el("pre", { class: "formula", id: "formula" }, x.Formula || "–");
  const show = (text, which) => {
    box.textContent = text || "–";
    for (const b of tabs.children) b.className = b.dataset.which === which ? "" : "secondary";
  };
  const tabs = el("div", { class: "tabs" },
    el("button", { type: "button", "data-which": "readable", onclick: () => show(x.Formula, "readable") }, "Readable"),
    el("button", { type: "button", class: "secondary", "data-which": "sympy", onclick: () => show(x.FormulaSyntax, "sympy") }, "SymPy"),
    el("button", { type: "button", class: "secondary", "data-which": "sheet", onclick: () => show(x.FormulaSpreadsheet, "sheet") }, "Spreadsheet"),
    el("button", { type: "button", class: "secondary", onclick: () => navigator.clipboard && navigator.clipboard.writeText(box.textContent) }, "Copy"));
  const defs = (x.FormulaFunctions || []).map((d) => el("li", {}, d.Meaning));
  const vars = x.Features.map((f, i) => (f !== x.Identifiers[i] ? el("li", {}, x.Identifiers[i] + " is “" + f + "”") : null)).filter(Boolean);
  return el("div", { class: "card wide" }, el("h2", {}, "Formula"),
    el("div", { class: "muted" }, x.DependentVariable + " = "), box, x.FormulaSyntax ? tabs : null,
    defs.length || vars.length ? el("ul", { class: "muted" }, defs, vars) : null,
    el("div", { class: "muted" }, "Complexity " + x.Complexity + " nodes" + (x.Rounds ? ", " + x.Rounds + " rounds" : "")));
}

function predictCard(x, other) {
  const inputs = x.Features.map((f, i) => el("label", {}, f, el("input", { name: "f" + i, value: x.Example[i] ?? "", inputmode: "decimal" })));
  const answer = el("div", { class: "answer", id: "answer" });
  const go = async (ev) => {
    ev.preventDefault();
    const values = inputs.map((l) => l.querySelector("input").value.trim());
    answer.textContent = "…";
    const r = await json("/plexapredict", {
      method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form({ algokey: x.Algokey, inputdata: values.join(","), fullpathtomodels: x.Fullpathtomodels || "./models",
        minmax: x.Minmax, islogistic: x.Kind === "classification" ? "1" : "0" }) });
    if (r.body && r.body.Plexaprediction !== undefined) {
      answer.replaceChildren(x.DependentVariable + " = ", el("b", { id: "prediction" }, fmt(r.body.Plexaprediction, 6)),
        x.Kind === "classification" ? el("span", { class: "muted" }, " (probability of 1)") : "");
    } else {
      answer.replaceChildren(el("span", { class: "error" }, r.text || "no prediction (status " + r.status + ")"));
    }
  };
  return el("div", { class: "card" }, el("h2", {}, "Predict one row"),
    el("form", { id: "predict", onsubmit: go }, inputs, el("button", { type: "submit" }, "Predict")), answer,
    other ? el("p", { class: "muted" }, "The prediction endpoint answers with the key's own model, not " + x.Algo + ".") : null);
}

async function showModel(key, algo) {
  view.replaceChildren(el("p", { class: "muted" }, "Loading " + key + "…"));
  const q = "/explain?algokey=" + encodeURIComponent(key) + (algo ? "&algo=" + encodeURIComponent(algo) : "");
  const t0 = performance.now();
  const r = await json(q);
  if (r.status !== 200 || !r.body) {
    view.replaceChildren(el("h1", {}, key), el("p", { class: "error" }, (r.body && r.body.error) || r.text || "Not found"));
    return;
  }
  const x = r.body;
  const stats = el("div", { class: "stats" },
    el("div", {}, el("b", {}, x.Family), el("span", { class: "muted" }, x.Kind)),
    el("div", {}, el("b", {}, fmt(x.Accuracy)), el("span", { class: "muted" }, "accuracy (stored)")),
    x.Kind === "classification"
      ? [el("div", {}, el("b", {}, fmt(x.TestAccuracy)), el("span", { class: "muted" }, "test accuracy")),
        el("div", {}, el("b", {}, fmt(x.AUC)), el("span", { class: "muted" }, "AUC"))]
      : el("div", {}, el("b", {}, fmt(x.R2)), el("span", { class: "muted" }, "R² on test rows")),
    el("div", {}, el("b", {}, String(x.TestRows)), el("span", { class: "muted" }, "test rows")));
  const board = (x.Leaderboard || []).filter((f) => f.Accuracy !== null);
  const bestAcc = Math.max(...board.map((f) => f.Accuracy));
  const leaderboard = el("div", { class: "card" }, el("h2", {}, "Leaderboard of the last training"),
    board.length ? bars("leaderboard", board.map((f) => ({ name: f.Family, value: f.Accuracy, key: f.Key, win: f.Accuracy === bestAcc })), 1,
      (row) => { location.hash = "#/model/" + encodeURIComponent(key) + "/" + encodeURIComponent(row.key); })
      : el("p", { class: "muted" }, "No leaderboard file."));
  const imp = el("div", { class: "card" }, el("h2", {}, "Importance (drop in " + (x.ImportanceScore || "score") + " when shuffled)"),
    (x.Importance || []).length ? bars("importance", x.Importance.map((i) => ({ name: i.Feature, value: i.Drop })))
      : el("p", { class: "muted" }, "No test rows."));
  const plots = x.Plot ? [el("div", { class: "card" }, el("h2", {}, "Predicted against actual"), scatter(x.Plot, x.Kind)),
    el("div", { class: "card" }, el("h2", {}, "Residuals over the test rows"), residuals(x.Plot))] : [];
  view.replaceChildren(el("h1", {}, el("a", { href: "#/" }, "Models"), " / " + key + (algo ? " / " + algo : "")), stats,
    el("div", { class: "grid" }, formulaCard(x), leaderboard, imp, plots, predictCard(x, Boolean(algo))));
  document.title = "ZOLT – " + key;
  window.zoltTiming = { explainMs: performance.now() - t0 };
  requestAnimationFrame(() => performance.mark("model-rendered"));
}

// ---- training and jobs ------------------------------------------------------------

async function probeJobs() {
  if (jobsApi !== null) return jobsApi;
  try {
    const r = await json("/jobs");
    jobsApi = r.status === 200 && r.body !== null;
  } catch (e) { jobsApi = false; }
  return jobsApi;
}

function jobList(body) {
  if (Array.isArray(body)) return body;
  return (body && (body.jobs || body.Jobs)) || [];
}

async function jobsCard() {
  if (!(await probeJobs())) return null;
  const card = el("div", { class: "card", id: "jobs" }, el("h2", {}, "Training jobs"));
  const table = el("table", {});
  card.append(table);
  const refresh = async () => {
    const r = await json("/jobs");
    const rows = jobList(r.body).map((j) => {
      const id = j.job || j.id;
      const p = typeof j.progress === "number" ? j.progress : (j.state === "succeeded" ? 1 : 0);
      const live = j.state === "queued" || j.state === "running";
      return el("tr", { "data-job": id }, el("td", {}, id), el("td", { class: "state" }, j.state),
        el("td", {}, el("div", { class: "progress" }, el("div", { style: "width:" + (p * 100).toFixed(0) + "%" }))),
        el("td", {}, typeof j.stage === "string" ? j.stage : (j.stage ? JSON.stringify(j.stage) : "")),
        el("td", {}, live ? el("button", { type: "button", class: "secondary cancel", onclick: async () => {
          await call("/jobs/" + encodeURIComponent(id) + "/cancel", { method: "POST" });
          refresh();
        } }, "Cancel") : ""));
    });
    table.replaceChildren(...(rows.length ? rows : [el("tr", {}, el("td", { class: "muted" }, "No jobs."))]));
    if (document.body.contains(card) && rows.some((tr) => ["queued", "running"].includes(tr.querySelector(".state").textContent)))
      setTimeout(refresh, 1000);
  };
  await refresh();
  return card;
}

async function showTrain() {
  const out = el("pre", { class: "formula", id: "train-result", style: "display:none" });
  const button = el("button", { type: "submit" }, "Train");
  const f = el("form", { id: "train" },
    el("label", {}, "CSV file on the service's machine", el("input", { name: "csvfile", required: "", placeholder: "examples/sales.csv" })),
    el("label", {}, "Dependent variable", el("input", { name: "depvar", required: "", placeholder: "revenue" })),
    el("label", {}, "Model runs", el("input", { name: "modelruns", type: "number", min: "1", value: "5" })),
    el("label", { class: "check" }, el("input", { name: "classify", type: "checkbox" }), "Classification (0/1)"),
    button);
  f.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const d = new FormData(f);
    const fields = { csvfile: d.get("csvfile"), depvar: d.get("depvar"), modelruns: d.get("modelruns"), classify: d.get("classify") ? "1" : "0" };
    button.disabled = true;
    out.style.display = "block";
    const opts = { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: form(fields) };
    if (await probeJobs()) {
      out.textContent = "Starting a job…";
      const r = await json("/jobs/training", opts);
      out.textContent = r.text;
      button.disabled = false;
      const jobs = await jobsCard();
      if (jobs) view.querySelector("#jobs")?.replaceWith(jobs);
      return;
    }
    out.textContent = "Training… (the service answers when it is done)";
    const r = await call("/training", opts);
    const text = await r.text();
    out.textContent = text;
    button.disabled = false;
    const key = (text.match(/"Algokey":\s*"([^"]+)"/) || [])[1];
    if (key && !text.includes("{Error")) out.append("\n", el("a", { href: "#/model/" + encodeURIComponent(key) }, "Open " + key));
  });
  view.replaceChildren(el("h1", {}, "Train a model"), el("div", { class: "card" }, f, out));
  const jobs = await jobsCard();
  if (jobs) view.append(el("div", { style: "margin-top:1rem" }, jobs));
}

// ---- routes -----------------------------------------------------------------------

function route() {
  const parts = location.hash.replace(/^#\/?/, "").split("/").map(decodeURIComponent);
  if (parts[0] === "model" && parts[1]) return showModel(parts[1], parts[2]);
  if (parts[0] === "train") return showTrain();
  return showModels();
}
window.addEventListener("hashchange", route);
route().catch((e) => view.replaceChildren(el("p", { class: "error" }, String(e))));
