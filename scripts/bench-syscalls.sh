#!/usr/bin/env bash
# What the bridge asks of the kernel while it streams: one throughput run of the stream benchmark
# (the bridge over ws only counts), first under strace (system calls per output message, and how
# many of its reads of a terminal found nothing, EAGAIN), then under perf record (the bridge's
# top functions, kernel included). The two passes are separate runs: strace slows the bridge.
#   BUILD_DIR  build folder (default: build-bench at the top of the repository)
#   VELLICOR   the bridge program to measure (default: the one in BUILD_DIR), e.g. another
#              build's, to set two versions side by side
#   MIB        pane output of the run (default 64)
#   PASSES     "strace perf" (default), or one of them
#   OUT        folder for the traces and the profile (default: a new one under /tmp)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
MIB="${MIB:-64}"
PASSES="${PASSES:-strace perf}"
OUT="${OUT:-$(mktemp -d /tmp/vellicor-syscalls.XXXXXX)}"
mkdir -p "$OUT"

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" vellicor bench_encode bench_stream >/dev/null
VELLICOR="${VELLICOR:-$BUILD_DIR/vellicor}"
bench="$BUILD_DIR/bench/stream/bench_stream"

# The first bridge the benchmark starts is the one over ws: the oldest child named vellicor.
bridge_of() {
  local parent=$1 pid
  for _ in $(seq 1 300); do
    pid=$(ps -o pid=,comm= --ppid "$parent" --sort=start_time | awk '$2 == "vellicor" {print $1; exit}')
    if [ -n "$pid" ]; then echo "$pid"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts the benchmark (throughput alone, one round) and sets the bridge's pid in $bridge.
start_bench() {
  local log=$1
  "$bench" --parts=throughput --rounds=1 --mib="$MIB" --vellicor="$VELLICOR" >"$log" 2>&1 &
  bench_pid=$!
  if ! bridge=$(bridge_of "$bench_pid"); then
    echo "the benchmark started no bridge; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
}

# The output messages of the bridge over ws in a benchmark report.
chunks_of() {
  awk '$1 == "bridge" && $2 == "ws" {print $6; exit}' "$1"
}

if [[ " $PASSES " == *" strace "* ]]; then
  start_bench "$OUT/strace-bench.txt"
  # One file per thread (-ff), so no call is split across lines; -y names each descriptor.
  strace -ff -qq -y -s 0 -o "$OUT/trace" -p "$bridge" &
  strace_pid=$!
  wait "$bench_pid"
  # The bridge stops with the benchmark, and strace with it.
  wait "$strace_pid" || true
  chunks=$(chunks_of "$OUT/strace-bench.txt")
  echo "== System calls of the bridge over ws, $MIB MiB through tmux under strace ($VELLICOR)"
  grep -E '^bridge ws|^subject' "$OUT/strace-bench.txt" || true
  cat "$OUT"/trace.* | awk -v chunks="$chunks" '
    /^(\+\+\+|---)/ { next }
    {
      name = $0; sub(/\(.*/, "", name)
      calls[name]++; total++
      if ($0 ~ /^read\([0-9]+<[^>]*ptmx>/) {
        ptyReads++
        if ($0 ~ /= -1 EAGAIN/) ptyAgain++
      }
    }
    END {
      printf "output messages %d, system calls %d, per message %.2f\n", chunks, total, total / chunks
      printf "reads of a terminal %d, of which EAGAIN %d (%.1f%%), per message %.2f\n",
        ptyReads, ptyAgain, ptyReads ? 100.0 * ptyAgain / ptyReads : 0, ptyReads / chunks
      n = 0
      for (c in calls) order[n++] = c
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) {
        if (calls[order[j]] > calls[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      }
      for (i = 0; i < n && i < 12; i++) {
        printf "  %-18s %9d  %6.2f per message\n", order[i], calls[order[i]], calls[order[i]] / chunks
      }
    }'
  rm -f "$OUT"/trace.*
fi

if [[ " $PASSES " == *" perf "* ]]; then
  start_bench "$OUT/perf-bench.txt"
  perf record -q -g -F 2000 -o "$OUT/perf.data" -p "$bridge" 2>"$OUT/perf-record.log" &
  perf_pid=$!
  wait "$bench_pid"
  wait "$perf_pid" || true
  echo "== The bridge's profile over the same kind of run (perf record -g; self time)"
  grep -E '^bridge ws|^subject' "$OUT/perf-bench.txt" || true
  perf report -i "$OUT/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | sed -E 's/ +- +- *$//; s/ +$//' | head -n 15
  echo "(perf data: $OUT/perf.data)"
fi
