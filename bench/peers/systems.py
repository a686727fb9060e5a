# The peer benchmark's three systems, each given the same job in its own
# configuration language: syslog on one loopback port (TCP with octet-counted
# frames, or UDP datagrams), the bench's rules in order, first match wins,
# each match formatted into an alert. rsyslog and syslog-ng write the alerts
# to a file, one line each; vantrel posts them to the stand-in chat server.
# Used by bench/peers/run; nothing here starts a process.
import json
import os
import re

# The receive buffer every system asks for on its UDP socket(s).
UDP_RECEIVE_BUFFER = 8 << 20


def named_groups(regex):
    return re.findall(r"\(\?P<(\w+)>", regex)


def format_parts(rule):
    """The alert text of a rule as parts: ("lit", text), ("var", group name),
    ("msg",) or ("host",), in the order vantrel fills them in: the match
    groups first, then {original}, then {host}."""
    fmt = rule.get("format") or "Matched: {original}"
    groups = set(named_groups(rule.get("match", "")))
    parts = []
    pos = 0
    for m in re.finditer(r"\{(\w+)\}", fmt):
        if m.start() > pos:
            parts.append(("lit", fmt[pos:m.start()]))
        name = m.group(1)
        if name in groups:
            parts.append(("var", name))
        elif name == "original":
            parts.append(("msg",))
        elif name == "host":
            parts.append(("host",))
        else:
            parts.append(("lit", m.group(0)))
        pos = m.end()
    if pos < len(fmt):
        parts.append(("lit", fmt[pos:]))
    prefix = "%s %s " % (rule["severity"], (rule.get("channels") or ["#vantrel-alerts"])[0])
    return [("lit", prefix)] + parts


def to_ere(regex):
    """The rule's expression as a POSIX extended one (glibc's, with \\S \\s \\w
    \\W), as rsyslog's re_match takes it: the case-insensitive flag, which
    rsyslog has as re_match_i; the names of the groups by number."""
    icase = regex.startswith("(?i)")
    if icase:
        regex = regex[4:]
    out, names, i, in_class = [], [], 0, False
    while i < len(regex):
        c = regex[i]
        if in_class:
            if c == "\\" and i + 1 < len(regex):
                n = regex[i + 1]
                out.append({"d": "0-9", "w": "[:alnum:]_", "s": "[:space:]"}.get(n, n))
                i += 2
                continue
            if c == "]":
                in_class = False
            out.append(c)
            i += 1
            continue
        if c == "[":
            in_class = True
            out.append(c)
            if regex[i + 1: i + 2] == "^":
                out.append("^")
                i += 1
            if regex[i + 1: i + 2] == "]":
                out.append("]")
                i += 1
            i += 1
            continue
        if c == "\\":
            n = regex[i + 1]
            out.append({"d": "[0-9]", "D": "[^0-9]"}.get(n, "\\" + n))
            i += 2
            continue
        if c == "(":
            if regex.startswith("(?:", i):
                names.append(None)
                i += 3
            elif regex.startswith("(?P<", i):
                end = regex.index(">", i)
                names.append(regex[i + 4: end])
                i = end + 1
            elif regex.startswith("(?", i):
                raise ValueError("no POSIX form for " + regex)
            else:
                names.append(None)
                i += 1
            out.append("(")
            continue
        if c in "*+?" and regex[i + 1: i + 2] == "?":  # lazy: POSIX has only the greedy form
            out.append(c)
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out), icase, names


def rainer_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def rsyslog_input(port, transport):
    if transport == "udp":
        # imudp forces the buffer past rmem_max when it runs as root.
        return ['module(load="imudp")',
                'input(type="imudp" port="%d" address="127.0.0.1" rcvbufSize="%d" ruleset="bench")'
                % (port, UDP_RECEIVE_BUFFER)]
    return ['module(load="imptcp" threads="2")',
            'input(type="imptcp" port="%d" address="127.0.0.1" ruleset="bench")' % port]


def rsyslog_config(run_dir, port, ruleset, alerts, transport="tcp"):
    lines = [
        'global(workDirectory="%s" maxMessageSize="64k")' % run_dir,
    ] + rsyslog_input(port, transport) + [
        'template(name="alert" type="string" string="%$.alert%\\n")',
        'ruleset(name="write") {',
        '  action(type="omfile" file="%s" template="alert")' % alerts,
        "}",
        # The rules run on the ruleset's own in-memory queue, bounded (TCP
        # reading waits when it is full) and with one worker thread: on 2
        # cores a second worker made rsyslog slower, an unbounded queue
        # only larger.
        'ruleset(name="bench" queue.type="LinkedList" queue.size="20000") {',
    ]
    for rule in ruleset["patterns"]:
        ere, icase, _ = to_ere(rule["regex"])
        cond = '%s($msg, %s)' % ("re_match_i" if icase else "re_match", rainer_string(ere))
        pieces = []
        match = rule.get("match")
        mere, micase, mnames = to_ere(match) if match else (None, False, [])
        for part in format_parts(rule):
            if part[0] == "lit":
                pieces.append(rainer_string(part[1]))
            elif part[0] == "msg":
                pieces.append("$msg")
            elif part[0] == "host":
                pieces.append("$hostname")
            else:
                group = mnames.index(part[1]) + 1
                pieces.append('%s($msg, %s, 0, %d, "")' % ("re_extract_i" if micase else "re_extract",
                                                           rainer_string(mere), group))
        setter = "set $.alert = %s; call write" % " & ".join(pieces)
        if match:
            mcond = '%s($msg, %s)' % ("re_match_i" if micase else "re_match", rainer_string(mere))
            body = "if %s then { %s }" % (mcond, setter)
        else:
            body = setter
        lines.append("  if %s then { %s stop }" % (cond, body))
    lines.append("}")
    return "\n".join(lines) + "\n"


def sng_string(s):
    if "'" not in s:
        return "'" + s + "'"
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def syslog_ng_config(run_dir, port, ruleset, alerts, transport="tcp"):
    out = [
        "@version: 3.38",
        "options { threaded(yes); use-dns(no); dns-cache(no); use-fqdn(no); keep-hostname(yes);",
        "  chain-hostnames(no); stats-freq(0); mark-freq(0); log-fifo-size(200000); };",
        # Flow control (below) holds the reading back instead of dropping
        # messages when the file lags; each of up to 10 connections gets a
        # window of 10,000 messages.
        # so-rcvbuf() is capped by net.core.rmem_max (the UDP axis raises it).
        'source s_bench { syslog(ip("127.0.0.1") port(%d) transport("%s") %s' % (
            port, transport, "max-connections(10)" if transport == "tcp" else "so-rcvbuf(%d)" % UDP_RECEIVE_BUFFER),
        "  log-iw-size(100000)); };",
        'destination d_alerts { file("%s" template("${ALERT}\\n") template-escape(no)); };' % alerts,
    ]
    for i, rule in enumerate(ruleset["patterns"]):
        out.append("filter r%d { match(%s value(\"MESSAGE\") type(\"pcre\")); };" % (i, sng_string(rule["regex"])))
        text = ""
        for part in format_parts(rule):
            if part[0] == "lit":
                lit = part[1].replace("$", "$$")
                if lit.startswith("@") and text.endswith("}"):  # "@" right after a macro: "@@"
                    lit = "@" + lit
                text += lit
            elif part[0] == "msg":
                text += "${MESSAGE}"
            elif part[0] == "host":
                text += "${HOST}"
            else:
                text += "${%s}" % part[1]
        out.append('rewrite a%d { set("%s" value("ALERT")); };' % (i, text.replace("\\", "\\\\").replace('"', '\\"')))
        steps = "filter(r%d); " % i
        if rule.get("match"):
            out.append("filter m%d { match(%s value(\"MESSAGE\") type(\"pcre\") flags(\"store-matches\")); };"
                       % (i, sng_string(rule["match"])))
            steps += "filter(m%d); " % i
        out.append("log { source(s_bench); %srewrite(a%d); destination(d_alerts); flags(final, flow-control); };"
                   % (steps, i))
    return "\n".join(out) + "\n"


def vantrel_config(run_dir, port, metrics_port, sink_port, ruleset, transport="tcp"):
    """vantrel's file. Over UDP it listens on the same number for TCP, which
    nothing uses; it sizes its UDP receive buffers itself (8 MiB, forced)."""
    def q(s):
        return json.dumps(s)

    return "\n".join([
        "state_directory: %s" % q(run_dir),
        "server:",
        "    listen_address: 127.0.0.1",
        "    port: %d" % port,
        "    udp_port: %d" % (port if transport == "udp" else 0),
        "    max_connections: 1000",
        "    syslog_format: rfc5424",
        "    framing: octet-counted",
        "    tls:",
        "        port: 0",
        "rocketchat:",
        "    enabled: true",
        "    webhook_url: %s" % q("http://127.0.0.1:%d/hooks/peer-bench" % sink_port),
        "    default_channel: '#vantrel-alerts'",
        "    timeout: 10",
        # The stand-in answers quickly; the limiter must not pace it.
        "    rate_limit_per_sec: 1000000",
        "    buffer_enabled: true",
        "    buffer_directory: %s" % q(os.path.join(run_dir, "buffer")),
        "    aggregation:",
        "        enabled: true",
        "metrics:",
        "    enabled: true",
        "    port: %d" % metrics_port,
        "    path: /metrics",
        "logging:",
        "    level: info",
        "    format: text",
        "    output: stdout",
        "plugins:",
        "    - id: systemevents",
        "      type: rule-based",
        "      enabled: true",
        "      config: " + json.dumps(ruleset),
        "    - id: linkstates",
        "      type: linkstates",
        "      enabled: true",
        "      config:",
        "          state_file: %s" % q(os.path.join(run_dir, "linkstates-state.json")),
        "          notify_uplinks_only: true",
        "          flap_notifications: true",
        "          notification_channel: '#network-alerts'",
        "",
    ])
