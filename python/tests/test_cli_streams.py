"""The `vorn` tool under a demanding shell: standard output named by its device paths is written
through descriptor 1 (appended to, what came before kept), links that dangle are compared by what
they name, every signal that ends a process removes the temporaries first, signals ignored at the
start stay ignored, a write past the file size limit fails as a write, closed standard streams take
nothing meant for a file, near misses of options are proposed, and a stop lands quickly whatever
the size of the text being read. Each case runs the built tool in its own temporary folder."""

import array
import fcntl
import os
import resource
import select
import shutil
import signal
import subprocess
import termios
import time

import pytest

from children import REACHED, blocked, busy, cpu_of, grown, stop_while_working
from conftest import REPO
from test_cli import REPLICAS, command_usage, ok, tool, vorn
from test_cli_files import ENDLESS, PROMPT, assert_untouched, finish, outputs, prior_files

TRACE_DEPLOYMENT = REPO / "examples" / "trace" / "deployment.vn"
TRACE_WORKLOAD = REPO / "examples" / "trace" / "workload.vn"


def summary():
    return ok("run", REPLICAS)


# --- Standard output by its names ------------------------------------------------------------------

needs_namespace = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                                     reason="a private mount namespace needs root and unshare")

# Each case is a shell line run in a private mount namespace whose /dev is a tmpfs holding only the
# links the case needs (never the machine's own /dev); "$V" is the tool, "$R" the program, and the
# shell runs in the case's folder. The expected content of `f` follows from the summary `S`.
NAMES = ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "link"]
SHELLS = {
    "appended": ("printf 'a\\nb\\n' > f; \"$V\" run \"$R\" --out {name} >> f", lambda s: "a\nb\n" + s),
    "after a header": ("{{ echo header; \"$V\" run \"$R\" --out {name}; }} > f", lambda s: "header\n" + s),
    "the dump beside it": ("\"$V\" run \"$R\" --out o.txt --dump {name} > f; test -s o.txt",
                           lambda s: None),
}


def in_private_dev(folder, script):
    setup = ('mount --make-rprivate /; mount -t tmpfs tmpfs /dev; ln -s /proc/self/fd /dev/fd; '
             'ln -s /proc/self/fd/1 /dev/stdout; ln -s /dev/stdout link; ')
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", setup + script, "sh"],
                          cwd=folder, env={**os.environ, "V": str(tool()), "R": str(REPLICAS)},
                          capture_output=True, text=True, timeout=60)


@needs_namespace
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("case", SHELLS)
def test_standard_output_by_its_names_is_written_through_descriptor_1(tmp_path, case, name):
    script, expected = SHELLS[case]
    done = in_private_dev(tmp_path, script.format(name=name))
    assert (done.returncode, done.stderr) == (0, "")
    text = (tmp_path / "f").read_text()
    if expected(summary()) is None:
        # the dump went to the shell's file whole, the report to its own file
        assert text.startswith("kind,") and (tmp_path / "o.txt").read_text() == summary()
    else:
        assert text == expected(summary())
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".vorn-")) == []


@needs_namespace
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("other", ["--dump -", "--log -", "--dump /dev/stdout"])
def test_two_outputs_on_standard_output_by_any_name_are_a_usage_error(tmp_path, name, other):
    option, target = other.split()
    done = in_private_dev(tmp_path, f'printf prior > f; "$V" run "$R" --out {name} {other} >> f')
    assert done.returncode == 2
    assert done.stderr == (f"options `--out` and `{option}` both write to standard output\n{command_usage('run')}\n")
    assert (tmp_path / "f").read_text() == "prior"


@needs_namespace
@pytest.mark.parametrize("option", ["--dump", "--log"])
def test_standard_output_named_without_out_is_where_the_report_goes(tmp_path, option):
    done = in_private_dev(tmp_path, f'"$V" run "$R" {option} /dev/stdout > f')
    assert done.returncode == 2
    assert done.stderr == (f"option `{option} /dev/stdout` writes to standard output, where the report goes: give "
                           f"`--out F` for the report\n{command_usage('run')}\n")


@pytest.mark.parametrize("links", [("l",), ("l", "m")], ids=["a link and its target", "two links"])
def test_options_that_reach_one_file_through_a_dangling_link_are_the_same_file(tmp_path, links):
    for link in links:
        os.symlink("t", tmp_path / link)
    second = links[1] if len(links) > 1 else "t"
    code, out, err = vorn("run", REPLICAS, "--out", tmp_path / links[0], "--dump", tmp_path / second)
    assert (code, out) == (2, "")
    assert err == (f"options `--out {tmp_path / links[0]}` and `--dump {tmp_path / second}` name the same file: "
                   f"give each its own\n{command_usage('run')}\n")
    assert sorted(os.listdir(tmp_path)) == sorted(links)


# --- Closed standard streams -----------------------------------------------------------------------

@pytest.mark.parametrize("closing", [">&-", "<&- >&- 2>&-"])
def test_closed_standard_streams_take_nothing_meant_for_a_file(tmp_path, closing):
    # with standard output closed and nothing sent to it, the out file holds the report alone
    out, log = tmp_path / "out.txt", tmp_path / "log.json"
    done = subprocess.run(["sh", "-c", f'exec "$@" {closing}', "sh", str(tool()), "run", str(REPLICAS), "--out",
                           str(out), "--log", str(log)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert out.read_text() == summary()
    assert log.read_text().startswith("{")
    assert sorted(os.listdir(tmp_path)) == ["log.json", "out.txt"]


# --- Signals -----------------------------------------------------------------------------------------

def prepared(ignored=(), limits=()):
    """Run in the child before the tool starts: `ignored` signals set to be ignored and the
    resource `limits` set, as a parent (`nohup`, a background job, `ulimit`) would; no core file is
    written."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for which, value in limits:
        resource.setrlimit(which, (value, value))
    for sig in ignored:
        signal.signal(sig, signal.SIG_IGN)


def started(args, **prepare):
    return subprocess.Popen([str(tool()), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=lambda: prepared(**prepare))


def full_pipe():
    """A readiness test: the child's standard output, a pipe nobody reads, holds all it can (all
    but the room of one small write), and the child waits, blocked in its write."""

    def fresh():
        waiting = blocked()()

        def working(child):
            fd = child.stdout.fileno()
            held = array.array("i", [0])
            fcntl.ioctl(fd, termios.FIONREAD, held)
            return held[0] >= fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ) - select.PIPE_BUF and waiting(child)

        working.what = "fill its standard output and wait"
        return working

    return fresh


# How each stop ends the tool: 128 + its number, or by the signal itself for one the tool does not
# report with a status of its own.
STOPPED_BY = {signal.SIGTERM: (143, "the command was stopped by SIGTERM"),
              signal.SIGINT: (130, "the command was interrupted"),
              signal.SIGHUP: (129, "the command was stopped by SIGHUP"),
              signal.SIGQUIT: (-signal.SIGQUIT, "the command was stopped by SIGQUIT")}


@pytest.mark.parametrize("sig", STOPPED_BY, ids=lambda s: s.name)
def test_a_stop_lands_while_a_reader_holds_back_the_standard_output(tmp_path, sig):
    # the report is in place when the log goes to standard output, last; the reader never reads
    def attempt(arrivals):
        stopped = stop_while_working([tool(), "run", REPLICAS, "--arrivals", arrivals, "--horizon", "1e9", "--log",
                                      "-", "--out", "keep.txt"], sig, until=full_pipe(), cwd=tmp_path,
                                     preexec_fn=prepared, timeout=PROMPT)
        return None if stopped.early else stopped

    stopped, arrivals = grown(attempt, 1000, 10**7, "a log larger than a pipe holds", factor=4)
    status, message = STOPPED_BY[sig]
    assert (stopped.code, stopped.err) == (status, f"{message} (already sent: the report to keep.txt)\n")
    assert stopped.latency < PROMPT / 2
    assert (tmp_path / "keep.txt").read_text() == ok("run", REPLICAS, "--arrivals", arrivals, "--horizon", "1e9")


def stopped_on_one_full_pipe(args, sig, cwd):
    """Starts `args` with its standard output and error on one pipe that nobody reads, waits until
    the pipe is full and the child waits, sends `sig` and waits for the child's end, reading
    nothing: its status and how soon it ended; None when it ended before the pipe was full."""
    child = subprocess.Popen([str(tool()), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             cwd=cwd, preexec_fn=prepared)
    try:
        working, deadline = full_pipe()(), time.monotonic() + 60
        while child.poll() is None and not working(child):
            assert time.monotonic() < deadline, "the child did not fill the pipe and wait within 60 s"
            time.sleep(0.005)
        if child.poll() is not None:
            return None
        sent = time.monotonic()
        os.kill(child.pid, sig)
        try:
            code = child.wait(timeout=PROMPT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child went on {PROMPT} s after {sig.name}, its messages held back by the pipe")
        return code, time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stop_lands_while_one_unread_pipe_holds_back_the_output_and_the_message(tmp_path, sig):
    # the dump goes to standard output, last; the stop's message finds standard error, the same
    # pipe, full: it is given up, and the status says the stop
    def attempt(arrivals):
        return stopped_on_one_full_pipe(["run", REPLICAS, "--arrivals", arrivals, "--horizon", "1e9", "--out",
                                         "r.txt", "--dump", "-"], sig, tmp_path)

    (code, latency), arrivals = grown(attempt, 1000, 10**7, "a dump larger than a pipe holds", factor=4)
    assert code == STOPPED_BY[sig][0]
    assert latency < PROMPT / 2
    assert (tmp_path / "r.txt").read_text() == ok("run", REPLICAS, "--arrivals", arrivals, "--horizon", "1e9")


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1],
                         ids=lambda s: s.name)
def test_a_signal_ignored_at_the_start_stays_ignored(tmp_path, sig):
    files = prior_files(tmp_path)
    stop = stop_while_working([tool(), *ENDLESS, *outputs(files)], signal.SIGTERM, first=[sig], until=busy(0.2),
                              preexec_fn=lambda: prepared(ignored=[sig]))
    # the run went on after the ignored signal, until SIGTERM stopped it
    assert not stop.early, f"an ignored signal ended the tool: {stop}"
    assert (stop.code, stop.out, stop.err) == (128 + signal.SIGTERM, "", "the run was stopped by SIGTERM\n")
    assert_untouched(tmp_path, files)


OTHER_STOPS = [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
               signal.SIGRTMIN + 2]


@pytest.mark.parametrize("sig", OTHER_STOPS, ids=lambda s: str(int(s)))
def test_every_signal_that_ends_a_process_removes_the_temporaries_first(tmp_path, sig):
    files = prior_files(tmp_path)
    stop = stop_while_working([tool(), *ENDLESS, *outputs(files)], sig, until=busy(0.2), preexec_fn=prepared)
    assert not stop.early, "the command ended before the signal"
    # the tool ends as the signal ends a process, with its message and nothing left behind
    name = signal.Signals(sig).name if sig != signal.SIGRTMIN + 2 else "SIGRTMIN+2"
    assert (stop.code, stop.out, stop.err) == (-sig, "", f"the run was stopped by {name}\n")
    assert stop.latency < 5.0
    assert_untouched(tmp_path, files)


def test_a_write_past_the_file_size_limit_fails_and_replaces_nothing(tmp_path):
    files = prior_files(tmp_path)
    out, dump, log = files
    child = started(["run", REPO / "bench" / "mm1.json", "--arrivals", "100000", "--horizon", "1e15",
                     *outputs(files)], limits=[(resource.RLIMIT_FSIZE, 100 << 10)])
    code, printed, err = finish(child, timeout=60)
    assert (code, printed) == (1, "")
    assert err == f"cannot write {dump}: File too large\n"
    assert_untouched(tmp_path, files)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_a_stop_while_reading_an_instance_file_is_a_stop(tmp_path, sig):
    files = prior_files(tmp_path)
    fifo = tmp_path / "instance.json"
    os.mkfifo(fifo)
    stop = stop_while_working([tool(), "run", REPLICAS, "--instance", fifo, *outputs(files)], sig, until=blocked())
    assert not stop.early, "the command ended before the signal"
    verb = "was interrupted" if sig == signal.SIGINT else f"was stopped by {sig.name}"
    assert (stop.code, stop.out, stop.err) == (128 + sig, "", f"the command {verb}\n")
    assert stop.latency < 1.0
    assert_untouched(tmp_path, files, extra=["instance.json"])


# --- Usage ---------------------------------------------------------------------------------------------

USAGE = [
    (["run", REPLICAS, "--jsn"], "unknown option `--jsn`: did you mean `--json`?"),
    (["run", REPLICAS, "--jsn", "--seed", "3"], "unknown option `--jsn`: did you mean `--json`?"),
    (["run", TRACE_DEPLOYMENT, "--jsn"], "unknown option `--jsn`: did you mean `--json`?"),
    (["run", TRACE_DEPLOYMENT, "--wrkload", TRACE_WORKLOAD], "unknown option `--wrkload`: did you mean `--workload`?"),
    (["draw", TRACE_DEPLOYMENT, "--Trace", "x.csv", "--workload", TRACE_WORKLOAD],
     "unknown option `--Trace`: did you mean `--trace`?"),
    (["run", REPLICAS, "--arrivals", "0"], "option `--arrivals` takes an unsigned 64-bit integer from 1, not `0`"),
    (["ir", REPLICAS, "--arrivals=0"], "option `--arrivals` takes an unsigned 64-bit integer from 1, not `0`"),
    # the start of one option, one dash for two, and near misses of `--help`
    (["ir", REPLICAS, "--hor", "5"], "unknown option `--hor`: did you mean `--horizon`?"),
    (["run", TRACE_DEPLOYMENT, "--hor"], "unknown option `--hor`: did you mean `--horizon`?"),
    (["run", REPLICAS, "-horizon", "5"], "unknown option `-horizon`: did you mean `--horizon`?"),
    (["run", TRACE_DEPLOYMENT, "-Seed=3"], "unknown option `-Seed=3`: did you mean `--seed`?"),
    (["draw", REPLICAS, "-form", "svg"], "unknown option `-form`: did you mean `--format`?"),
    (["run", REPLICAS, "--hlep"], "unknown option `--hlep`: did you mean `--help`?"),
    (["ir", TRACE_DEPLOYMENT, "--hel"], "unknown option `--hel`: did you mean `--help`?"),
    (["run", REPLICAS, "-help"], "unknown option `-help`: did you mean `--help`?"),
]


# Before the command: only `--help` and `--version` are options there.
TOP_USAGE_ERRORS = [
    (["--hlep"], "unknown option `--hlep`: did you mean `--help`?"),
    (["--verison"], "unknown option `--verison`: did you mean `--version`?"),
    (["--vers"], "unknown option `--vers`: did you mean `--version`?"),
    (["-version"], "unknown option `-version`: did you mean `--version`?"),
    (["-HELP", "run"], "unknown option `-HELP`: did you mean `--help`?"),
    (["--json", "run", REPLICAS], "option `--json` comes after the command and its FILE"),
    (["-x"], "option `-x` comes after the command and its FILE"),
]


@pytest.mark.parametrize("args, message", TOP_USAGE_ERRORS)
def test_usage_errors_before_the_command_propose_help_and_version(args, message):
    from test_cli import TOP_USAGE
    assert vorn(*args) == (2, "", f"{message}\n{TOP_USAGE}\n")


# Control characters of a word the tool echoes are shown escaped.
ESCAPED = [
    (["run", REPLICAS, "a\x1b[31mb"], "stray argument `a\\x1b[31mb`: `vorn run` takes one FILE"),
    (["run", REPLICAS, "tab\there"], "stray argument `tab\\there`: `vorn run` takes one FILE"),
    (["run", REPLICAS, "--seed", "1\n2"], "option `--seed` takes an unsigned 64-bit integer, not `1\\n2`"),
    (["run", REPLICAS, "--x\x7fy"], "the program argument `--x\\x7fy` needs a value: write `--x\\x7fy VALUE`"),
    (["run", REPLICAS, "--n\u0085"], "the program argument `--n\\u{85}` needs a value: write `--n\\u{85} VALUE`"),
]


@pytest.mark.parametrize("args, message", ESCAPED)
def test_control_characters_echoed_are_escaped(args, message):
    code, out, err = vorn(*args)
    assert (code, out) == (2, "")
    first = err.splitlines()[0]
    if message is not None:
        assert first == message
    assert all(ch == "\t" or ord(ch) >= 0x20 and not 0x7f <= ord(ch) < 0xa0 for ch in err.replace("\n", ""))
    assert err.count("\n") == 2


@pytest.mark.parametrize("args, message", USAGE)
def test_usage_errors_found_before_compiling(tmp_path, args, message):
    files = prior_files(tmp_path)
    out = next(iter(files))
    code, printed, err = vorn(*args, "--out", out)
    assert (code, printed, err) == (2, "", f"{message}\n{command_usage(args[0])}\n")
    assert_untouched(tmp_path, files)


def test_a_declared_argument_near_an_option_is_the_programs(tmp_path):
    # a program may declare `seeds`: then `--seeds 3` is its argument, not a misspelt `--seed`
    deployment = tmp_path / "m.vn"
    deployment.write_text(TRACE_DEPLOYMENT.read_text().replace(
        "fn main() {", 'use "std/args";\nfn main() {\n  let seeds = args.number("seeds", 1);', 1))
    args = ["ir", deployment, "--workload", TRACE_WORKLOAD, "--horizon", "10"]
    assert ok(*args, "--seeds", "3") == ok(*args)
    code, _, err = vorn(*args, "--sed", "3")
    assert (code, err) == (2, f"unknown option `--sed`: did you mean `--seed`?\n{command_usage('ir')}\n")


@pytest.mark.parametrize("command", ["run", "ir", "draw"])
def test_a_trace_for_a_program_that_replays_none_is_refused(tmp_path, command):
    files = prior_files(tmp_path)
    code, out, err = vorn(command, REPLICAS, "--trace", tmp_path / "rows.csv", "--out", next(iter(files)))
    assert (code, out) == (1, "")
    assert err == ("a trace was given, but the program replays no trace: its workload draws no sessions from one\n"
                   "help: give a trace only to a program whose workload replays a trace\n")
    assert_untouched(tmp_path, files)


# --- A stop lands quickly whatever the size of the text --------------------------------------------------

# The texts grow, a doubling at a time, from the first size until the tool spends READING seconds of
# processor time on one, at most to the last size (below the most the tool reads).
LARGE_MB = (75, 960)
READING = 1.0


@pytest.fixture(scope="module")
def large_texts(tmp_path_factory):
    """Writes the text `name` of `mb` MB once for the module: its path. large.json is the program's
    IR with whitespace inside it, large.vn a program text of comment lines alone."""
    folder, made = tmp_path_factory.mktemp("large"), {}

    def make(name, mb):
        path = folder / name
        if made.get(name) != mb:
            if name == "large.json":
                ir = REPLICAS.read_text()
                at = ir.index("{") + 1
                blanks = (" " * 1023 + "\n") * 1024
                with open(path, "w") as f:
                    f.write(ir[:at])
                    for _ in range(mb):
                        f.write(blanks)
                    f.write(ir[at:])
            else:
                comments = "// a line of the comments before the program\n" * 20000
                with open(path, "w") as f:
                    for _ in range(mb * (1 << 20) // len(comments)):
                        f.write(comments)
            made[name] = mb
        return path

    yield make
    shutil.rmtree(folder)


@pytest.mark.parametrize("name", ["large.json", "large.vn"])
def test_a_stop_lands_within_a_fraction_of_a_second_in_any_reading_pass(tmp_path, large_texts, name):
    # stops at several points of the reading: the file's read, its checks and scans, the lexer or
    # the IR reader; each lands within 0.3 s (the bound here leaves room for a loaded machine)
    files = prior_files(tmp_path)

    def measured(mb):
        done, cpu = cpu_of([tool(), "ir", large_texts(name, mb), "--out", tmp_path / "measured"], runs=2)
        assert done.returncode in (0, 1), done.stderr
        (tmp_path / "measured").unlink(missing_ok=True)
        return cpu if cpu >= READING else None

    reading, mb = grown(measured, *LARGE_MB, f"MB of {name} read long enough")
    took = []
    for share in (0.1, 0.35, 0.6):
        stop = stop_while_working([tool(), "ir", large_texts(name, mb), "--out", next(iter(files))], signal.SIGINT,
                                  until=busy(share * reading), timeout=PROMPT)
        assert not stop.early, "the command ended before the signal"
        assert (stop.code, stop.out, stop.err) == (130, "", "the command was interrupted\n")
        assert_untouched(tmp_path, files)
        took.append(stop.latency)
    print(f"stop latencies for {name} of {mb} MB: {[round(t, 3) for t in took]}")
    assert max(took) < 0.6 and sorted(took)[len(took) // 2] < 0.3, took


def test_a_misspelt_option_on_a_long_program_text_is_answered_from_one_reading(tmp_path):
    # 30 MB of comments before the program: the proposal comes from the library's one reading of
    # the text, within a bounded address space; with the workload missing too, the text fails to
    # parse first, and the library names the arguments the text declares
    big = tmp_path / "big.vn"
    line = "// " + "x" * 60 + "\n"
    with open(big, "w") as f:
        f.write(line * (30_000_000 // len(line)))
        f.write(TRACE_DEPLOYMENT.read_text())
    limit = 256 << 20

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    for pair in (["--workload", TRACE_WORKLOAD], []):
        for value in ("5", "1 +"):
            began = time.monotonic()
            done = subprocess.run([str(tool()), "run", str(big), *map(str, pair), "--horizn", value],
                                  capture_output=True, text=True, timeout=120, preexec_fn=bounded)
            print(f"a misspelt option on 30 MB of program text: {time.monotonic() - began:.2f} s")
            assert (done.returncode, done.stdout, done.stderr) == (
                2, "", f"unknown option `--horizn`: did you mean `--horizon`?\n{command_usage('run')}\n")


def test_a_declared_name_near_an_option_keeps_the_refusal_of_its_value(tmp_path):
    deployment = tmp_path / "m.vn"
    deployment.write_text(TRACE_DEPLOYMENT.read_text().replace(
        "fn main() {", 'use "std/args";\nfn main() {\n  let seeds = args.number("seeds", 1);', 1))
    code, out, err = vorn("ir", deployment, "--workload", TRACE_WORKLOAD, "--horizon", "10", "--seeds", "1 +")
    assert (code, out) == (1, "")
    assert err == "invalid expression for program argument `seeds = 1 +`: 1:4: expected an expression, found Eof\n"


# --- A stop lands quickly while the IR is written ---------------------------------------------------

def grown_ir(path, statements):
    """The replicas program with `statements` more assignments at the start of its session block
    (each on the server's side), as an IR file at `path`."""
    ir = REPLICAS.read_text()
    sides = ir.index('"Workload",', ir.index('"sides"')) + len('"Workload",')
    turn = ir.index('"Turn",') + len('"Turn",')
    statement = '{"Set":[9,{"Sample":["Bernoulli",[{"Num":0.5}]]}]},'
    with open(path, "w") as f:
        f.write(ir[:sides])
        for _ in range(statements // 1000):
            f.write('"Server",' * 1000)
        f.write(ir[sides:turn])
        for _ in range(statements // 1000):
            f.write(statement * 1000)
        f.write(ir[turn:])


def test_a_stop_lands_within_a_fraction_of_a_second_while_the_ir_is_written(tmp_path):
    # a program grown until `vorn ir` takes over a second and a half of processor time; the stops
    # land at several points of it, in its reading, then the measuring and writing passes of the
    # IR's text; each lands within 0.3 s (the bound here leaves room for a loaded machine)
    program = tmp_path / "grown.json"
    folder = tmp_path / "out"
    folder.mkdir()
    command = [tool(), "ir", program, "--out", folder / "out.json"]

    def attempt(statements):
        grown_ir(program, statements)
        done, used = cpu_of(command, runs=2)
        assert done.returncode == 0, done.stderr
        return used if used >= 1.5 else None

    what, bound = "statements of an IR the tool rewrites", 1_280_000
    while True:
        whole, statements = grown(attempt, 20_000, bound, what)
        took = []
        for share in (0.5, 0.65, 0.8, 0.9):
            stop = stop_while_working(command, signal.SIGTERM, until=busy(share * whole))
            assert os.listdir(folder) == ["out.json"]
            if stop.early:
                continue  # a faster run than the measured ones ended before the signal
            assert (stop.code, stop.out, stop.err) == (143, "", "the command was stopped by SIGTERM\n"), stop
            took.append(stop.latency)
        if len(took) >= 2 or statements >= bound:
            break
        # most runs ended before their stop: the measured runs took more processor time than these
        # (a machine whose every core is busy gives the same work more of it at times); the
        # program grows and the stops are sent again
        REACHED[what] = min(bound, statements * 2)
    print(f"stop latencies while the IR of {statements} statements is made: {[round(t, 3) for t in took]}")
    assert len(took) >= 2 and max(took) < 0.6 and sorted(took)[len(took) // 2] < 0.3, took
