#!/usr/bin/env python3
"""Times a list of commands in interleaved rounds, each under /usr/bin/time -v and taskset, and prints
the median wall time and peak resident memory of each with min..max.

Usage: interleave.py COMMANDS ROUNDS CPUS [--warm] [--ratios]
  COMMANDS  a file of lines "name|command" (the command split on spaces)
  --warm    one more first round that warms the caches and is not counted
  --ratios  each median also as a ratio to the last line's (the baseline)
"""
import re
import statistics
import subprocess
import sys

args = [a for a in sys.argv[1:] if not a.startswith("--")]
flags = {a for a in sys.argv[1:] if a.startswith("--")}
if len(args) != 3 or flags - {"--warm", "--ratios"}:
    sys.exit(__doc__)
path, rounds, cpus = args[0], int(args[1]), args[2]
commands = [line.rstrip("\n").split("|", 1) for line in open(path) if line.strip()]
wall = {name: [] for name, _ in commands}
peak = {name: [] for name, _ in commands}


def measure(command):
    run = subprocess.run(["/usr/bin/time", "-v", "taskset", "-c", cpus, *command.split()], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"failed: {command}\n{run.stderr}")
    clock = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", run.stderr)
    seconds = int(clock.group(1) or 0) * 3600 + int(clock.group(2)) * 60 + float(clock.group(3))
    mib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024
    return seconds, mib


warm = "--warm" in flags
for r in range(rounds + warm):
    order = commands[r % len(commands):] + commands[:r % len(commands)]
    for name, command in order:
        seconds, mib = measure(command)
        if r >= warm:
            wall[name].append(seconds)
            peak[name].append(mib)

ratios = "--ratios" in flags
base = commands[-1][0]
print(f"{rounds} interleaved rounds on processors {cpus}; medians (min..max)" + ("; ratios to the last line" if ratios else ""))
for name, _ in commands:
    w, p = wall[name], peak[name]
    line = f"  {statistics.median(w):7.2f} s ({min(w):.2f}..{max(w):.2f})"
    if ratios:
        line += f" {statistics.median(w) / max(statistics.median(wall[base]), 1e-9):5.2f}x"
    line += f"   {statistics.median(p):7.0f} MiB ({min(p):.0f}..{max(p):.0f})"
    if ratios:
        line += f" {statistics.median(p) / max(statistics.median(peak[base]), 1e-9):5.2f}x"
    print(line + f"   {name}")
