#!/usr/bin/env bash
# Builds the fuzz targets of the asan preset (clang 16, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs every target in fuzz/ for the given seconds each
# (default 600), as many at once as the machine has cores (FUZZ_JOBS), each starting from
# its seeds in fuzz/corpus/<target>/. New inputs go to a working corpus under
# build/fuzz/corpus/, crashing inputs to build/fuzz/artifacts/.
# Fails when a target reports a crash, a leak, undefined behaviour or a timeout; prints
# the executions of each target.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-600}
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2; exit 2; }
fuzz_jobs=${FUZZ_JOBS:-$(nproc)}

# clang 16, its libFuzzer and its sanitizer runtimes (libclang_rt.asan and friends, only
# a recommendation of clang-16) besides what the build needs anyway.
scripts/install-deps.sh clang-16 libfuzzer-16-dev libclang-rt-16-dev

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
fi
cmake --preset asan >/dev/null
cmake --build --preset asan -j 2 --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:print_stacktrace=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

work=build/fuzz
mkdir -p "$work/artifacts" "$work/logs"

# fuzz_one TARGET: runs it; its status and log stay in $work/logs/<name>.{status,log}.
fuzz_one() {
  local target=$1 name=${1%_fuzz}
  local corpus="$work/corpus/$name" log="$work/logs/$name.log" status=0
  mkdir -p "$corpus"
  [[ -d "fuzz/corpus/$name" ]] && cp -n "fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  # Standard output and error of the code under test are closed (the decoders' error
  # lines would slow the run); libFuzzer and the sanitizers still report on stderr.
  "build/asan/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" \
    "$corpus" >"$log" 2>&1 || status=$?
  echo "$status" >"$work/logs/$name.status"
}

running=0
for target in "${targets[@]}"; do
  if ((running >= fuzz_jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$work/corpus/$name"
  log="$work/logs/$name.log"
  status=$(cat "$work/logs/$name.status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  [[ -n "$runs" ]] || runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -n1 | awk '{print $2}')
  if [[ $status -ne 0 ]] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    failed+=("$name")
    summary+=("$(printf '%-20s FAILED after %s executions (see %s)' "$name" "${runs:-?}" "$log")")
    grep -E 'ERROR:|SUMMARY:|runtime error:|Test unit written' "$log" | head -n 8 >&2 || true
  else
    summary+=("$(printf '%-20s %12s executions in %ss, corpus %s inputs' "$name" "${runs:-?}" \
      "$seconds" "$(find "$corpus" -type f | wc -l)")")
  fi
done

printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no crash, leak or undefined behaviour"
