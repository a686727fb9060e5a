#!/bin/sh
# Many mostly idle syslog connections against full-speed senders: starts the
# service from a Release build directory with a configuration of its own in a
# scratch directory (loopback only, chat output off, the rule and link-state
# plugins of examples/vantrel.yaml, max_connections raised), runs vt_loadgen
# --idle against it and stops it again.
#
#   bench/tools/idle_load.sh [build dir] [idle connections] [messages per full-speed run] [vt_loadgen options]
#   bench/tools/idle_load.sh build-bench 10000 2000000 --cycles 3
#
# Opening the idle connections takes about N / 90 seconds (the service takes
# at most 100 new connections per second).
set -eu
build=${1:-build-bench}
idle=${2:-10000}
count=${3:-2000000}
[ $# -gt 3 ] && shift 3 || set --
port=${PORT:-16601}
metrics=${METRICS_PORT:-19090}

[ -x "$build/vantrel" ] && [ -x "$build/bench/vt_loadgen" ] || {
  echo "idle_load.sh: build $build with -DVANTREL_BENCH=ON first" >&2
  exit 2
}
ulimit -n "$(ulimit -Hn)"
dir=$(mktemp -d /tmp/vantrel-idle-load-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT INT TERM

cat > "$dir/config.yaml" <<EOF
server:
    listen_address: 127.0.0.1
    port: $port
    read_timeout: 300
    max_connections: $((idle + 100))
rocketchat:
    enabled: false
metrics:
    enabled: true
    port: $metrics
logging:
    level: info
plugins:
    - id: systemevents
      type: rule-based
      enabled: true
      config:
          patterns:
              - regex: '.*Failed .*ssh2'
                match: '(?P<host>.*?) Failed password for (?P<user>.*?) from (?P<src>[0-9\.]+) port (?P<port>[0-9]+) ssh2'
                format: 'SSH2 - Failed login! :: {user}@{host} - from {src}:{port}'
                severity: warning
    - id: linkstates
      type: linkstates
      enabled: true
      config:
          state_file: $dir/linkstates-state.json
EOF

"$build/vantrel" --config "$dir/config.yaml" > "$dir/service.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "TCP server started" "$dir/service.log" && break
  sleep 0.1
done
grep -q "TCP server started" "$dir/service.log" || { cat "$dir/service.log" >&2; exit 1; }

"$build/bench/vt_loadgen" --port "$port" --metrics-port "$metrics" --count "$count" --idle "$idle" --pid "$pid" "$@"
