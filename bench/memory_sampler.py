#!/usr/bin/env python3
"""Runs a command under /usr/bin/time and samples the memory of the program it times.

    memory_sampler.py OUT /usr/bin/time [TIME OPTIONS] PROGRAM [ARGUMENTS]

Starts the command (its standard streams are the sampler's), waits for the first child of its
process (the program /usr/bin/time starts), reads that child's /proc/PID/status every 10 ms until
it ends, and writes "peak_rss_kib peak_anon_kib" to OUT: the largest VmRSS and the largest
RssAnon seen (the kernel keeps no peak of the anonymous part). Exits with the command's status.
"""

import subprocess
import sys
import time


def first_child(pid, command):
    while command.poll() is None:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        if children:
            return children[0]
        time.sleep(0.0005)
    return None


def main(out, argv):
    command = subprocess.Popen(argv)
    child = first_child(command.pid, command)
    peak_rss = peak_anon = 0
    while child is not None:
        try:
            with open(f"/proc/{child}/status") as f:
                status = f.read()
        except OSError:
            break
        if "\nState:\tZ" in status:
            break
        for line in status.splitlines():
            if line.startswith("VmRSS:"):
                peak_rss = max(peak_rss, int(line.split()[1]))
            elif line.startswith("RssAnon:"):
                peak_anon = max(peak_anon, int(line.split()[1]))
        time.sleep(0.01)
    status = command.wait()
    with open(out, "w") as f:
        f.write(f"{peak_rss} {peak_anon}\n")
    return status


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
