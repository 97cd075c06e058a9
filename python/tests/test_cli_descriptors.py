"""The `vorn` tool's outputs through the process's own descriptors and as the files they are: a
path that names a descriptor is written through it (appended to, what came before kept); what goes
through a descriptor is written only once every file is in place, so a failed command sends
nothing anywhere; two outputs that are one file (through links, bind mounts, hard links or a
descriptor) are a usage error; fault signals sent by another process remove the temporaries
before the tool ends by them; a stop while the log and the dump are built lands at once. Each case
runs the built tool in its own temporary folder; paths under /dev run in a private mount
namespace with a /dev of their own."""

import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from children import busy, cpu_of, grown, stop_while_working
from conftest import REPO
from test_cli import REPLICAS, command_usage, ok, tool
from test_cli_files import ENDLESS, PROMPT, assert_untouched, finish, outputs, prior_files, start

needs_namespace = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                                     reason="a private mount namespace needs root and unshare")

# A /dev of the namespace's own: the descriptor links the cases name, /dev/full and /dev/null (the
# machine's devices, bound through a spare folder before the tmpfs hides them).
PRIVATE_DEV = ('mount --make-rprivate /; for d in full null; do mount --bind /dev/$d "$D/$d"; done; '
               'mount -t tmpfs tmpfs /dev; for d in full null; do touch /dev/$d; mount --bind "$D/$d" /dev/$d; done; '
               'ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/0 /dev/stdin; '
               'ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr; ')


def in_namespace(folder, script):
    """Runs a shell line in a private mount namespace whose /dev holds only the descriptor links,
    /dev/full and /dev/null; "$V" is the tool, "$R" the program, and the shell runs in the case's
    folder."""
    spare = folder.parent / f"{folder.name}-spare"
    spare.mkdir(exist_ok=True)
    for device in ("full", "null"):
        (spare / device).touch()
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", PRIVATE_DEV + script, "sh"],
                              cwd=folder, env={**os.environ, "V": str(tool()), "R": str(REPLICAS), "D": str(spare)},
                              capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(spare)


def no_temporaries(folder):
    return [p for p in folder.rglob(".vorn-*")] == []


def summary():
    return ok("run", REPLICAS)


# --- Every descriptor is written through ---------------------------------------------------------

# (the shell line, the file it leaves, what that file holds from the summary S)
THROUGH = {
    "/dev/stderr appended": ("printf 'earlier\\n' > e; \"$V\" run \"$R\" --out /dev/stderr 2>>e", "e",
                             lambda s: "earlier\n" + s),
    "/dev/fd/3 appended": ("echo precious > k; \"$V\" run \"$R\" --out /dev/fd/3 3>>k", "k",
                           lambda s: "precious\n" + s),
    "/proc/self/fd/3": ("echo precious > k; \"$V\" run \"$R\" --out /proc/self/fd/3 3>>k", "k",
                        lambda s: "precious\n" + s),
    "/proc/thread-self/fd/3": ("echo precious > k; \"$V\" run \"$R\" --out /proc/thread-self/fd/3 3>>k", "k",
                               lambda s: "precious\n" + s),
    "a chain of links to /dev/fd/4": ("ln -s /dev/fd/4 a; ln -s a b; echo precious > k; "
                                      "\"$V\" run \"$R\" --out b 4>>k; test -L a && test -L b", "k",
                                      lambda s: "precious\n" + s),
    "the dump through /dev/fd/3": ("echo precious > k; \"$V\" run \"$R\" --out o --dump /dev/fd/3 3>>k; "
                                   "test \"$(cat o)\" = \"$(\"$V\" run \"$R\")\"", "k",
                                   lambda s: None),
    "a header then /dev/fd/3": ("{ echo header >&3; \"$V\" run \"$R\" --out /dev/fd/3; } 3>k", "k",
                                lambda s: "header\n" + s),
}


@needs_namespace
@pytest.mark.parametrize("case", THROUGH)
def test_a_path_that_names_a_descriptor_is_written_through_it(tmp_path, case):
    script, name, expected = THROUGH[case]
    done = in_namespace(tmp_path, script)
    assert (done.returncode, done.stderr if "stderr" not in case else "") == (0, "")
    text = (tmp_path / name).read_text()
    if expected(summary()) is None:
        assert text.startswith("precious\nkind,name,time,session,turn,value\n")
    else:
        assert text == expected(summary())
    assert no_temporaries(tmp_path)


@needs_namespace
@pytest.mark.parametrize("target, redirect, message", [
    ("/dev/stdin", "< k", "cannot write /dev/stdin: Bad file descriptor"),
    ("/dev/fd/5", "", "cannot write /dev/fd/5: Bad file descriptor"),
    ("/dev/fd/3", "3< k", "cannot write /dev/fd/3: Bad file descriptor"),
])
def test_a_descriptor_that_cannot_be_written_is_refused_before_the_run(tmp_path, target, redirect, message):
    done = in_namespace(tmp_path, f'echo precious > k; "$V" run "$R" --out {target} {redirect}')
    assert (done.returncode, done.stdout, done.stderr) == (1, "", message + "\n")
    assert (tmp_path / "k").read_text() == "precious\n"
    assert sorted(os.listdir(tmp_path)) == ["k"]


# --- A failed command sends nothing through a descriptor ------------------------------------------

# Each fails on a device named by its path (/dev/full), on a file that cannot be replaced, or in the
# run; the descriptors' file `k` keeps its one line and the prior files theirs.
FAILED = {
    "standard output appended": ('"$V" run "$R" --out - --dump /dev/full >> k', "cannot write /dev/full"),
    "/dev/fd/3 appended": ('"$V" run "$R" --out /dev/fd/3 --dump /dev/full 3>>k', "cannot write /dev/full"),
    "/proc/self/fd/3": ('"$V" run "$R" --out /proc/self/fd/3 --log /dev/full 3>>k', "cannot write /dev/full"),
    "the dump to stdout, the log to /dev/full": ('"$V" run "$R" --out out.txt --dump - --log /dev/full >> k',
                                                 "cannot write /dev/full"),
    "the run fails": ('"$V" run "$R" --horizon 5 --arrivals 100000 --out /dev/fd/3 --dump dump.csv 3>>k',
                      "run: horizon 5 reached"),
}


@needs_namespace
@pytest.mark.parametrize("case", FAILED)
def test_a_failed_command_writes_nothing_through_a_descriptor(tmp_path, case):
    script, message = FAILED[case]
    files = prior_files(tmp_path)
    (tmp_path / "k").write_text("precious\n")
    files[tmp_path / "k"] = b"precious\n"
    done = in_namespace(tmp_path, script)
    assert done.returncode == 1, done.stderr
    if message:
        assert done.stderr.startswith(message) and done.stderr.count("\n") == 1, done.stderr
    assert_untouched(tmp_path, files)


def test_a_full_standard_output_replaces_no_file(tmp_path):
    # standard output on a device that fails is written before any file is replaced
    files = prior_files(tmp_path)
    out, dump, log = files
    with open("/dev/full", "w") as full:
        done = subprocess.run([str(tool()), "run", str(REPLICAS), "--dump", str(dump), "--log", str(log)], stdout=full,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (1, "cannot write the standard output: No space left on device\n")
    assert_untouched(tmp_path, files)


# --- Two outputs that are one file -----------------------------------------------------------------

def same(first, second):
    return (f"options `{first}` and `{second}` name the same file: give each its own\n{command_usage('run')}\n")


@needs_namespace
@pytest.mark.parametrize("script, message", [
    # a bind mount shows one folder under two names: an existing file and a new one
    ('mkdir d1 d2; mount --bind d1 d2; echo prior > d1/x.csv; "$V" run "$R" --dump d1/x.csv --log d2/x.csv',
     same("--dump d1/x.csv", "--log d2/x.csv")),
    ('mkdir d1 d2; mount --bind d1 d2; "$V" run "$R" --dump d1/x.csv --log d2/x.csv',
     same("--dump d1/x.csv", "--log d2/x.csv")),
    # a hard link
    ('echo prior > f; ln f g; "$V" run "$R" --out f --log g', same("--out f", "--log g")),
    # standard output or another descriptor open on a file another output names
    ('echo prior > f; "$V" run "$R" --out f --dump - >> f', same("--out f", "--dump -")),
    ('echo prior > f; "$V" run "$R" --out f --dump /dev/fd/3 3<>f', same("--out f", "--dump /dev/fd/3")),
    ('echo prior > f; "$V" run "$R" --out f --log /proc/self/fd/3 3>>f', same("--out f", "--log /proc/self/fd/3")),
    ('echo prior > f; "$V" run "$R" --out /dev/fd/3 --dump /dev/fd/4 3>>f 4>>f',
     same("--out /dev/fd/3", "--dump /dev/fd/4")),
    # the report on standard output, a file that another output names
    ('echo prior > f; "$V" run "$R" --dump f >> f',
     "option `--dump f` names the file standard output writes to, where the report goes: give each its own\n"
     f"{command_usage('run')}\n"),
])
def test_two_outputs_that_are_one_file_are_a_usage_error(tmp_path, script, message):
    done = in_namespace(tmp_path, script)
    assert (done.returncode, done.stderr) == (2, message)
    for path in tmp_path.rglob("*"):
        if path.is_file():
            assert path.read_text() == "prior\n", path
    assert no_temporaries(tmp_path)


@needs_namespace
def test_a_device_by_two_names_may_take_several_outputs(tmp_path):
    done = in_namespace(tmp_path, '"$V" run "$R" --out /dev/null --dump /dev/null --log - | wc -c > n; '
                                  '"$V" run "$R" --out - --dump /dev/fd/3 3>&1 | cat > both')
    assert (done.returncode, done.stderr) == (0, "")
    assert int((tmp_path / "n").read_text()) > 0
    both = (tmp_path / "both").read_text()
    assert both.startswith(summary()) and "kind,name,time,session,turn,value\n" in both


# --- Signals ---------------------------------------------------------------------------------------

FAULTS = [signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS]


def no_core():
    """The child writes no core file when a fault signal ends it."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("sig", FAULTS, ids=lambda s: s.name)
def test_a_fault_signal_sent_by_kill_removes_the_temporaries_first(tmp_path, sig):
    files = prior_files(tmp_path)
    stop = stop_while_working([tool(), *ENDLESS, *outputs(files)], sig, until=busy(0.2), preexec_fn=no_core)
    assert not stop.early, "the command ended before the signal"
    assert (stop.code, stop.out, stop.err) == (-sig, "", f"the run was stopped by {sig.name}\n")
    assert stop.latency < 1.0
    assert_untouched(tmp_path, files)


def test_a_file_size_signal_sent_by_kill_is_a_stop(tmp_path):
    files = prior_files(tmp_path)
    stop = stop_while_working([tool(), *ENDLESS, *outputs(files)], signal.SIGXFSZ, until=busy(0.2),
                              preexec_fn=no_core)
    assert not stop.early, "the command ended before the signal"
    assert (stop.code, stop.out, stop.err) == (128 + signal.SIGXFSZ, "", "the run was stopped by SIGXFSZ\n")
    assert stop.latency < 1.0
    assert_untouched(tmp_path, files)


# A run of many events whose log and dump take a while to build and write: stops sent while they
# are built land as fast as stops during the run. The arrivals grow from the first until building
# the log and the dump takes BUILDING seconds of processor time, at most to the last (a log of a
# few hundred MB).
LONG_LOG = ["run", REPO / "bench" / "mm1.json", "--horizon", "1e15"]
LOG_ARRIVALS = (100_000, 3_200_000)
BUILDING = 0.5


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGUSR1], ids=lambda s: s.name)
def test_a_stop_while_the_log_and_the_dump_are_built_lands_at_once(tmp_path, sig):
    files = prior_files(tmp_path)

    def measured(arrivals):
        # how long the run alone takes, and how long with its log and dump
        args = [tool(), *LONG_LOG, "--arrivals", arrivals]
        alone = cpu_of([*args, "--out", "/dev/null"], runs=2)
        whole = cpu_of([*args, "--out", tmp_path / "o", "--dump", tmp_path / "d", "--log", tmp_path / "l"], runs=2)
        for path in ("o", "d", "l"):
            (tmp_path / path).unlink()
        assert alone[0].returncode == 0 and whole[0].returncode == 0, (alone[0].stderr, whole[0].stderr)
        return (arrivals, alone[1], whole[1]) if whole[1] - alone[1] >= BUILDING else None

    (arrivals, alone, whole), _ = grown(measured, *LOG_ARRIVALS, "arrivals whose log takes a while")
    took = []
    # stops sent at shares of the time spent building the log and the dump, after the run
    for share in (0.2, 0.4, 0.6):
        # The processor time a run takes varies on a busy machine: a run that used less than the
        # ones measured, and so ended before the signal, is tried again.
        for _ in range(5):
            stop = stop_while_working([tool(), *LONG_LOG, "--arrivals", arrivals, *outputs(files)], sig,
                                      until=busy(alone + share * (whole - alone)))
            if not stop.early:
                break
            assert (stop.code, stop.out) == (0, ""), stop
            for path, data in files.items():
                path.write_bytes(data)
        assert not stop.early, "the command ended before the signal, five times"
        expected = (128 + sig) if sig == signal.SIGTERM else -sig
        assert (stop.code, stop.out) == (expected, "") and stop.err.endswith(f"was stopped by {sig.name}\n"), stop
        assert_untouched(tmp_path, files)
        # Counted in the child's processor time, which other work on the machine does not
        # stretch; the clock's bound only catches a child that waits instead of stopping.
        took.append(stop.cpu_latency)
        assert stop.latency < 5.0, stop
    print(f"stop latencies after the run ({sig.name}): {[round(t, 3) for t in took]} s of processor time")
    assert max(took) < 0.5, took


# --- Outputs that cannot be taken back go in a fixed order -------------------------------------------

class FifoReader:
    """A reader on a FIFO, in a thread: what it received, once the writer closed it or, when no
    writer came, once the test let it go."""

    def __init__(self, path, keep=None):
        self.path = path
        self.received = None
        self.keep = keep  # bytes to read before leaving, or all of it
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        with open(self.path, "rb") as f:
            self.received = f.read() if self.keep is None else f.read(self.keep)

    def result(self):
        deadline = time.monotonic() + PROMPT
        while self.thread.is_alive() and time.monotonic() < deadline:
            # no writer came: a writer of the test's own lets the reader go with nothing, once
            # the reader has opened its end
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            self.thread.join(timeout=0.05)
        assert not self.thread.is_alive()
        return self.received


# The places that fail on their own: /dev/full by its path, or standard output open on it.
FULL = {"/dev/full": ("/dev/full", "cannot write /dev/full: No space left on device"),
        "standard output on /dev/full": ("-", "cannot write the standard output: No space left on device")}
# Which options name the FIFO and the full place, in both orders on the command line; a third
# option, when there is one, names a file.
ORDERS = [(fifo, full, first) for fifo in ("--out", "--dump", "--log") for full in ("--out", "--dump", "--log")
          if fifo != full for first in ("fifo", "full")]


@pytest.mark.parametrize("fifo_option, full_option, first", ORDERS)
@pytest.mark.parametrize("full", FULL)
def test_a_failed_command_sends_nothing_to_a_fifo_whatever_the_options_order(tmp_path, full, fifo_option,
                                                                            full_option, first):
    place, message = FULL[full]
    fifo = tmp_path / "f"
    os.mkfifo(fifo)
    files = prior_files(tmp_path)
    third = next(o for o in ("--out", "--dump", "--log") if o not in (fifo_option, full_option))
    named = {"fifo": [fifo_option, fifo], "full": [full_option, place]}
    args = ["run", REPLICAS, *named[first], *named["full" if first == "fifo" else "fifo"],
            third, tmp_path / "out.txt"]
    reader = FifoReader(fifo)
    with open("/dev/full", "w") as stdout:
        code, printed, err = finish(start(args, stdout=stdout))
    assert (code, err) == (1, message + "\n")
    assert reader.result() == b""
    assert_untouched(tmp_path, files, extra=["f"])


# A run whose log is far longer than a pipe holds.
LONG_LOG_SMALL = ["run", REPO / "bench" / "mm1.json", "--arrivals", "5000", "--horizon", "1e15"]


def test_a_failure_after_a_text_was_sent_says_what_was_sent(tmp_path):
    # the dump goes to standard output (a device, sent first); the log to a FIFO whose reader
    # leaves after a few bytes, which the tool takes as SIGPIPE
    fifo = tmp_path / "f"
    os.mkfifo(fifo)
    files = prior_files(tmp_path)
    reader = FifoReader(fifo, keep=10)
    with open(os.devnull, "w") as stdout:
        code, printed, err = finish(start([*LONG_LOG_SMALL, "--out", tmp_path / "out.txt", "--dump", "-",
                                           "--log", fifo], stdout=stdout))
    assert len(reader.result()) == 10
    assert (code, err) == (141, "the command was stopped by SIGPIPE (already sent: the dump to the standard "
                                "output)\n")
    assert_untouched(tmp_path, files, extra=["f"])


# --- A file written in place is checked before it is emptied -------------------------------------

# Where the victim is reached: another process's descriptor by its path (the file is emptied, then
# written) and the tool's own descriptor (appended to); "$H" is the other process.
IN_PLACE = {"another process's descriptor": "--log /proc/$H/fd/7",
            "its own descriptor": "--log /proc/self/fd/7 7>>victim.txt"}
# What the write cannot pass: the file size limit, or the room on a small file system filled up
# (mounted in a private mount namespace, seen by the case alone), with the reason it is refused.
LIMITS = {"the size limit": ("", 'ulimit -f 4; ', "File too large"),
          "a full disk": ("mount -t tmpfs -o size=64k small small; cd small; ",
                          "dd if=/dev/zero of=fill bs=4k 2>/dev/null; ", "No space left on device")}


@pytest.mark.parametrize("route", IN_PLACE)
@pytest.mark.parametrize("limit", LIMITS)
def test_a_file_written_in_place_past_what_it_can_take_keeps_its_bytes(tmp_path, limit, route):
    place, limited, reason = LIMITS[limit]
    if limit == "a full disk" and (os.geteuid() != 0 or shutil.which("unshare") is None):
        pytest.skip("a small file system of the case's own needs root and unshare")
    (tmp_path / "small").mkdir()
    # the victim holds one line: the log is far larger than the limit, and than the room the
    # line's block gives back once emptied
    script = (place + 'echo PRECIOUS > victim.txt; ' + limited + 'sleep 300 7>>victim.txt & H=$!; '
              # the other process opens the victim after it starts: wait until it has
              'while [ ! -e /proc/$H/fd/7 ]; do sleep 0.01; done; '
              f'"$V" run "$R" {IN_PLACE[route]} --out "$F/out.txt"; status=$?; '
              'kill $H; cat victim.txt; ls -A | grep -v -x -e fill -e small -e victim.txt; exit $status')
    shell = ["unshare", "-m", "--propagation", "private"] if limit == "a full disk" else []
    done = subprocess.run([*shell, "sh", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env={**os.environ, "V": str(tool()), "R": str(REPLICAS), "F": str(tmp_path)})
    assert (done.returncode, done.stdout) == (1, "PRECIOUS\n")
    target = IN_PLACE[route].split()[1].replace("$H", r"\d+")
    assert re.fullmatch(f"cannot write {target}: {reason}\n", done.stderr), done.stderr
    assert sorted(os.listdir(tmp_path)) == ["small"] + (["victim.txt"] if limit == "the size limit" else [])


# --- What takes nothing away goes first; the files written in place are checked together -----------

PAGE = os.sysconf("SC_PAGE_SIZE")
# The files of a small disk of the case's own: F1 and F2, held open by another process ("$H") at
# its descriptors 3 and 4, and app.txt, which the tool's standard output appends to: a page whole,
# so that any text appended to it takes room of its own.
SMALL_FILES = {"F1": b"".join(b"precious one %04d\n" % i for i in range(200)),
               "F2": b"".join(b"precious two %04d\n" % i for i in range(200)),
               "app.txt": b"".join(b"app line %04d\n" % i for i in range(PAGE))[:PAGE]}


def pages(size):
    return -(-size // PAGE)


@pytest.fixture(scope="module")
def texts():
    """The sizes of the report, the dump and the log of the program the cases run."""
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        ok("run", REPLICAS, "--out", folder / "report", "--dump", folder / "dump", "--log", folder / "log")
        return {name: (folder / name).stat().st_size for name in ("report", "dump", "log")}
    finally:
        shutil.rmtree(folder)


# Each case: the tool's outputs (a shell line's words, with its redirections), the writes that are
# in place as (text, the file, whether it is emptied) when the disk is to hold each of them alone
# but not all of them together (None: room for everything), the status and the message. Devices,
# descriptors on a device and FIFOs are written before any file is emptied; the room of every
# file written in place is summed per disk; the room reserved for a write through a descriptor is
# given back when the command fails or is stopped before it.
ORDER_CASES = {
    "a device by its path named after the emptied file": (
        "--dump /proc/$H/fd/3 --log /dev/full --out o.txt", None, 1, "cannot write /dev/full: No space left on device"),
    "a device by its path named before the emptied file": (
        "--dump /dev/full --out /proc/$H/fd/3", None, 1, "cannot write /dev/full: No space left on device"),
    "standard output on a device": (
        "--dump /proc/$H/fd/3 --log /proc/$H/fd/4 >/dev/full", None, 1,
        "cannot write the standard output: No space left on device"),
    "two emptied files that fit only alone": (
        "--dump /proc/$H/fd/3 --log /proc/$H/fd/4 --out /dev/null", [("dump", "F1", True), ("log", "F2", True)], 1,
        r"cannot write /proc/\d+/fd/4: No space left on device"),
    "an emptied file and an appended one that fit only alone": (
        "--dump /proc/$H/fd/3 --log - --out /dev/null >>app.txt", [("dump", "F1", True), ("log", "app.txt", False)],
        1, "cannot write the standard output: No space left on device"),
    "a device after the room was reserved": (
        "--dump /dev/full --out - >>app.txt", None, 1, "cannot write /dev/full: No space left on device"),
    "a stop while a FIFO waits for its reader": (
        "--dump /proc/$H/fd/3 --log fifo --out - >>app.txt", None, 128 + signal.SIGTERM,
        "the command was stopped by SIGTERM"),
}
# A stopped case waits until the room for app.txt is reserved (its blocks grow), then stops the
# tool, within a bound of 60 s.
STOP_AFTER_RESERVING = ('"$V" run "$R" {args} 2>"$F/err" & T=$!; n=0; '
                        'while [ "$(stat -c %b app.txt)" = "$B" ] && [ $n -lt 6000 ]; do n=$((n+1)); sleep 0.01; '
                        'done; kill -TERM $T; wait $T; status=$?; cat "$F/err" >&2')


@needs_namespace
@pytest.mark.parametrize("case", ORDER_CASES)
def test_what_takes_nothing_away_goes_first_and_files_in_place_are_checked_together(tmp_path, texts, case):
    args, tight, status, message = ORDER_CASES[case]
    (tmp_path / "small").mkdir()
    (tmp_path / "prior").mkdir()
    for name, data in SMALL_FILES.items():
        (tmp_path / "prior" / name).write_bytes(data)
    if tight:
        # each write alone fits in the room left (with the blocks of its own file, when emptied);
        # all of them together do not
        need = [pages(texts[text]) if emptied
                else pages(len(SMALL_FILES[name]) + texts[text]) - pages(len(SMALL_FILES[name]))
                for text, name, emptied in tight]
        freed = [pages(len(SMALL_FILES[name])) if emptied else 0 for text, name, emptied in tight]
        free = max(n - f for n, f in zip(need, freed))
        assert sum(need) - sum(freed) > free, "the case's texts are too small to fit only alone"
    else:
        free = sum(pages(size) for size in texts.values()) + 4
    size = (free + sum(pages(len(data)) for data in SMALL_FILES.values()) + 8) * PAGE
    run = (STOP_AFTER_RESERVING.format(args=args) if status == 128 + signal.SIGTERM
           else f'"$V" run "$R" {args}; status=$?')
    script = (f'mount -t tmpfs -o size={size} small small; cd small; cp "$F"/prior/* .; mkfifo fifo; '
              'sleep 300 3<>F1 4<>F2 & H=$!; '
              # the other process opens the files after it starts: wait until it has
              'while [ ! -e /proc/$H/fd/4 ]; do sleep 0.01; done; '
              'stat -c "%n %b" F1 F2 app.txt > "$F/before"; B=$(stat -c %b app.txt); '
              f'free=$(stat -f -c %f .); dd if=/dev/zero of=fill bs={PAGE} count=$((free - {free})) 2>/dev/null; '
              f'{run}; kill $H; stat -c "%n %b" F1 F2 app.txt > "$F/after"; mkdir "$F/kept"; '
              'cp F1 F2 app.txt "$F/kept/"; ls -A > "$F/listing"; exit $status')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "V": str(tool()), "R": str(REPLICAS), "F": str(tmp_path)})
    assert done.returncode == status and re.fullmatch(message + "\n", done.stderr), (done.returncode, done.stderr)
    # every file byte for byte, its blocks as they were, and nothing left beside them
    for name, data in SMALL_FILES.items():
        assert (tmp_path / "kept" / name).read_bytes() == data, name
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
    assert sorted((tmp_path / "listing").read_text().split()) == sorted([*SMALL_FILES, "fifo", "fill"])


# --- The room a disk gives back, and the room taken while a FIFO waits -----------------------------

CHAT = REPO / "examples" / "chat"
CHAT_RUN = f'"$V" run "{CHAT}/deployment.vn" --workload "{CHAT}/workload.vn" --horizon 60'


@pytest.fixture(scope="module")
def chat_texts():
    """The log and the dump of the chat example's run, which the room cases write."""
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        ok("run", CHAT / "deployment.vn", "--workload", CHAT / "workload.vn", "--horizon", "60", "--out",
           folder / "report", "--dump", folder / "dump", "--log", folder / "log")
        return {name: (folder / name).read_bytes() for name in ("dump", "log")}
    finally:
        shutil.rmtree(folder)


# Each case: the size of the small disk, the bytes of B (held open by another process, "$H", at its
# descriptor 3, and emptied for the dump), what A holds before, the outputs (a shell line's words
# with their redirections; the log goes to A, or to the FIFO `fifo`), whether the writes are to fit
# only once B gives back its blocks (True), or not even then (False), and the status and message.
ROOM_CASES = {
    "the log through descriptor 4 fits once the emptied file gives back its blocks": (
        "3m", 2_000_000, b"", "--log /proc/self/fd/4 --dump /proc/$H/fd/3 --out o.txt 4>A", True, 0, ""),
    "the log appended through standard output, likewise": (
        "3m", 2_000_000, b"earlier\n", "--log - --dump /proc/$H/fd/3 --out o.txt >>A", True, 0, ""),
    "writes past the room even with the emptied file's blocks": (
        "1m", 200_000, b"earlier\n", "--log /proc/self/fd/4 --dump /proc/$H/fd/3 --out o.txt 4>>A", False, 1,
        r"cannot write /proc/self/fd/4: No space left on device"),
    "the disk filled while a FIFO waits for its reader": (
        "3m", 4096, b"earlier\n".ljust(PAGE, b"."), "--log fifo --dump /proc/$H/fd/3 --out - >>A", None, 1,
        r"cannot write /proc/\d+/fd/3: No space left on device \(already sent: the log to fifo\)"),
}
# The late reader: once the room for A is reserved (its blocks grow, within a bound of 30 s), the
# disk is filled, and only then is the FIFO opened for reading, so the tool's wait ends after the
# room was taken.
LATE_READER = ('{run} 2>"$F/err" & T=$!; n=0; '
               'while [ "$(stat -c %b A)" = "$BA" ] && [ $n -lt 3000 ]; do n=$((n+1)); sleep 0.01; done; '
               'stat -c %b A > "$F/reserved"; yes > fill 2>/dev/null; cat fifo > "$F/read"; '
               'wait $T; status=$?; cat "$F/err" >&2')


@needs_namespace
@pytest.mark.parametrize("case", ROOM_CASES)
def test_the_room_an_emptied_file_gives_back_is_reserved_only_once_given_and_checked_again(tmp_path, chat_texts,
                                                                                       case):
    size, b_bytes, a_bytes, args, fits, status, message = ROOM_CASES[case]
    prior_b = bytes(i * 7 % 251 for i in range(b_bytes))
    (tmp_path / "small").mkdir()
    (tmp_path / "B").write_bytes(prior_b)
    (tmp_path / "A").write_bytes(a_bytes)
    run = f"{CHAT_RUN} {args}"
    run = LATE_READER.format(run=run) if "fifo" in args else f"{run}; status=$?"
    script = (f'set +e; F=$PWD; mount -t tmpfs -o size={size} small small; cd small; cp "$F/B" "$F/A" .; mkfifo fifo; '
              'sleep 300 3>>B & H=$!; while [ ! -e /proc/$H/fd/3 ]; do sleep 0.01; done; '
              'stat -c "%n %s %b %x %y" A B > "$F/before"; BA=$(stat -c %b A); stat -c %b B > "$F/b-blocks"; '
              'stat -f -c "%f %S" . > "$F/free"; '
              f'{run}; kill $H; stat -c "%n %s %b %x %y" A B > "$F/after"; mkdir "$F/kept"; '
              'cp A B "$F/kept/"; ls -A > "$F/listing"; exit $status')
    done = in_namespace(tmp_path, script)
    assert done.returncode == status and re.fullmatch(message + "\n" if message else "", done.stderr), \
        (done.returncode, done.stderr)
    kept = {name: (tmp_path / "kept" / name).read_bytes() for name in ("A", "B")}
    log, dump = chat_texts["log"], chat_texts["dump"]
    if fits is not None:
        # the case's premise: the writes do not fit in the room the disk has before B is emptied;
        # with B's blocks they fit, or not
        free, block = map(int, (tmp_path / "free").read_text().split())
        need = sum(-(-len(text) // block) * block for text in (log, dump))
        have = free * block + int((tmp_path / "b-blocks").read_text()) * 512
        assert need > free * block and (need <= have) == fits, (need, free * block, have)
    if status == 0:
        assert kept == {"A": a_bytes + log, "B": dump}
    else:
        # nothing emptied or written: every byte, block and time as it was
        assert kept == {"A": a_bytes, "B": prior_b}
        assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
    if "fifo" in args:
        assert (tmp_path / "reserved").read_text() != (tmp_path / "before").read_text().split()[3], \
            "the room for A was never reserved"
        assert (tmp_path / "read").read_bytes() == log
    expected = {"A", "B", "fifo"} | ({"fill"} if "fifo" in args else set()) | ({"o.txt"} if status == 0 else set())
    assert set((tmp_path / "listing").read_text().split()) == expected


# --- A failed or stopped command leaves the times of the files it would have written ------------

# Where A lies: a small disk of the case's own, or the work disk the case's folder is on.
TIMES_DISKS = {"tmpfs": 'mount -t tmpfs -o size=4m small small; cd small; ',
               "the work disk": 'cd small; '}
# How A is written: appended to through standard output, or in place at the start of a descriptor
# open for reading and writing (the log runs past A's end either way, so its room is reserved).
TIMES_FILES = {"appended": "--log - >>A", "in place through a descriptor": "--log /proc/self/fd/3 3<>A"}
# How the command ends after the room is reserved: /dev/full fails, or a stop while a FIFO waits
# for its reader, sent once A's blocks grow (within a bound of 30 s).
TIMES_ENDS = {
    "failure": ('"$V" run "$R" --out o.txt --dump /dev/full {file}; status=$?', 1,
                "cannot write /dev/full: No space left on device"),
    "stop": ('"$V" run "$R" --out o.txt --dump fifo {file} 2>err & T=$!; n=0; '
             'while [ "$(stat -c %b A)" = "$BA" ] && [ $n -lt 3000 ]; do n=$((n+1)); sleep 0.01; done; '
             'stat -c %b A > ../reserved; kill -TERM $T; wait $T; status=$?; cat err >&2; rm err',
             128 + signal.SIGTERM, "the command was stopped by SIGTERM"),
}


@needs_namespace
@pytest.mark.parametrize("end", TIMES_ENDS)
@pytest.mark.parametrize("file", TIMES_FILES)
@pytest.mark.parametrize("disk", TIMES_DISKS)
def test_a_failed_or_stopped_command_leaves_the_times_of_the_file_it_reserved_room_in(tmp_path, disk, file, end):
    run, status, message = TIMES_ENDS[end]
    (tmp_path / "small").mkdir()
    script = ('set +e; ' + TIMES_DISKS[disk] + 'printf "hello\\n" > A; mkfifo fifo; '
              'TZ=UTC touch -a -d "2001-02-03 04:05:06.123456789" A; '
              'TZ=UTC touch -m -d "2001-01-01 00:00:00.987654321" A; '
              'stat -c "%s %b %x %y" A > ../before; BA=$(stat -c %b A); '
              f'{run.format(file=TIMES_FILES[file])}; '
              'stat -c "%s %b %x %y" A > ../after; cp A ../kept; ls -A > ../listing; exit $status')
    done = in_namespace(tmp_path, script)
    assert (done.returncode, done.stderr) == (status, message + "\n")
    before = (tmp_path / "before").read_text()
    # the times the case set, to the nanosecond, then as they are after the command
    assert ".123456789" in before and ".987654321" in before
    assert (tmp_path / "after").read_text() == before
    assert (tmp_path / "kept").read_bytes() == b"hello\n"
    assert sorted((tmp_path / "listing").read_text().split()) == ["A", "fifo"]
    if end == "stop":
        assert (tmp_path / "reserved").read_text().strip() != before.split()[1], "the room for A was never reserved"


@needs_namespace
def test_emptied_files_that_fit_only_in_another_order_are_refused_before_either_is_emptied(tmp_path, chat_texts):
    # The report (with the log in it) empties a small file first, while the large file the log
    # empties still holds its blocks: together they fit in the room the two files give back, but
    # the report alone passes the room there is when it is written.
    (tmp_path / "small").mkdir()
    prior = {"B1": b"small\n", "B2": bytes(i * 7 % 251 for i in range(2_000_000))}
    for name, data in prior.items():
        (tmp_path / name).write_bytes(data)
    script = ('set +e; F=$PWD; mount -t tmpfs -o size=3m small small; cd small; cp "$F/B1" "$F/B2" .; '
              'sleep 300 3>>B1 4>>B2 & H=$!; while [ ! -e /proc/$H/fd/4 ]; do sleep 0.01; done; '
              'stat -c "%n %s %b %x %y" B1 B2 > "$F/before"; stat -c %b B1 B2 > "$F/blocks"; '
              'stat -f -c "%f %S" . > "$F/free"; '
              f'{CHAT_RUN} --json --out /proc/$H/fd/3 --log /proc/$H/fd/4; status=$?; kill $H; '
              'stat -c "%n %s %b %x %y" B1 B2 > "$F/after"; mkdir "$F/kept"; cp B1 B2 "$F/kept/"; exit $status')
    done = in_namespace(tmp_path, script)
    # the premise: the report alone passes the room plus the small file's blocks, and the two
    # writes together fit in the room plus both files' blocks
    free, block = map(int, (tmp_path / "free").read_text().split())
    b1, b2 = (int(n) * 512 for n in (tmp_path / "blocks").read_text().split())
    report = len(chat_texts["log"]) + 2000  # the report embeds the log
    assert report > free * block + b1 and 2 * report < free * block + b1 + b2, (free * block, b1, b2)
    assert (done.returncode, done.stderr) == (1, f"cannot write /proc/{done.stderr.split('/')[2]}/fd/3: "
                                                 "No space left on device\n")
    assert {name: (tmp_path / "kept" / name).read_bytes() for name in prior} == prior
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
