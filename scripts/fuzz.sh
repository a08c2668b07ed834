#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs every libFuzzer target for a bounded time and fails on any crash,
# leak, timeout or out-of-memory. Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]
#
# Each target starts from the checked-in seed corpus plus what earlier
# runs found (kept in BUILD_DIR/fuzz-corpus/TARGET, outside the source
# tree). A failing input is written to BUILD_DIR/fuzz-artifacts/; replay it
# with BUILD_DIR/tests/fuzz/fuzz-TARGET FILE.
set -u

build=${1:?usage: $0 BUILD_DIR [SECONDS]}
seconds=${2:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
seeds="$src/tests/fuzz/corpus"
wf_seeds="$src/tests/fuzz/corpus-wf"
dict="$src/tests/fuzz/xml.dict"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$src/tests/sanitizers/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export G_SLICE=always-malloc

status=0
for target in xml description xml-expat; do
  # The XML targets also start from the well-formedness seeds.
  case "$target" in
    xml*) target_seeds="$seeds $wf_seeds" ;;
    *) target_seeds="$seeds" ;;
  esac
  bin="$build/tests/fuzz/fuzz-$target"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (configure with -Dfuzzing=true)" >&2
    exit 1
  fi
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target/"
  log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $target for ${seconds}s"
  # -timeout: one input taking longer is a hang; -rss_limit_mb: memory
  # blow-ups are findings too. -max_len covers the seeds' largest.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -dict="$dict" -artifact_prefix="$artifacts" -print_final_stats=1 \
    "$corpus" $target_seeds >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $target FAILED (exit $rc) after ${runs:-?} executions; see $log" >&2
    grep -E '^(==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 20 >&2
    status=1
  else
    echo "fuzz: $target ok: ${runs:-?} executions, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) files"
    grep -h "verdicts:" "$log" | tail -n 1
  fi
done
exit $status
