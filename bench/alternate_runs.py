#!/usr/bin/env python3
"""Times commands in turn, round after round, and prints each one's median wall time.

The commands alternate (the order reversing every round, and a sync before each
run) so that two builds or two modes meet the same machine state; a leading
NAME=VALUE sets an environment variable for that command alone.

Usage: bench/alternate_runs.py ROUNDS "COMMAND" ["COMMAND"...]
Example: bench/alternate_runs.py 21 "old/tarvix-cli in.exe /tmp/a" "new/tarvix-cli in.exe /tmp/b"
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    rounds = int(sys.argv[1])
    commands = sys.argv[2:]
    times = [[] for _ in commands]
    for round_number in range(rounds):
        order = range(len(commands))
        for i in (order if round_number % 2 == 0 else reversed(order)):
            args = shlex.split(commands[i])
            env = dict(os.environ)
            while args and "=" in args[0] and not args[0].startswith("/"):
                name, value = args.pop(0).split("=", 1)
                env[name] = value
            os.sync()
            start = time.perf_counter()
            subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            times[i].append(time.perf_counter() - start)
    first = statistics.median(times[0])
    print(f"load average: {os.getloadavg()[0]:.2f}")
    for command, samples in zip(commands, times):
        median = statistics.median(samples)
        quartiles = statistics.quantiles(samples, n=4) if len(samples) > 1 else [median] * 3
        print(f"{median * 1000:9.2f} ms {median / first:6.2f} x  "
              f"(quartiles {quartiles[0] * 1000:.2f} to {quartiles[2] * 1000:.2f})  {command}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
