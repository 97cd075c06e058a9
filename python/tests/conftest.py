"""Shared fixtures of the module's tests."""

import pathlib
import signal

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data" / "python"

# The refusals of program arguments and `def` overrides given with an IR file.
ARGS_FOR_IR = (
    "a program argument applies to program text, not to IR (an IR's constants are already folded)\n"
    "help: override the program text (.vn) this IR was compiled from")
DEFS_FOR_IR = (
    "a `def` override applies to program text, not to IR (an IR's definitions are already "
    "expanded)\nhelp: override the program text (.vn) this IR was compiled from")


# Every child of the suite starts with each signal's default disposition and none blocked, however
# the suite itself was started (`nohup`, a background job, a runner that ignores SIGINT or SIGHUP):
# a child inherits an ignored or blocked signal across exec, but a caught one is reset to its
# default. So the suite catches, with a handler that does nothing, each signal it was started
# ignoring or blocking: it goes on through them as before, and its children (whoever starts them:
# subprocess, a shell, a Python child, which itself keeps an ignored SIGINT ignored) see defaults.
# Left alone: signals whose default is to be ignored (set to it, as it changes nothing here), the
# stop signals of job control, and the faults a Python handler cannot return from.
DEFAULT_IS_IGNORE = {signal.SIGCHLD, signal.SIGURG, signal.SIGWINCH, signal.SIGCONT}
LEFT_ALONE = {signal.SIGKILL, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGSEGV,
              signal.SIGBUS, signal.SIGFPE, signal.SIGILL}
CAUGHT = set(signal.valid_signals()) - DEFAULT_IS_IGNORE - LEFT_ALONE


def _children_start_with_default_signals():
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    for sig in DEFAULT_IS_IGNORE:
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL)
    for sig in CAUGHT:
        if signal.getsignal(sig) == signal.SIG_IGN or (sig in blocked and signal.getsignal(sig) == signal.SIG_DFL):
            signal.signal(sig, lambda *_: None)
            signal.siginterrupt(sig, False)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked - LEFT_ALONE)


_children_start_with_default_signals()


@pytest.fixture
def data():
    """The folder of the module's test files."""
    return DATA
