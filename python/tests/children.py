"""Children that the tests signal while they work: `stop_while_working` starts one, waits until it
works (busy for a stretch of processor time, or asleep in a wait), sends it a signal and measures
how soon it ends; `grown` makes an input large enough for such a child to still be at work when the
signal comes, on a machine of any speed. Every wait is bounded."""

import dataclasses
import os
import resource
import select
import signal
import subprocess
import time

import pytest

TICK = 1 / os.sysconf("SC_CLK_TCK")
# How often the state of a child is looked at while waiting for it to work.
POLL = 0.005


def _stat(pid):
    """The state letter and the processor seconds (user and system, all threads) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        # the name, in parentheses, may hold spaces: the fields follow its last ')'
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], (int(fields[11]) + int(fields[12])) * TICK


def _disposed(pid, sig):
    """Whether a process catches or ignores `sig`: a child is signalled only once it has set up its
    handling, or the signal would find it still starting and end it as if it handled nothing."""
    with open(f"/proc/{pid}/status") as f:
        masks = dict(line.split(":", 1) for line in f if line.startswith(("SigCgt:", "SigIgn:")))
    return any(int(mask, 16) >> (sig - 1) & 1 for mask in masks.values())


def busy(seconds):
    """A readiness test: the child has used `seconds` of processor time since it was first looked
    at (once it said it was ready, for a child that says so). Processor time, not the clock's: a
    loaded machine gives a child less of it per second, and the child is no further along."""

    def fresh():
        first = []

        def working(child):
            used = _stat(child.pid)[1]
            first[:] = first or [used]
            return used - first[0] >= seconds

        working.what = f"use {seconds:.2f} s of processor time"
        return working

    return fresh


def blocked():
    """A readiness test: the child sleeps in a wait (a FIFO no one opens, an event) and uses no
    processor time over several looks in a row."""

    def fresh():
        seen = []

        def working(child):
            state, used = _stat(child.pid)
            seen.append((state, used))
            last = seen[-4:]
            return len(last) == 4 and all(s == "S" and u == last[0][1] for s, u in last)

        working.what = "wait"
        return working

    return fresh


@dataclasses.dataclass
class Stopped:
    """How a signalled child ended: its status (the negated signal when one ended it), its
    standard output and error, when the signal was sent (time.monotonic) and how many seconds
    after it the child had ended, the processor seconds the child had used when it was sent, and
    those it used in all. `sent`, `latency` and `sent_cpu` are None when the child ended by itself
    before the signal was sent."""
    code: int
    out: str
    err: str
    sent: float | None
    latency: float | None
    sent_cpu: float | None = None
    cpu: float | None = None

    @property
    def cpu_latency(self):
        """The processor seconds the child used after the signal: unlike the clock's seconds, a
        machine whose every core is busy does not stretch them."""
        return None if self.sent_cpu is None else self.cpu - self.sent_cpu

    @property
    def early(self):
        return self.sent is None

    @property
    def lines(self):
        return self.out.splitlines()


def _ready_line(child, timeout):
    """Reads the child's first line of standard output straight from its descriptor (so that
    nothing after it is held in a buffer the final read would miss)."""
    fd, line, deadline = child.stdout.fileno(), b"", time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            pytest.fail(f"the child never got ready within {timeout} s")
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line.decode()


def stop_while_working(args, sig, *, until, ready=False, stdin=None, first=(), timeout=60, **popen):
    """Starts `args` (its standard output and error piped, `stdin` written to its standard input
    when given), waits until the child prints "ready" (with `ready`), then until it catches or
    ignores `sig` and `until(child)` says it works; sends it `sig` alone and waits for its end
    within `timeout` seconds. The signals of `first` are sent before `sig`, each likewise once the
    child handles it and works, and the child must work on after them (`until` is asked again,
    afresh) for `sig` to be sent. `until` is `busy(...)` or `blocked()`; `popen` goes to
    subprocess.Popen. Returns a `Stopped`."""
    # The processor time of the children this process has waited for: the child's own is what it
    # grows by once the child is waited for, as no other child ends meanwhile.
    reaped = resource.getrusage(resource.RUSAGE_CHILDREN)
    child = subprocess.Popen(list(map(str, args)), stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    try:
        if stdin is not None:
            try:
                child.stdin.write(stdin)
                child.stdin.close()
            except BrokenPipeError:
                pass
            child.stdin = None  # written whole: nothing more for communicate to send
        if ready:
            line = _ready_line(child, timeout)
            if line != "ready\n":
                child.kill()
                pytest.fail(f"the child said {line!r}, not that it was ready: {child.communicate()}")
        sent = sent_cpu = None
        for i, each in enumerate((*first, sig)):
            working, deadline = until(), time.monotonic() + timeout
            # once the child handles the signal, the wait for its work begins
            while child.poll() is None and not (_disposed(child.pid, each) and working(child)):
                assert time.monotonic() < deadline, (f"the child did not handle {signal.strsignal(each)} and "
                                                     f"{working.what} within {timeout} s")
                time.sleep(POLL)
            if child.poll() is not None:
                break
            if i == len(first):
                sent_cpu = _stat(child.pid)[1]
                sent = time.monotonic()
            os.kill(child.pid, each)
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child went on {timeout} s after the signal ({signal.strsignal(sig)})")
        latency = None if sent is None else time.monotonic() - sent
        now = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (now.ru_utime + now.ru_stime) - (reaped.ru_utime + reaped.ru_stime)
        return Stopped(child.returncode, out, err, sent, latency, sent_cpu, cpu)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# The size each growing input reached, by what it measures: a later test on the same input starts
# there rather than growing it afresh.
REACHED = {}


def grown(attempt, first, bound, what, factor=2):
    """Calls `attempt(size)` for sizes from `first` (or the size an earlier test on `what`
    reached), each `factor` times the one before, up to `bound` (the most memory the test may
    take), until one returns something other than None; returns that and the size. Skips the
    test, saying so, when even `bound` is too small on this machine: then the premise that the work
    takes long cannot be had."""
    size = REACHED.get(what, first)
    while True:
        got = attempt(size)
        if got is not None:
            print(f"{what}: size {size}")
            REACHED[what] = size
            return got, size
        if size >= bound:
            pytest.skip(f"{what}: even at the size bound {bound} the work ends too soon on this machine")
        size = min(bound, size * factor)


def cpu_of(args, timeout=600, runs=1, **run):
    """Runs `args` to its end `runs` times: the last completed process and the fewest processor
    seconds a run used (a later run may take less than a first one, its files cached)."""
    used = []
    for _ in range(runs):
        before = os.times()
        done = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=timeout, **run)
        after = os.times()
        used.append((after.children_user - before.children_user) + (after.children_system - before.children_system))
    return done, min(used)
