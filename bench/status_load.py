#!/usr/bin/env python3
"""Intake rate with and without readers of the status page.

Starts the built service on loopback (rule and link-state plugins, no chat
output), then alternates full-speed runs of vt_loadgen (4 connections) with
and without 200 concurrent HTTP clients reading the status page and its API.
Each client (a thread of vt_page_readers, compiled so that the readers' own
CPU stays small on a small machine) behaves like an open page: it fetches the
page and the five API answers, then waits --pace seconds (5, as the page
does); --pace 0 makes them ask again at once, as fast as the service answers. Prints the median
end-to-end intake rate of each side and their ratio. Bounded: --rounds runs
of --count messages each side, loopback only.

  bench/status_load.py --binary build-rel/vantrel --bench-dir build-rel/bench
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PATHS = ["/", "/api/v1/links", "/api/v1/alerts?limit=100", "/api/v1/storms",
         "/api/v1/silences", "/api/v1/service"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CONFIG = """\
state_directory: "{state}"
server:
    listen_address: "127.0.0.1"
    port: {syslog}
    max_connections: 1000
metrics:
    enabled: true
    listen_address: "127.0.0.1"
    port: {metrics}
logging:
    level: warn
plugins:
    - id: "ssh"
      type: "rule-based"
      enabled: true
      config:
          patterns:
              - regex: "Failed password"
                severity: "warning"
    - id: "links"
      type: "linkstates"
      enabled: true
      config:
          state_file: "{state}/links.json"
"""


class Readers:
    """vt_page_readers running for as long as the `with` block lasts."""

    def __init__(self, binary, port, n, pace, nice):
        self.cmd = ["nice", "-n", str(nice), binary, "--port", str(port), "--readers", str(n), "--pace", str(pace), "--seconds", "600"]

    def __enter__(self):
        self.before = os.times()
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, text=True)
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.communicate(timeout=30)[0]
        m = re.search(r"requests ([0-9]+) failed ([0-9]+) seconds ([0-9.]+)", out)
        if not m:
            sys.exit("vt_page_readers gave no count:\n" + out)
        self.count, self.errors, self.seconds = int(m.group(1)), int(m.group(2)), float(m.group(3))
        after = os.times()
        self.cpu = (after.children_user + after.children_system) - (self.before.children_user +
                                                                  self.before.children_system)


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def loadgen(args, syslog, metrics):
    out = subprocess.run([args.loadgen, "--port", str(syslog), "--connections", "4", "--count", str(args.count),
                          "--seconds", "120", "--metrics-port", str(metrics)],
                         capture_output=True, text=True, timeout=300, check=False).stdout
    m = re.search(r"end to end [0-9.]+ s: ([0-9]+) msgs/s", out)
    if not m:
        sys.exit("vt_loadgen gave no end-to-end rate:\n" + out)
    return float(m.group(1))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--bench-dir", required=True, help="where vt_loadgen and vt_page_readers are")
    p.add_argument("--count", type=int, default=1000000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--readers", type=int, default=200)
    p.add_argument("--pace", type=float, default=5.0)
    p.add_argument("--readers-nice", type=int, default=10,
                   help="nice value of the readers: they stand in for browsers on other machines, so by default "
                        "they take what the service leaves over, as the service's own HTTP thread does")
    args = p.parse_args()
    args.loadgen = os.path.join(args.bench_dir, "vt_loadgen")
    readers = os.path.join(args.bench_dir, "vt_page_readers")

    state = tempfile.mkdtemp(prefix="vantrel-status-bench-")
    syslog, metrics = free_port(), free_port()
    with open(os.path.join(state, "config.yaml"), "w") as f:
        f.write(CONFIG.format(state=state, syslog=syslog, metrics=metrics))
    service = subprocess.Popen([args.binary, "--config", os.path.join(state, "config.yaml")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/ready" % metrics, timeout=1).read()
                break
            except Exception:
                time.sleep(0.1)
        loadgen(args, syslog, metrics)  # warm-up
        without, with_readers, requests, errors, seconds = [], [], 0, 0, 0.0
        for _ in range(args.rounds):
            without.append(loadgen(args, syslog, metrics))
            with Readers(readers, metrics, args.readers, args.pace, args.readers_nice) as r:
                with_readers.append(loadgen(args, syslog, metrics))
            requests += r.count
            errors += r.errors
            seconds += r.seconds
        # The readers alone: what answering them costs the service itself.
        before = cpu_seconds(service.pid)
        with Readers(readers, metrics, args.readers, args.pace, args.readers_nice) as r:
            time.sleep(10)
        service_cpu = cpu_seconds(service.pid) - before
        readers_cpu = r.cpu
        a, b = statistics.median(without), statistics.median(with_readers)
        print("intake without readers: %s msgs/s (median %.0f)" % (", ".join("%.0f" % x for x in without), a))
        print("intake with %d readers: %s msgs/s (median %.0f)" % (args.readers,
              ", ".join("%.0f" % x for x in with_readers), b))
        print("readers: %d requests answered (%.0f/s), %d failed" % (requests, requests / max(seconds, 1e-9), errors))
        print("ratio with/without: %.3f (%+.1f%%)" % (b / a, (b / a - 1) * 100))
        print("readers alone for %.0f s: %d requests, service CPU %.3f s (%.0f us per request, %.1f%% of a core)" %
              (r.seconds, r.count, service_cpu, service_cpu / max(r.count, 1) * 1e6, service_cpu / r.seconds * 100))
        print("the readers themselves (vt_page_readers) used %.1f%% of a core meanwhile" % (readers_cpu / r.seconds * 100))
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(30)


if __name__ == "__main__":
    main()
