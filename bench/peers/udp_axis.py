# The peer benchmark's UDP axis: the same corpus and rules as the TCP runs,
# sent to each system as datagrams (RFC 5426, one message each) at fixed
# offered rates in steps. UDP has no flow control: what a receiver cannot take
# in time the kernel drops when the socket's receive buffer is full. For each
# system and step it reports the rate sent, the rate handled, the kernel's
# drops on the system's port, the messages lost in all (dropped by the kernel
# or inside the system) and the CPU per handled message.
#
# How it counts: each step sends the whole corpus once (so the alerts it
# should raise are known), from 4 sockets, at the step's rate. vantrel's
# handled messages are its processed counter; rsyslog's and syslog-ng's are
# the share of the expected alert lines they wrote, times the messages sent.
# Kernel drops are the "drops" column of /proc/net/udp and /proc/net/udp6
# summed over the sockets bound to the port. Every system asks for an 8 MiB
# receive buffer (systems.UDP_RECEIVE_BUFFER); syslog-ng's request is capped
# by net.core.rmem_max, which the axis raises to that size for its run when it
# may, and puts back afterwards.
#
# Each round starts each system once and runs the steps in rising order,
# alternating the systems round by round like the TCP runs. Used by
# bench/peers/run (--udp-rates); every process started is ended.
import os
import re
import shutil
import statistics
import subprocess
import time

from procs import http_get, run, say, stop
from systems import UDP_RECEIVE_BUFFER

SOCKETS = 4
RMEM_MAX = "/proc/sys/net/core/rmem_max"


def bound_sockets(port):
    """The lines of /proc/net/udp{,6} of sockets bound to `port`, as field lists."""
    out = []
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        out.append(fields)
        except OSError:
            pass
    return out


def wait_bound(port, proc, limit=30):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            return False
        if bound_sockets(port):
            return True
        time.sleep(0.05)
    return False


def kernel_drops(port):
    return sum(int(fields[-1]) for fields in bound_sockets(port))


def receive_buffers(port):
    """The receive buffer of each socket bound to `port`, in bytes, as the kernel has it (ss -m: rb)."""
    try:
        r = run(["ss", "-uanmH", "sport = :%d" % port], timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [int(x) for x in re.findall(r"\brb(\d+)", r.stdout)]


class RaisedRmemMax:
    """Raises net.core.rmem_max to the buffer the systems ask for, when it is
    lower and may be written; puts the old value back on the way out."""

    def __enter__(self):
        self.old = None
        try:
            with open(RMEM_MAX) as f:
                old = int(f.read())
            if old < UDP_RECEIVE_BUFFER:
                with open(RMEM_MAX, "w") as f:
                    f.write(str(UDP_RECEIVE_BUFFER))
                self.old = old
                say("  (net.core.rmem_max raised from %d to %d for the UDP axis)" % (old, UDP_RECEIVE_BUFFER))
        except OSError as e:
            say("  (net.core.rmem_max left as it is: %s; syslog-ng's buffer may be smaller)" % e)
        return self

    def __exit__(self, *exc):
        if self.old is not None:
            with open(RMEM_MAX, "w") as f:
                f.write(str(self.old))


class UdpAxis:
    def __init__(self, bench, corpus, ruleset, summary):
        self.bench = bench
        self.args = bench.args
        self.corpus, self.ruleset, self.summary = corpus, ruleset, summary
        self.rates = self.args.udp_rates

    def run(self):
        s = self.summary
        say()
        say("== UDP: %s messages (%s raise an alert) as datagrams from %d sockets, whole corpus once per step, at %s "
            "msgs/s offered" % (f"{s['messages']:,}", f"{s['alerts']:,}", SOCKETS,
                                ", ".join(f"{r:,}" for r in self.rates)))
        results = {system: {rate: [] for rate in self.rates} for system in self.bench.systems}
        buffers = {}
        with RaisedRmemMax():
            for rnd in range(1, self.args.rounds + 1):
                self.bench.report_load()
                for system in self.bench.systems:
                    steps, rb = self.system_round(system, rnd)
                    buffers.setdefault(system, rb)
                    for rate, res in steps.items():
                        results[system][rate].append(res)
        for system, rb in buffers.items():
            say("  %s's receive buffers: %s" % (system, ", ".join("%.1f MiB" % (b / 1048576) for b in rb) or "?"))
        return self.table(results, buffers)

    def system_round(self, system, rnd):
        """Starts `system`, runs every step, ends it; returns the step results and its receive buffers."""
        run_dir = os.path.join(self.bench.work, "runs", "udp", "%s-%d" % (system, rnd))
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        if system == "vantrel":
            http_get(self.bench.ports["sink"], "/reset")
        proc, ok, wait_opts, alerts = self.bench.receiver(system, run_dir, self.ruleset, "udp")
        steps = {}
        try:
            if not ok:
                tail = open(os.path.join(run_dir, "receiver.log"), errors="replace").read()[-600:]
                say("  round %d %-9s  did not start: %s" % (rnd, system, tail.strip().replace("\n", " | ")))
                return steps, []
            time.sleep(0.5)
            rb = receive_buffers(self.bench.ports[system])
            for rate in self.rates:
                res = self.step(system, proc, run_dir, rate, wait_opts, alerts)
                steps[rate] = res
                self.say_step(rnd, system, rate, res)
                time.sleep(1)
            return steps, rb
        finally:
            stop(proc)

    def step(self, system, proc, run_dir, rate, wait_opts, alerts):
        port = self.bench.ports[system]
        lines_before = count_lines(alerts)
        drops_before = kernel_drops(port)
        argv = [os.path.join(self.bench.tools, "vt_peer_sender"), "--port", str(port), "--transport", "udp",
                "--connections", str(SOCKETS), "--corpus", self.corpus, "--rate", str(rate), "--pid", str(proc.pid),
                "--wait-seconds", str(self.args.wait_seconds)] + wait_opts
        if system != "vantrel":
            argv += ["--expect-lines", str(lines_before + self.summary["alerts"])]
        try:
            r = run(argv, timeout=self.args.wait_seconds + 600)
        except subprocess.TimeoutExpired:
            return {"error": "vt_peer_sender did not end"}
        with open(os.path.join(run_dir, "loadgen-%d.log" % rate), "w") as f:
            f.write(r.stdout + r.stderr)
        m = re.search(r"^result (.*)$", r.stdout, re.M)
        if not m:
            return {"error": "vt_peer_sender: " + (r.stderr.strip() or r.stdout.strip())[-300:]}
        res = {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
        res["kernel_drops"] = kernel_drops(port) - drops_before
        if system == "vantrel":
            res["handled"] = res["progress"]
        else:
            share = (res["progress"] - lines_before) / self.summary["alerts"]
            res["handled"] = round(min(1.0, share) * res["messages"])
        res["lost"] = res["messages"] - res["handled"]
        res["offered_per_s"] = res["messages"] / res["send_seconds"]
        res["handled_per_s"] = res["handled"] / res["seconds"]
        return res

    @staticmethod
    def say_step(rnd, system, rate, res):
        if "error" in res:
            say("  round %d %-9s %9s msgs/s  failed: %s" % (rnd, system, f"{rate:,}", res["error"]))
            return
        say("  round %d %-9s %9s offered (%9s sent/s)  %9s handled/s  %8s kernel drops  %8s lost  %5.2f CPU s/M  "
            "%5.1f MB private" % (rnd, system, f"{rate:,}", f"{res['offered_per_s']:,.0f}",
                                   f"{res['handled_per_s']:,.0f}", f"{res['kernel_drops']:,.0f}",
                                   f"{res['lost']:,.0f}", cpu_per_million(res), res["private_peak_kb"] / 1024))

    def table(self, results, buffers):
        say()
        say("UDP, medians of %d rounds (lost: dropped by the kernel or inside the system):" % self.args.rounds)
        say("  %-10s %10s %12s %12s %12s %12s %12s %13s" % ("system", "offered", "sent/s", "handled/s", "kernel drops",
                                                             "lost", "CPU s/M", "private MB"))
        record = {"rates": self.rates, "sockets": SOCKETS, "receive_buffers": buffers, "steps": {}}
        for system in self.bench.systems:
            for rate in self.rates:
                ok = [r for r in results[system][rate] if "error" not in r]
                if not ok:
                    say("  %-10s %10s  no result" % (system, f"{rate:,}"))
                    continue
                med = {k: statistics.median(r[k] for r in ok) for k in
                       ("offered_per_s", "handled_per_s", "kernel_drops", "lost", "private_peak_kb", "hwm_kb")}
                med["cpu_s_per_million"] = statistics.median(cpu_per_million(r) for r in ok)
                med["rounds"] = len(ok)
                record["steps"].setdefault(system, {})[str(rate)] = {"median": med, "rounds": results[system][rate]}
                say("  %-10s %10s %12s %12s %12s %12s %12.2f %13.1f" % (
                    system, f"{rate:,}", f"{med['offered_per_s']:,.0f}", f"{med['handled_per_s']:,.0f}",
                    f"{med['kernel_drops']:,.0f}", f"{med['lost']:,.0f}", med["cpu_s_per_million"],
                    med["private_peak_kb"] / 1024))
        self.verdict(record["steps"])
        return record

    def verdict(self, steps):
        """The goal: at every step vantrel loses no more than either peer, and
        at the first step where a peer loses messages, vantrel loses none."""
        if "vantrel" not in steps or len(steps) < 2:
            return
        peers = [s for s in steps if s != "vantrel"]
        worse = [(rate, p) for rate in self.rates for p in peers
                 if str(rate) in steps["vantrel"] and str(rate) in steps[p]
                 and steps["vantrel"][str(rate)]["median"]["lost"] > steps[p][str(rate)]["median"]["lost"]]
        first = next((rate for rate in self.rates
                      if any(str(rate) in steps[p] and steps[p][str(rate)]["median"]["lost"] > 0 for p in peers)), None)
        say("  vantrel loses no more than either peer at every step: %s"
            % ("yes" if not worse else "no (%s)" % ", ".join("%s msgs/s against %s" % (f"{r:,}", p) for r, p in worse)))
        if first is None:
            say("  no peer lost messages at any step")
        else:
            lost = steps["vantrel"].get(str(first), {}).get("median", {}).get("lost")
            say("  first step where a peer loses messages: %s msgs/s; vantrel lost %s there"
                % (f"{first:,}", "?" if lost is None else f"{lost:,.0f}"))


def cpu_per_million(res):
    return res["cpu_seconds"] / res["handled"] * 1e6 if res["handled"] > 0 else float("nan")


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except OSError:
        return 0
