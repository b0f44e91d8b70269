"""What the benchmarks share: the server's CPU time, the machine's load."""

import os


def cpu_seconds(pid):
    """CPU time of the process so far (scheduler statistics, nanoseconds)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_line(when):
    """The machine's load, to be printed beside figures that depend on it."""
    return "machine load (1, 5, 15 min) %s: %.2f %.2f %.2f on %d cores" % ((when,) + os.getloadavg()
                                                                        + (os.cpu_count(),))
