#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (plus ASan and UBSan) and runs each for a
# bounded time on a copy of its seed corpus; fails on any crash, leak or sanitizer report.
#   FUZZ_SECONDS  run time of each fuzz target (default 60)
#   BUILD_DIR     build folder (default build-fuzz); crash inputs are kept in its fuzz-artifacts/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
. scripts/debian-release.sh

build="${BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

CC="clang-$CLANG_VERSION" CXX="clang++-$CLANG_VERSION" cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
  -DVELLICOR_WERROR="${VELLICOR_WERROR:-OFF}" \
  -DVELLICOR_FUZZ=ON -DVELLICOR_BENCH=OFF
cmake --build "$build"

# Each target with the longest input worth trying: messages and payloads of a few kilobytes,
# proxy replies past the 8 KiB header limit, short environment values and listings, the
# relay's requests from pages and bridges, its HTTP rules and sign-in bodies, and X-Forwarded-For
# values up to the 8 KiB header limit.
targets=(
  "protocol_message 4096"
  "protocol_payload 4096"
  "proxy_reply 10000"
  "endpoint 1024"
  "no_proxy 1024"
  "session_list 1024"
  "page_request 4096"
  "bridge_input 4096"
  "http_rules 2048"
  "login_body 2048"
  "client_address 8192"
)

# New inputs go to a scratch folder, never into the seed corpora in the repository.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS="detect_leaks=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

passed=0
failed=0
for entry in "${targets[@]}"; do
  read -r name maxlen <<<"$entry"
  cp -r "fuzz/corpus/$name" "$work/$name"
  log="$work/$name.log"
  echo "== $name: ${seconds}s"
  if "$build/fuzz/${name}_fuzz" "$work/$name" -max_total_time="$seconds" -max_len="$maxlen" \
    -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" </dev/null >"$log" 2>&1; then
    grep -E '^Done|^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
    passed=$((passed + 1))
  else
    echo "$name FAILED; the end of its log:"
    tail -n 60 "$log"
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
