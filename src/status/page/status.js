// The status page: reads the JSON API every 5 seconds and fills the tables.
// Every value from the API is set with textContent, never as markup.
"use strict";

const REFRESH_MS = 5000;
let lastReceived = null;

function duration(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600);
  const m = Math.floor(seconds % 3600 / 60), s = seconds % 60;
  if (d > 0) return d + "d " + h + "h";
  if (h > 0) return h + "h " + m + "m";
  if (m > 0) return m + "m " + s + "s";
  return s + "s";
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

// Replaces the rows of section `id` with one per item, made by `fill(row, item)`.
function fillSection(id, items, fill) {
  const section = document.getElementById(id);
  const body = section.querySelector("tbody");
  const rows = items.map(item => {
    const tr = document.createElement("tr");
    fill(tr, item);
    return tr;
  });
  body.replaceChildren(...rows);
  section.querySelector(".empty").hidden = items.length > 0;
  section.querySelector("table").hidden = items.length === 0;
}

async function getJson(path) {
  const res = await fetch(path, { cache: "no-store", credentials: "same-origin" });
  if (!res.ok) throw new Error(path + ": " + res.status);
  return res.json();
}

function showLinks(data) {
  const down = data.links.filter(l => l.status === "down");
  fillSection("down", down, (tr, l) => {
    cell(tr, l.host);
    cell(tr, l.interface, l.uplink ? "down uplink" : "down");
    cell(tr, duration(l.seconds));
    cell(tr, l.vendor);
  });
  const flapping = data.links.filter(l => l.flapping);
  fillSection("flapping", flapping, (tr, l) => {
    cell(tr, l.host);
    cell(tr, l.interface, l.uplink ? "uplink" : "");
    cell(tr, String(l.changes));
    cell(tr, l.status);
  });
}

function showAlerts(data) {
  fillSection("alerts", data.alerts, (tr, a) => {
    cell(tr, a.time.replace("T", " ").replace("Z", ""));
    cell(tr, a.host);
    cell(tr, a.text);
    cell(tr, a.channel);
    cell(tr, a.outcome, "outcome-" + a.outcome);
  });
}

function showStorms(data) {
  fillSection("storms", data.storms, (tr, s) => {
    cell(tr, s.text);
    cell(tr, String(s.count));
    cell(tr, s.hosts.join(", "));
    cell(tr, duration(s.seconds));
  });
}

function matchers(s) {
  return ["host", "plugin", "rule", "channel", "text"].filter(k => s[k]).map(k => k + "=" + s[k]).join(" ");
}

function showSilences(data) {
  fillSection("silences", data.silences, (tr, s) => {
    cell(tr, s.id + (s.comment ? " (" + s.comment + ")" : ""));
    cell(tr, matchers(s));
    const when = s.days ? s.days.join(",") + " " + s.from + "–" + s.to : (s.start || "now") + " – " + s.end;
    cell(tr, (s.active ? "active: " : "scheduled: ") + when);
    cell(tr, String(s.held));
  });
}

function showService(data, seconds) {
  const set = (id, text) => { document.getElementById(id).textContent = text; };
  set("svc-status", data.status || "–");
  set("svc-version", data.version || "–");
  if (lastReceived !== null && seconds > 0) {
    set("svc-rate", ((data.messages_received - lastReceived.count) / seconds).toFixed(1));
  }
  lastReceived = { count: data.messages_received };
  const out = data.delivery || {};
  set("svc-lag", out.oldest_undelivered_seconds !== undefined ? duration(out.oldest_undelivered_seconds) : "–");
  set("svc-queue", out.queue_length !== undefined ? out.queue_length + " / " + out.buffered : "–");
  set("svc-reload", (data.last_reload_successful ? "ok, " : "FAILED; last good ") + (data.last_reload || "–"));
}

let lastRefresh = 0;
async function refresh() {
  const now = Date.now();
  const seconds = lastRefresh ? (now - lastRefresh) / 1000 : 0;
  lastRefresh = now;
  try {
    const [links, alerts, storms, silences, service] = await Promise.all(
      ["links", "alerts?limit=50", "storms", "silences", "service"].map(p => getJson("/api/v1/" + p)));
    showLinks(links);
    showAlerts(alerts);
    showStorms(storms);
    showSilences(silences);
    showService(service, seconds);
    document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById("updated").textContent = "cannot reach the service: " + e.message;
  }
}

refresh();
setInterval(refresh, REFRESH_MS);
