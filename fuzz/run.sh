#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset, each from its seed corpus in fuzz/corpus/NAME.
#   fuzz/run.sh                      each target for its CI number of executions, same seed every run
#   fuzz/run.sh --time SECONDS [T]   each target (or only T: apply, frei0r) for that long, new seed
# New inputs go to $root/fuzz/corpus-NAME, never into the repository; a failing input is saved as
# $root/fuzz/artifacts/NAME-crash-... and the run fails. Builds the preset when needed.
set -uo pipefail
cd "$(dirname "$0")/.."

root=${PRENDLE_BUILD_ROOT:-build}
build=$root/fuzz
# Executions per target in CI: about a minute each on a loaded machine, both at once.
declare -A ci_runs=([apply]=6000 [frei0r]=20000)
time_limit=
only=
while [[ $# -gt 0 ]]; do
  case $1 in
    --time) time_limit=$2; shift 2 ;;
    apply | frei0r) only=$1; shift ;;
    *) echo "fuzz/run.sh: unknown argument '$1' (--time SECONDS, apply, frei0r)" >&2; exit 2 ;;
  esac
done

if [[ ! -f $build/build.ninja ]]; then
  cmake --preset fuzz -B "$build" >/dev/null || exit 1
fi
cmake --build "$build" --target fuzz_apply fuzz_frei0r >/dev/null || { echo "fuzz/run.sh: build failed" >&2; exit 1; }
mkdir -p "$build/artifacts"

Run() {
  local name=$1 work=$build/corpus-$1 log=$build/fuzz-$1.log
  local -a limit
  if [[ -n $time_limit ]]; then
    limit=(-max_total_time="$time_limit")
  else
    limit=(-runs="${ci_runs[$name]}" -seed=1)
  fi
  mkdir -p "$work"
  # The first folder receives new inputs; the seed corpus is only read.
  "$build/fuzz/fuzz_$name" "${limit[@]}" -max_len=512 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1
  local status=$?
  local runs
  runs=$(grep -aoE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$')
  if [[ $status -eq 0 ]]; then
    echo "  fuzz $name: ${runs:-?} executions, no failure"
  else
    echo "  fuzz $name failed (exit $status) after ${runs:-?} executions; end of $log:"
    tail -n 40 "$log" | sed 's/^/    /'
  fi
  return $status
}

pids=()
names=()
for name in apply frei0r; do
  [[ -z $only || $only == "$name" ]] || continue
  Run "$name" &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
exit $failed
