#!/usr/bin/env python3
# Checks what operators put beside the service: the alert rules
# (examples/prometheus/vantrel-alerts.yml) and the Grafana dashboard
# (examples/grafana/vantrel.json), with Debian's promtool (unpacked into the
# build tree by tests/tools/fetch-debian-program, never installed):
#  - `promtool check rules` on the alert rules;
#  - `promtool test rules` with a unit test for every alert: it fires on the
#    series that should raise it, with its labels and summary, and stays
#    quiet before its `for` has passed or on healthy series;
#  - every expression of the dashboard, its Grafana variables replaced, is
#    valid PromQL (gathered into a rules file for `promtool check rules`);
#  - every metric the rules and the dashboard name exists on /metrics of the
#    running service (the built binary on loopback, fed a rule match, a link
#    report and a silenced message with util-linux `logger`).
#
#   check_monitoring.py BUILD_DIR SOURCE_DIR
#
# Exits 0 when all holds; prints each failure and exits 1 otherwise. Every
# process it starts is ended; it writes only under a temporary directory and
# BUILD_DIR/tools.
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD, SOURCE = (os.path.abspath(p) for p in sys.argv[1:3])
RULES = os.path.join(SOURCE, "examples", "prometheus", "vantrel-alerts.yml")
DASHBOARD = os.path.join(SOURCE, "examples", "grafana", "vantrel.json")
FAILURES = []


def fail(text):
    FAILURES.append(text)
    print("FAIL: " + text, flush=True)


def promtool():
    fetch = os.path.join(SOURCE, "tests", "tools", "fetch-debian-program")
    r = subprocess.run([fetch, "promtool", os.path.join(BUILD, "tools", "prometheus")], capture_output=True,
                       text=True, timeout=900, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("cannot fetch promtool: " + (r.stdout + r.stderr).strip()[-500:])
    return r.stdout.strip().splitlines()[-1]


def run_promtool(tool, *args):
    r = subprocess.run([tool, *args], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        fail("promtool %s:\n%s" % (" ".join(args[:2]), (r.stdout + r.stderr).strip()))
    return r.returncode == 0


# --------------------------------------------------------------------------
# Unit tests of the alert rules: one case per alert. Each gives the input
# series, the time at which the alert must fire, the labels and the summary it
# must fire with, and a time at which it must not fire yet (or not at all).
# The description and runbook, which are plain text, are taken from the file.

CASES = [
    ("VantrelDown", {'up{job="vantrel", instance="a:9090"}': "1 1 0x6"}, "5m", "3m",
     {"instance": "a:9090", "job": "vantrel", "severity": "critical"}, "vantrel on a:9090 is down"),
    ("VantrelDeliveryLagging",
     {'vantrel_delivery_oldest_seconds{job="vantrel", instance="a:9090", output="rocketchat"}': "0 60 400x10"},
     "8m", "4m", {"instance": "a:9090", "output": "rocketchat", "severity": "warning"},
     "vantrel's alerts for rocketchat wait 6m 40s before reaching chat"),
    ("VantrelDeliveryFailing",
     {'rocketchat_send_failure_total{job="vantrel", instance="a:9090"}': "0+10x30",
      'rocketchat_send_success_total{job="vantrel", instance="a:9090"}': "100x30"},
     "20m", "8m", {"instance": "a:9090", "severity": "critical"},
     "vantrel on a:9090 cannot post to the chat server"),
    ("VantrelAlertmanagerFailing",
     {'vantrel_delivery_posts_total{job="vantrel", instance="a:9090", output="alertmanager:am1:9093", '
      'result="failure"}': "0+10x30",
      'vantrel_delivery_posts_total{job="vantrel", instance="a:9090", output="alertmanager:am1:9093", '
      'result="success"}': "100x30"},
     "20m", "8m", {"instance": "a:9090", "output": "alertmanager:am1:9093", "severity": "warning"},
     "vantrel on a:9090 cannot post to alertmanager:am1:9093"),
    ("VantrelNotificationsRejected",
     {'rocketchat_send_rejected_total{job="vantrel", instance="a:9090"}': "0x5 3x10"},
     "10m", "4m", {"instance": "a:9090", "severity": "warning"},
     "The chat server refused 3 of vantrel's notifications"),
    ("VantrelNotificationsDropped",
     {'vantrel_notifications_dropped_total{job="vantrel", instance="a:9090", output="rocketchat", '
      'reason="queue_full"}': "0x5 10x10"},
     "10m", "4m", {"instance": "a:9090", "reason": "queue_full", "severity": "critical"},
     "vantrel dropped 10 notifications (queue_full)"),
    ("VantrelReloadFailed", {'vantrel_config_last_reload_successful{job="vantrel", instance="a:9090"}': "1x5 0x5"},
     "7m", "4m", {"instance": "a:9090", "job": "vantrel", "severity": "warning"},
     "vantrel on a:9090 refused its last configuration reload"),
    ("VantrelUDPReceiveErrors", {'vantrel_udp_receive_errors_total{job="vantrel", instance="a:9090"}': "0+600x20"},
     "15m", "3m", {"instance": "a:9090", "severity": "warning"},
     "The kernel drops 10 syslog datagrams a second before vantrel reads them"),
    ("VantrelNoSyslog", {'vantrel_messages_received_total{job="vantrel", instance="a:9090"}': "0+100x10 1000x30"},
     "30m", "20m", {"instance": "a:9090", "severity": "warning"},
     "vantrel on a:9090 received no syslog for 15 minutes"),
    ("VantrelPluginFailing",
     {'vantrel_plugin_errors_total{job="vantrel", instance="a:9090", plugin="linkstates"}': "0x5 4x10"},
     "10m", "4m", {"instance": "a:9090", "plugin": "linkstates", "severity": "warning"},
     "vantrel's plugin linkstates failed on 4 messages"),
]


def rule_annotations():
    """alert name -> its description and runbook. The rules file keeps to
    a plain form that is read here without a YAML library: a description is
    one double-quoted line, a runbook a folded block (">-") of lines indented
    by 12 blanks, joined with single blanks as YAML folds them."""
    out, name, key = {}, None, None
    with open(RULES) as f:
        for line in f:
            m = re.match(r"\s*- alert: (\S+)", line)
            if m:
                name, key = m.group(1), None
                out[name] = {}
                continue
            m = re.match(r"\s+(description|runbook): (.*)$", line)
            if m and name:
                key, value = m.group(1), m.group(2)
                if value == ">-":
                    out[name][key] = ""
                else:
                    out[name][key] = json.loads(value)
                    key = None
                continue
            if key and line.strip() and re.match(r"\s{12}\S", line):
                out[name][key] = (out[name][key] + " " + line.strip()).strip()
            elif key:
                key = None
    return out


def test_rules(tool, tmp):
    notes = rule_annotations()
    names = set(re.findall(r"^\s*- alert: (\S+)", open(RULES).read(), re.M))
    untested = names - {c[0] for c in CASES}
    if untested:
        fail("alert rules without a unit test: " + ", ".join(sorted(untested)))
    tests = []
    for alert, series, fires_at, quiet_at, labels, summary in CASES:
        annotations = dict(notes.get(alert, {}), summary=summary)
        tests.append({"interval": "1m",
                      "input_series": [{"series": s, "values": v} for s, v in series.items()],
                      "alert_rule_test": [
                          {"eval_time": quiet_at, "alertname": alert, "exp_alerts": []},
                          {"eval_time": fires_at, "alertname": alert,
                           "exp_alerts": [{"exp_labels": labels, "exp_annotations": annotations}]}]})
    path = os.path.join(tmp, "vantrel-alerts.test.yml")
    with open(path, "w") as f:  # JSON is YAML
        json.dump({"rule_files": [RULES], "evaluation_interval": "1m", "tests": tests}, f, indent=1)
    run_promtool(tool, "test", "rules", path)


# --------------------------------------------------------------------------
# The dashboard.

def dashboard_exprs():
    with open(DASHBOARD) as f:
        dash = json.load(f)
    exprs = []
    for panel in dash["panels"]:
        for target in panel.get("targets", []):
            exprs.append((panel["title"], target["expr"]))
    for var in dash.get("templating", {}).get("list", []):
        q = var.get("query")
        if isinstance(q, dict):
            m = re.match(r"label_values\((\w+),", q.get("query", ""))
            if m:
                exprs.append(("variable " + var["name"], m.group(1)))
    return exprs


def check_dashboard(tool, tmp):
    rules = []
    for i, (title, expr) in enumerate(dashboard_exprs()):
        promql = expr.replace("$__rate_interval", "5m").replace("$instance", ".*")
        if "$" in promql:
            fail("dashboard panel %r: variable left in %r" % (title, expr))
        rules.append({"record": "dashboard:panel_%d" % i, "expr": promql})
    path = os.path.join(tmp, "dashboard-rules.yml")
    with open(path, "w") as f:
        json.dump({"groups": [{"name": "dashboard", "rules": rules}]}, f, indent=1)
    run_promtool(tool, "check", "rules", path)


def metric_names(expr):
    """Metric names a PromQL expression selects (every selector here has {...})."""
    names = set(re.findall(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{", expr))
    return {re.sub(r"_(bucket|sum|count)$", "", n) for n in names} - {"up"}


# --------------------------------------------------------------------------
# The running service.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_families(tmp):
    """The metric families on /metrics of the built service after some traffic."""
    port, metrics = free_port(), free_port()
    conf = os.path.join(tmp, "vantrel.yaml")
    with open(conf, "w") as f:
        f.write("""state_directory: %(tmp)s/state
server: {listen_address: 127.0.0.1, port: %(port)d, udp_port: %(port)d, syslog_format: auto, framing: auto,
         tls: {port: 0}}
rocketchat:
  enabled: true
  webhook_url: "http://127.0.0.1:9/hooks/closed"
  buffer_directory: %(tmp)s/buffer
  aggregation: {enabled: true}
alertmanager: {enabled: true, urls: ["http://127.0.0.1:9"], buffer_directory: %(tmp)s/am_buffer}
metrics: {enabled: true, port: %(metrics)d}
silences:
  - comment: monitoring check
    text: "silence me"
    start: "2020-01-01T00:00:00Z"
    end: "2099-01-01T00:00:00Z"
plugins:
  - id: rules
    type: rule-based
    enabled: true
    config: {patterns: [{name: disk, regex: "I/O error|silence me", channels: ["#ops"]}]}
  - id: linkstates
    type: linkstates
    enabled: true
    config: {state_file: %(tmp)s/linkstates.json}
""" % {"tmp": tmp, "port": port, "metrics": metrics})
    proc = subprocess.Popen([os.path.join(BUILD, "vantrel"), "-c", conf], stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(tmp, "vantrel.log"), "w"), stderr=subprocess.STDOUT)
    try:
        page = ""
        for _ in range(100):
            try:
                page = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=2).read().decode()
                break
            except OSError:
                if proc.poll() is not None:
                    sys.exit("vantrel did not start:\n" + open(os.path.join(tmp, "vantrel.log")).read()[-2000:])
                time.sleep(0.1)
        for tag, text in (("kernel", "sd 0:0:0:0: [sdb] I/O error, dev sdb"), ("app", "please silence me"),
                          ("mib2d", "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), "
                                    "ifName xe-0/0/1")):
            subprocess.run(["logger", "-d", "-n", "127.0.0.1", "-P", str(port), "--rfc5424", "-t", tag, text],
                           timeout=10, check=True, stdin=subprocess.DEVNULL)
        for _ in range(50):  # until the three messages are processed
            page = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=2).read().decode()
            m = re.search(r"^vantrel_messages_processed_total (\S+)", page, re.M)
            if m and float(m.group(1)) >= 3:
                break
            time.sleep(0.1)
        return set(re.findall(r"^# TYPE (\S+) ", page, re.M))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    tool = promtool()
    with tempfile.TemporaryDirectory(prefix="vantrel-monitoring-") as tmp:
        run_promtool(tool, "check", "rules", RULES)
        test_rules(tool, tmp)
        check_dashboard(tool, tmp)
        used = set()
        for _, expr in dashboard_exprs():
            used |= metric_names(expr)
        for expr in re.findall(r"^\s+expr: (.*(?:\n\s{10}\S.*)*)", open(RULES).read(), re.M):
            used |= metric_names(expr)
        families = service_families(tmp)
        for name in sorted(used - families):
            fail("%s is used by the rules or the dashboard but not on the service's /metrics" % name)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("alert rules, their unit tests, the dashboard's %d expressions and %d metric names: all good"
          % (len(dashboard_exprs()), len(used)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
