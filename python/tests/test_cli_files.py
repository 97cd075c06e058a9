"""The `vorn` tool's files, signals and summary: a command that fails or is stopped leaves every file
it names byte for byte as it was and no temporary beside it; links are followed and devices written
through; SIGINT, SIGTERM, SIGHUP and a broken pipe stop it with 128 + the signal's number; running
out of memory is one message; the summary says what a pool rejected, which pool or engine stopped
serving, and why a claim was not read.
Each case runs the built tool in its own temporary folder."""

import json
import os
import pathlib
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from children import blocked, busy, grown, stop_while_working
from conftest import REPO
from test_cli import REPLICAS, command_usage, ok, tool, vorn

MM1 = REPO / "bench" / "mm1.json"
# A run far longer than any test waits for: it ends only when stopped.
ENDLESS = ["run", MM1, "--arrivals", "200000000", "--horizon", "1e15"]
# Bounds every wait for the tool: a stop or a refusal must come well within it.
PROMPT = 10.0


def prior_files(folder):
    """Three files of distinct bytes for the command to write over; their contents by path."""
    files = {}
    for i, name in enumerate(("out.txt", "dump.csv", "log.json")):
        path = folder / name
        path.write_bytes(bytes(range(i, 256)) + f"prior {name}\n".encode())
        files[path] = path.read_bytes()
    return files


def outputs(files):
    out, dump, log = files
    return ["--out", out, "--dump", dump, "--log", log]


def assert_untouched(folder, files, extra=()):
    """Every prior file as it was, and nothing else in the folder (no temporary)."""
    for path, data in files.items():
        assert path.read_bytes() == data, path
    assert sorted(os.listdir(folder)) == sorted([p.name for p in files] + list(extra))


def start(args, **kwargs):
    return subprocess.Popen([str(tool()), *map(str, args)], stdout=kwargs.pop("stdout", subprocess.PIPE),
                            stderr=subprocess.PIPE, text=True, **kwargs)


def finish(child, timeout=PROMPT):
    """Waits for the child within `timeout`: its status, standard output and standard error."""
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err


# --- Failures change no file ------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["out to a full device", "standard output full", "the library refuses",
                                  "the run fails", "a folder missing"])
def test_a_failing_command_replaces_no_file(tmp_path, case):
    files = prior_files(tmp_path)
    out, dump, log = files
    stdout = None
    if case == "out to a full device":
        args = ["run", REPLICAS, "--out", "/dev/full", "--dump", dump, "--log", log]
        message = "cannot write /dev/full: No space left on device"
    elif case == "standard output full":
        args = ["run", REPLICAS, "--dump", dump, "--log", log]
        stdout = open("/dev/full", "w")
        message = "cannot write the standard output: No space left on device"
    elif case == "the library refuses":
        args = ["run", REPLICAS, "--horizon", "1", "--warmup", "2", *outputs(files)]
        message = "run: need 0 <= warmup < horizon"
    elif case == "the run fails":
        args = ["run", REPLICAS, "--horizon", "5", "--arrivals", "100000", *outputs(files)]
        message = "run: horizon 5 reached"
    else:
        missing = tmp_path / "no" / "such" / "out.txt"
        args = ["run", REPLICAS, "--out", missing, "--dump", dump, "--log", log]
        message = f"cannot write {missing}: No such file or directory"
    try:
        code, printed, err = finish(start(args, stdout=stdout or subprocess.PIPE), timeout=60)
    finally:
        if stdout:
            stdout.close()
    assert code == 1 and err.startswith(message) and err.count("\n") == 1, err
    assert printed in ("", None)
    assert_untouched(tmp_path, files)


def read_only(folder):
    """The command line prefix that runs a command with `folder` read-only: a read-only file system
    mounted there in a private mount namespace for root (whom permissions do not stop), else the
    folder's own permissions."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        return []
    if shutil.which("unshare") is None:
        pytest.skip("root without unshare cannot make a folder read-only for itself")
    return ["unshare", "-m", "--propagation", "private", "sh", "-ec",
            'mount -t tmpfs -o ro tmpfs "$1"; shift; exec "$@"', "sh", str(folder)]


@pytest.mark.parametrize("option", ["--out", "--dump", "--log"])
@pytest.mark.parametrize("where", ["missing folder", "read-only folder", "a folder", "empty name"])
def test_an_output_that_cannot_be_written_is_refused_before_the_run(tmp_path, option, where):
    prefix = []
    if where == "missing folder":
        target, status, reason = tmp_path / "gone" / "x.txt", 1, "No such file or directory"
    elif where == "read-only folder":
        locked = tmp_path / "locked"
        locked.mkdir()
        prefix = read_only(locked)
        target, status, reason = locked / "x.txt", 1, ("Read-only file system" if prefix else "Permission denied")
    elif where == "a folder":
        target, status, reason = tmp_path, 1, "Is a directory"
    else:
        target, status, reason = "", 2, None
    began = time.monotonic()
    done = subprocess.run([*prefix, str(tool()), *map(str, ENDLESS), option, str(target)], capture_output=True,
                          text=True, timeout=PROMPT)
    took = time.monotonic() - began
    if reason:
        assert (done.returncode, done.stdout, done.stderr) == (status, "", f"cannot write {target}: {reason}\n")
    else:
        takes = {"--out": "the file to write", "--dump": "the CSV file to write", "--log": "the log file to write"}
        assert (done.returncode, done.stderr) == (2, f"option `{option}` takes {takes[option]}, not ``\n"
                                                     f"{command_usage('run')}\n")
    # the run itself would not end: refused at once
    assert took < 5.0
    os.chmod(tmp_path, 0o755)
    for entry in tmp_path.iterdir():
        entry.chmod(0o755)
    assert [p for p in tmp_path.rglob("*") if p.name.startswith(".vorn-")] == []


# --- Links, devices and names -----------------------------------------------------------------------

def test_a_link_is_followed_and_stays_a_link(tmp_path):
    expected = ok("ir", REPLICAS)
    other = tmp_path / "elsewhere"
    other.mkdir()
    real = other / "real.txt"
    real.write_text("prior\n")
    real.chmod(0o640)
    os.symlink("elsewhere/real.txt", tmp_path / "link.txt")      # relative, read against its folder
    os.symlink(tmp_path / "link.txt", tmp_path / "chain.txt")    # a link to the link
    os.symlink("made.txt", other / "dangling.txt")               # a link to nothing yet
    for name in ("link.txt", "chain.txt"):
        real.write_text("prior\n")
        assert ok("ir", REPLICAS, "--out", tmp_path / name) == ""
        assert real.read_text() == expected and real.stat().st_mode & 0o777 == 0o640
    # a dangling link: its target is made, in the link's folder
    assert ok("ir", REPLICAS, "--out", other / "dangling.txt") == ""
    assert (other / "made.txt").read_text() == expected
    for link in (tmp_path / "link.txt", tmp_path / "chain.txt", other / "dangling.txt"):
        assert link.is_symlink()
    assert sorted(os.listdir(tmp_path)) == ["chain.txt", "elsewhere", "link.txt"]
    assert sorted(os.listdir(other)) == ["dangling.txt", "made.txt", "real.txt"]
    # a loop of links is refused before the run
    os.symlink("loop_b", tmp_path / "loop_a")
    os.symlink("loop_a", tmp_path / "loop_b")
    code, out, err = vorn("ir", REPLICAS, "--out", tmp_path / "loop_a")
    assert (code, out) == (1, "") and err == f"cannot write {tmp_path / 'loop_a'}: Too many levels of symbolic links\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another owner")
def test_a_replaced_file_keeps_its_owner_and_group(tmp_path):
    kept = tmp_path / "kept.txt"
    kept.write_text("prior\n")
    os.chown(kept, 4321, 8765)
    kept.chmod(0o604)
    assert ok("ir", REPLICAS, "--out", kept) == ""
    st = kept.stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (4321, 8765, 0o604)
    assert kept.read_text() == ok("ir", REPLICAS)


def test_a_name_of_255_bytes_is_written(tmp_path):
    target = tmp_path / ("n" * 255)
    assert ok("ir", REPLICAS, "--out", target) == ""
    assert ok("ir", REPLICAS, "--seed", "3", "--out", target) == ""
    assert target.read_text() == ok("ir", REPLICAS, "--seed", "3")
    assert os.listdir(tmp_path) == [target.name]


def test_a_descriptor_link_under_proc_is_written_through(tmp_path):
    # /proc/self/fd/1 leads to the file the shell opened: the text goes through the shell's own
    # descriptor, as with `-` (from where the shell left it, nothing truncated), and nothing is
    # renamed over it (which would leave the shell's file empty)
    shell_file = tmp_path / "shell.txt"
    prior = "a longer prior text, of which the text written covers the start\n" * 100
    for target in ("-", "/proc/self/fd/1", "/dev/fd/1"):
        shell_file.write_text(prior)
        with open(shell_file, "r+") as out:
            done = subprocess.run([str(tool()), "ir", str(REPLICAS), "--out", target], stdout=out,
                                  stderr=subprocess.PIPE, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")
        text = ok("ir", REPLICAS)
        assert shell_file.read_text() == text + prior[len(text):]
    assert os.listdir(tmp_path) == ["shell.txt"]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                    reason="a private mount namespace needs root and unshare")
def test_dev_stdout_sent_to_a_file_is_written_through(tmp_path):
    # Never against the machine's /dev: a private mount namespace gets a /dev of its own (a tmpfs
    # with only the links the case needs), and the shell stops at the first command that fails.
    shell_file = tmp_path / "shell.txt"
    script = ('mount --make-rprivate /; mount -t tmpfs tmpfs /dev; '
              'ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/1 /dev/stdout; '
              '"$1" ir "$2" --out /dev/stdout > "$3"; test -L /dev/stdout; '
              'test "$(readlink /dev/stdout)" = /proc/self/fd/1; echo still a link >&2')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", script, "sh", str(tool()),
                           str(REPLICAS), str(shell_file)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "still a link\n")
    assert shell_file.read_text() == ok("ir", REPLICAS)
    assert os.listdir(tmp_path) == ["shell.txt"]


def test_a_fifo_is_written_through(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()))
    reader.start()
    assert ok("ir", REPLICAS, "--out", fifo) == ""
    reader.join(timeout=PROMPT)
    assert received == [ok("ir", REPLICAS)]
    assert stat.S_ISFIFO(fifo.stat().st_mode) and os.listdir(tmp_path) == ["pipe"]


# --- Signals -----------------------------------------------------------------------------------------

STOPS = [
    (signal.SIGINT, "the run was interrupted"),
    (signal.SIGTERM, "the run was stopped by SIGTERM"),
    (signal.SIGHUP, "the run was stopped by SIGHUP"),
    (signal.SIGPIPE, "the run was stopped by SIGPIPE"),
]


def signalled(args, sig, until=busy(0.2)):
    """Runs the tool and sends it `sig` once it works (`until`): how it ended (`children.Stopped`)."""
    return stop_while_working([tool(), *args], sig, until=until, timeout=PROMPT)


@pytest.mark.parametrize("sig, message", STOPS, ids=[s.name for s, _ in STOPS])
def test_a_signal_during_a_run_stops_it_and_replaces_no_file(tmp_path, sig, message):
    files = prior_files(tmp_path)
    stop = signalled([*ENDLESS, *outputs(files)], sig)
    assert not stop.early, "the command ended before the signal"
    assert (stop.code, stop.out, stop.err) == (128 + sig, "", message + "\n")
    assert stop.latency < 5.0
    assert_untouched(tmp_path, files)


@pytest.mark.parametrize("sig, message", [(signal.SIGINT, "the command was interrupted"),
                                          (signal.SIGTERM, "the command was stopped by SIGTERM")],
                         ids=["SIGINT", "SIGTERM"])
def test_a_stop_while_waiting_for_a_fifo_reader(tmp_path, sig, message):
    files = prior_files(tmp_path)
    out, dump, log = files
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    stop = signalled(["run", REPLICAS, "--out", fifo, "--dump", dump, "--log", log], sig, until=blocked())
    assert not stop.early, "the command ended before the signal"
    assert (stop.code, stop.out, stop.err) == (128 + sig, "", message + "\n")
    assert stop.latency < 5.0
    assert_untouched(tmp_path, files, extra=["pipe"])


# Reading and compiling stop too: a program text long enough to take a while to lex, a program
# file and a trace that are FIFOs nobody writes to. The stop must come within a fraction of a second.
READS = {
    "a long program text": (["ir", "{comments}"], "command"),
    "a program file no one writes": (["ir", "{fifo}"], "command"),
    "a trace no one writes": (["run", str(REPO / "examples" / "trace" / "deployment.vn"), "--workload",
                              str(REPO / "examples" / "trace" / "workload.vn"), "--horizon", "60",
                              "--trace", "{fifo}"], "run"),
}
# Lines of the long program text: from the first, doubled until the tool still lexes when the
# signal comes; at most the last (a 320 MB file, well below the most the tool reads).
COMMENT_LINES = (2_000_000, 64_000_000)


@pytest.fixture(scope="module")
def comments(tmp_path_factory):
    """The path of a text of `lines` short comment lines (each a piece of trivia the lexer keeps),
    written once for the module."""
    folder, made = tmp_path_factory.mktemp("long"), {}

    def make(lines):
        if lines not in made:
            for path in made.values():
                path.unlink()
            made.clear()
            made[lines] = folder / f"comments{lines}.vn"
            with open(made[lines], "w") as f:
                for _ in range(lines // 1_000_000):
                    f.write("// c\n" * 1_000_000)
        return made[lines]

    return make


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", READS)
def test_a_stop_while_reading_or_compiling(tmp_path, comments, case, sig):
    files = prior_files(tmp_path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    words, what = READS[case]

    def attempt(lines):
        args = [w.format(comments=comments(lines) if lines else "", fifo=fifo) for w in words]
        stop = signalled([*args, "--out", next(iter(files))], sig, until=busy(0.1) if lines else blocked())
        # a text of comments alone holds no program: refused once lexed, before the signal or as it came
        ended = stop.early or stop.code == 1 and stop.err.startswith("link error: missing `fn main()`")
        return None if lines and ended else stop

    if case == "a long program text":
        stop, _ = grown(attempt, *COMMENT_LINES, "comment lines lexed when the signal came")
    else:
        stop = attempt(0)
        assert stop, "the command ended before the signal"
    verb = "was interrupted" if sig == signal.SIGINT else f"was stopped by {sig.name}"
    assert (stop.code, stop.out, stop.err) == (128 + sig, "", f"the {what} {verb}\n")
    assert stop.latency < 0.5
    assert_untouched(tmp_path, files, extra=["fifo"])


def test_a_file_past_the_size_bound_is_refused(tmp_path):
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse: nothing is written to the disk
    done = subprocess.run([str(tool()), "ir", str(big)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"cannot read {big}: the file is larger than 1 GiB (1073741824 bytes), the most "
                           "the system reads\n")


@pytest.mark.parametrize("result", [[], ["--out", "-"], ["--out", "/proc/self/fd/1"]])
def test_a_reader_that_has_gone_stops_the_command_as_sigpipe(tmp_path, result):
    files = prior_files(tmp_path)
    out, dump, log = files
    del files[out]
    out.unlink()
    # the reader of standard output closes before the tool writes to it
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        child = start(["run", MM1, "--arrivals", "20000", "--horizon", "1e15", "--dump", dump, "--log", log,
                       *result], stdout=write_end)
    finally:
        os.close(write_end)
    code, _, err = finish(child, timeout=60)
    assert (code, err) == (141, "the command was stopped by SIGPIPE\n")
    assert_untouched(tmp_path, files)


def test_a_run_out_of_memory_is_one_message(tmp_path):
    files = prior_files(tmp_path)
    limit = 200 << 20

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run([str(tool()), "run", str(MM1), "--arrivals", "3000000", "--horizon", "1e15",
                           *map(str, outputs(files))], preexec_fn=bounded, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "out of memory: the command needed more memory than it could have, and wrote no file\n"
    assert_untouched(tmp_path, files)


# --- The summary says what was lost ------------------------------------------------------------------

def test_a_pool_that_rejected_requests_says_how_many(tmp_path):
    for name in ("deployment.vn", "workload.vn", "trace.csv"):
        text = (REPO / "examples" / "trace" / name).read_text()
        # a KV cache too small for any prompt: every request is turned away
        (tmp_path / name).write_text(text.replace("kv cap 50000;", "kv cap 500;"))
    args = ["run", tmp_path / "deployment.vn", "--workload", tmp_path / "workload.vn", "--horizon", "100"]
    [pool] = json.loads(ok(*args, "--json"))["pools"]
    assert pool["rejected"] > 0
    [line] = [l for l in ok(*args).splitlines() if l.startswith("  kv ")]
    assert line.endswith(f", preemptions {pool['preemptions']}, rejected {pool['rejected']}")
    # none rejected: nothing said
    assert "rejected" not in ok("run", REPLICAS)


# Models that stop serving while their figures look healthy: each note is on its row's line, after
# the figures, and the report's JSON holds the flag the note stands for.
ENGINE_STALLS = {
    # a pool too small and no preemption: every holder waits to grow, none will free room
    "growth": ("tokens cap 4096;", "scheduler { advance running; admit waiting taking kv (request.input); }",
               "pool kv on gpu { preempt none; }", "kv cap 2000;", 400),
    # whole prompts only, and every prompt above the budget: no iteration ever schedules one
    "granule": ("tokens cap 256; granule inf;",
                "scheduler { advance running; admit waiting taking kv (request.input + 64); }",
                "pool kv on gpu { block 16; }", "kv cap 100000;", 300),
}


def engine_model(tmp_path, kind):
    cap, scheduler, pool, kv, prompt = ENGINE_STALLS[kind]
    deployment = tmp_path / f"{kind}.vn"
    deployment.write_text(
        f"fn main() {{\n  device gpu {{ {kv} }}\n  engine llm on gpu {{\n    {cap}\n    {scheduler}\n"
        f"    worker {{ forward (0.003 + batch.tokens * 0.00003); }}\n  }}\n  {pool}\n"
        f"  server (p, hidden o) {{ llm (p, o); }}\n}}\n")
    workload = tmp_path / "w.vn"
    workload.write_text(f"workload {{\n  arrive poisson (5);\n  turn {{ set p = {prompt}; set o = 500; }}\n"
                        f"  send (p, o);\n  session {{ turn; }}\n}}\n")
    return deployment, workload


def over_cap_model(tmp_path):
    """A hold whose amount reads the pool's state, so that it is not rejected and waits at the head."""
    deployment = tmp_path / "over.vn"
    deployment.write_text(
        "fn main() {\n  pool mem { cap 1000; }\n  stage cpu : fifo;\n  server (n) {\n"
        "    hold mem (cost(mem, n + 0 * used(mem))) { run cpu (cost(cpu, 0.01)); }\n  }\n}\n")
    workload = tmp_path / "w.vn"
    workload.write_text("workload {\n  arrive poisson (5);\n  turn { set n = 1500; }\n  send (n);\n"
                        "  session { turn; }\n}\n")
    return deployment, workload


@pytest.mark.parametrize("model, row, flag, note", [
    (lambda t: engine_model(t, "growth"), ("pools", "kv"), "growing_stalled", ", stalled"),
    (lambda t: engine_model(t, "granule"), ("stages", "llm"), "idle_with_work", ", idle with work"),
    (over_cap_model, ("pools", "mem"), "over_cap", ", over cap: mem asks 1500"),
])
def test_the_summary_shows_a_model_that_stopped_serving(tmp_path, model, row, flag, note):
    deployment, workload = model(tmp_path)
    args = ["run", deployment, "--workload", workload, "--horizon", "30"]
    report = json.loads(ok(*args, "--json"))
    kind, name = row
    [written] = [r for r in report[kind] if r["name"] == name]
    assert written[flag] not in (False, None)
    # the client figures alone do not tell: some turns are served, or none fails
    assert report["arrivals"] > report["client"]["response"]["count"]
    lines = ok(*args).splitlines()
    [line] = [l for l in lines if l.startswith("  ") and l.split(None, 1)[0] == name]
    assert line.endswith(note), line
    # the note is said once, on its row alone
    assert sum(note.lstrip(", ") in l for l in lines) == 1


def test_a_healthy_run_says_nothing_of_stalls():
    text = ok("run", REPLICAS)
    for word in ("stalled", "idle with work", "over cap", "rejected"):
        assert word not in text
    report = json.loads(ok("run", REPLICAS, "--json"))
    assert not any(s["idle_with_work"] for s in report["stages"])
    assert not any(p["growing_stalled"] or p["over_cap"] for p in report["pools"])


def test_a_claim_not_read_shows_its_note(tmp_path):
    deployment = tmp_path / "m.vn"
    deployment.write_text(
        "fn main() {\n  pool kv { cap (4); }\n  stage gpu : fifo(2);\n  claim ended : at end (1 == 1);\n"
        "  server {\n    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  }\n}\n")
    workload = tmp_path / "w.vn"
    workload.write_text("workload {\n  arrive poisson (2);\n  session { turn; }\n}\n")
    args = ["run", deployment, "--workload", workload, "--horizon", "5"]
    [claim] = json.loads(ok(*args, "--json"))["claims"]
    assert claim["result"] == "not_evaluated" and "live at the end" in claim["note"]
    assert claim_line(ok(*args), "ended") == f"not_evaluated ({claim['note']})"
    # a claim that was read shows its result alone
    assert claim_line(ok("run", REPLICAS), "served") == "holds"


def claim_line(summary, name):
    """What the summary's line of a claim says after its name."""
    [line] = [l for l in summary.splitlines() if l.startswith(f"  {name} ")]
    return line.split(None, 1)[1]


# --- No output replaces a file the command reads ----------------------------------------------------

CHAT = REPO / "examples" / "chat"
TRACE_EXAMPLE = REPO / "examples" / "trace"


def read_by_cases(folder):
    """Copies of the files the cases read, in `folder`: the replicas IR, an instance file, and the
    chat and trace examples in folders of their own. Their contents by path."""
    (folder / "chat").mkdir()
    (folder / "trace").mkdir()
    shutil.copy(REPLICAS, folder / "replicas.json")
    (folder / "instance.json").write_text('{"horizon": 10}\n')
    for name in ("deployment.vn", "workload.vn"):
        shutil.copy(CHAT / name, folder / "chat" / name)
        shutil.copy(TRACE_EXAMPLE / name, folder / "trace" / name)
    shutil.copy(TRACE_EXAMPLE / "trace.csv", folder / "trace" / "trace.csv")
    (folder / "link").symlink_to("replicas.json")
    return {path: path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def reads(option, path, role, read=None):
    return (f"option `{option} {path}` names {role} `{read or path}`, which the command reads: give the output a "
            "file of its own")


CHAT_RUN = ["run", "chat/deployment.vn", "--workload", "chat/workload.vn", "--horizon", "60"]
TRACE_RUN = ["run", "trace/deployment.vn", "--workload", "trace/workload.vn", "--horizon", "60"]
# (the command line, how its standard output is opened, the message); "{fd}" stands for a
# descriptor the tool inherits, open for appending on the program
OVER_INPUTS = {
    "the workload": ([*CHAT_RUN, "--dump", "chat/workload.vn"], None,
                     reads("--dump", "chat/workload.vn", "the workload file")),
    "the IR run": (["run", "replicas.json", "--out", "replicas.json"], None,
                   reads("--out", "replicas.json", "the program file")),
    "text to IR": (["ir", "chat/deployment.vn", "--workload", "chat/workload.vn", "--out", "chat/deployment.vn"], None,
                   reads("--out", "chat/deployment.vn", "the program file")),
    "the instance": (["run", "replicas.json", "--instance", "instance.json", "--log", "instance.json"], None,
                     reads("--log", "instance.json", "the instance file")),
    "the trace given": ([*TRACE_RUN, "--trace", "trace/trace.csv", "--out", "trace/trace.csv"], None,
                        reads("--out", "trace/trace.csv", "the trace file")),
    "the trace replayed": ([*TRACE_RUN, "--dump", "./trace/trace.csv"], None,
                           reads("--dump", "./trace/trace.csv", "the trace file", "trace/trace.csv")),
    "through a link": (["run", "replicas.json", "--out", "link"], None,
                       reads("--out", "link", "the program file", "replicas.json")),
    "through a descriptor": (["run", "replicas.json", "--out", "/proc/self/fd/{fd}"], None,
                             reads("--out", "/proc/self/fd/{fd}", "the program file", "replicas.json")),
    "standard output": (["run", "replicas.json"], "replicas.json",
                        "standard output, where the report goes, writes to the program file `replicas.json`, which "
                        "the command reads: give `--out F` for the report"),
    "the drawing": (["draw", "link", "--out", "replicas.json"], None,
                    reads("--out", "replicas.json", "the program file", "link")),
}


@pytest.mark.parametrize("case", OVER_INPUTS)
def test_an_output_over_a_file_the_command_reads_is_a_usage_error(tmp_path, case):
    args, stdout, message = OVER_INPUTS[case]
    files = read_by_cases(tmp_path)
    with open(tmp_path / (stdout or "out.txt"), "a") as out, open(tmp_path / "replicas.json", "a") as held:
        args = [a.replace("{fd}", str(held.fileno())) for a in args]
        message = message.replace("{fd}", str(held.fileno()))
        done = subprocess.run([str(tool()), *args], stdout=out, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                              pass_fds=[held.fileno()], timeout=60)
    assert (done.returncode, done.stderr) == (2, f"{message}\n{command_usage(args[0])}\n")
    (tmp_path / "out.txt").unlink(missing_ok=True)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == files


def test_ir_may_rewrite_the_ir_file_it_reads(tmp_path):
    # read whole before anything is written, and written in its own format: the file becomes the
    # IR the tool writes of it
    program = tmp_path / "replicas.json"
    program.write_text(REPLICAS.read_text().replace("\n", "\n  "))
    assert ok("ir", program, "--out", program) == ""
    assert program.read_text() == ok("ir", REPLICAS)
    assert os.listdir(tmp_path) == ["replicas.json"]


# --- Every route to an output is refused alike ------------------------------------------------------

def standard_output_reads(result, role, read):
    return (f"standard output, where {result} goes, writes to {role} `{read}`, which the command reads: give "
            f"`--out F` for {result}")


TRACE_COMMANDS = {
    "run": ["run", "trace/deployment.vn", "--workload", "trace/workload.vn", "--horizon", "5"],
    "ir": ["ir", "trace/deployment.vn", "--workload", "trace/workload.vn", "--horizon", "5"],
    "draw": ["draw", "trace/deployment.vn", "--workload", "trace/workload.vn"],
}
# The ways an output reaches the trace the program names: (the words and redirection, the name in
# the message).
TRACE_ROUTES = {
    "by its path": ("--out trace/trace.csv", "trace/trace.csv"),
    "through a link": ("--out trace/link.csv", "trace/link.csv"),
    "through a descriptor": ("--out /proc/self/fd/3 3>>trace/trace.csv", "/proc/self/fd/3"),
}
STICKY = ("chmod 1777 . && chown 65533:65533 theirs.txt && chmod 666 theirs.txt && chown 65534:65534 mine.txt && "
          "exec setpriv --reuid=65534 --regid=65534 --clear-groups ")
CLOSED = "cannot write the standard output: Bad file descriptor"
# Each case: a shell line ("$V" is the tool; it runs in a folder laid out by `routed_files`), the
# status and the message, which a usage error follows with the command's usage line.
ROUTES = {
    "ir appending to its IR": ('"$V" ir replicas.json >> replicas.json', 2,
                               standard_output_reads("the IR", "the program file", "replicas.json")),
    "ir reading and writing its IR": ('"$V" ir replicas.json 1<>replicas.json', 2,
                                      standard_output_reads("the IR", "the program file", "replicas.json")),
    "ir through /dev/stdout on its IR": ('"$V" ir replicas.json --out /dev/stdout >> replicas.json', 2,
                                         reads("--out", "/dev/stdout", "the program file", "replicas.json")),
    "ir through a link to its IR": ('"$V" ir replicas.json --out /proc/self/fd/1 >> link', 2,
                                    reads("--out", "/proc/self/fd/1", "the program file", "replicas.json")),
    "run appending to its IR": ('"$V" run replicas.json >> replicas.json', 2,
                                standard_output_reads("the report", "the program file", "replicas.json")),
    "draw reading and writing its IR": ('"$V" draw replicas.json 1<>replicas.json', 2,
                                        standard_output_reads("the drawing", "the program file", "replicas.json")),
    **{f"{command} over the program's trace {route}": (
        " ".join(f'"{w}"' for w in words).replace('"run"', '"$V" run').replace('"ir"', '"$V" ir')
        .replace('"draw"', '"$V" draw') + " " + TRACE_ROUTES[route][0], 2,
        reads("--out", TRACE_ROUTES[route][1], "the trace file", "trace/trace.csv"))
       for command, words in TRACE_COMMANDS.items() for route in TRACE_ROUTES},
    "a file another user owns in a sticky folder": (
        STICKY + '"$V" run replicas.json --out mine.txt --dump theirs.txt', 1,
        "cannot write theirs.txt: Operation not permitted"),
    "a closed standard output": ('"$V" run replicas.json >&-', 1, CLOSED),
    "a closed standard output beside a file": ('"$V" run replicas.json --out mine.txt --dump - >&-', 1, CLOSED),
    "a closed standard output by its name": ('"$V" ir replicas.json --out /dev/stdout >&-', 1,
                                             "cannot write /dev/stdout: Bad file descriptor"),
}


def routed_files(folder):
    """The files the route cases read and write in `folder`, as `read_by_cases` lays them, a link
    to the trace, a file of the user's (`mine.txt`) and another's (`theirs.txt`): their contents by
    path."""
    read_by_cases(folder)
    (folder / "trace" / "link.csv").symlink_to("trace.csv")
    (folder / "mine.txt").write_text("mine\n")
    (folder / "theirs.txt").write_text("theirs\n")
    return {path: path.read_bytes() for path in folder.rglob("*") if path.is_file()}


@pytest.mark.parametrize("case", ROUTES)
def test_an_output_refused_by_any_route_leaves_every_file(case):
    script, status, message = ROUTES[case]
    if script.startswith(STICKY) and (os.geteuid() != 0 or shutil.which("setpriv") is None):
        pytest.skip("acting as two other users needs root and setpriv")
    # a folder outside the test's (which only root may enter), so that another user may work in it
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vorn-routes-"))
    try:
        files = routed_files(folder)
        done = subprocess.run(["sh", "-c", script], cwd=folder, env={**os.environ, "V": str(tool())},
                              capture_output=True, text=True, timeout=60)
        usage_line = f"{command_usage(script.split()[1])}\n" if status == 2 else ""
        assert (done.returncode, done.stdout, done.stderr) == (status, "", f"{message}\n{usage_line}")
        assert {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()} == files
        assert [p for p in folder.rglob(".vorn-*")] == []
    finally:
        shutil.rmtree(folder)


# --- A file the user may not write is not replaced --------------------------------------------------

def ordinary_user():
    """The ids of a user without root's rights to run the tool as, or a skip."""
    import pwd
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    try:
        entry = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no ordinary user to run the tool as")
    return entry.pw_uid, entry.pw_gid


@pytest.mark.parametrize("option", ["--out", "--dump", "--log"])
@pytest.mark.parametrize("as_root", [False, True], ids=["an ordinary user", "root"])
def test_a_write_protected_file_is_replaced_only_by_whom_may_write_it(option, as_root):
    if as_root and os.geteuid() != 0:
        pytest.skip("the tests do not run as root")
    uid, gid = (0, 0) if as_root else ordinary_user()
    # a folder of the user's own, which the user may write, outside the test's folder (which only
    # root may enter)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vorn-protected-"))
    try:
        os.chown(folder, uid, gid)
        program = folder / "replicas.json"
        shutil.copy(REPLICAS, program)
        target = folder / "target"
        target.write_text("prior\n")
        os.chown(target, uid, gid)
        target.chmod(0o444)
        user = {} if uid == os.geteuid() else {"user": uid, "group": gid, "extra_groups": []}
        # the tool is run from a copy in the user's folder: the checkout may lie where only root
        # may enter (a private temporary folder)
        vorn = tool()
        if user:
            vorn = shutil.copy(vorn, folder / "vorn")
        done = subprocess.run([str(vorn), "run", program, "--out", folder / "out.txt", option, target]
                              if option != "--out" else [str(vorn), "run", program, option, target],
                              capture_output=True, text=True, timeout=60, **user)
        if as_root:
            # root may open the file for writing: it is replaced, and keeps its mode
            assert (done.returncode, done.stderr) == (0, "")
            assert target.read_text() != "prior\n" and stat.S_IMODE(target.stat().st_mode) == 0o444
        else:
            assert (done.returncode, done.stdout) == (1, "")
            assert done.stderr == f"cannot write {target}: Permission denied\n"
            assert target.read_text() == "prior\n"
            assert sorted(os.listdir(folder)) == ["replicas.json", "target"] + (["vorn"] if user else [])
    finally:
        shutil.rmtree(folder)


# --- A log not written gives no warning -------------------------------------------------------------

# About seven events per arrival: the log of this run passes its bound of two million events.
PAST_THE_LOG_BOUND = ["run", REPLICAS, "--horizon", "1e9", "--arrivals", "400000"]


@pytest.mark.parametrize("end", ["the report cannot be written", "stopped waiting for a reader"])
def test_a_log_past_its_bound_that_is_not_written_gives_no_warning(tmp_path, end):
    files = prior_files(tmp_path)
    out, dump, log = files
    if end == "the report cannot be written":
        code, printed, err = finish(start([*PAST_THE_LOG_BOUND, "--out", "/dev/full", "--log", log]), timeout=300)
        assert (code, err) == (1, "cannot write /dev/full: No space left on device\n")
    else:
        # the report to a FIFO nobody reads: once the log's temporary is filled, the tool waits
        # for a reader, and is stopped there
        fifo = tmp_path / "f"
        os.mkfifo(fifo)
        stop = stop_while_working([tool(), *PAST_THE_LOG_BOUND, "--out", fifo, "--log", log], signal.SIGTERM,
                                  until=blocked(), timeout=300)
        assert not stop.early, stop
        code, printed, err = stop.code, stop.out, stop.err
        assert (code, err) == (143, "the command was stopped by SIGTERM\n")
    assert printed == ""
    assert_untouched(tmp_path, files, extra=["f"] if end != "the report cannot be written" else [])
