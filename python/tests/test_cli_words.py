"""The tool's words after a command: a near miss or a one-dash spelling of one of its options is
proposed as it is before the command (a word the program declares as its argument stays the
program's), `--version` is told where it goes, the missing horizon is asked for by the tool's own
options, `--arrivals` says what it does, and a stage of `fifo(inf)` is refused at the stage with a
pointer to `delay` (in the tool and the module alike)."""

import pytest

import zuveve

from conftest import REPO
from test_cli import REPLICAS, command_usage, ok, vorn

DEPLOYMENT = REPO / "examples" / "trace" / "deployment.vn"
WORKLOAD = REPO / "examples" / "trace" / "workload.vn"
BEFORE = " It comes before the command: `vorn --version`"

# The files of each command: program text (whose arguments the compile checks) and an IR file
# (which takes none).
FILES = {
    "text": [DEPLOYMENT, "--workload", WORKLOAD],
    "ir": [REPLICAS],
}

# The word (or words) after the command and its file, and the message.
WORDS = [
    (["--version"], "option `--version` comes before the command: `vorn --version`"),
    (["--vesion"], f"unknown option `--vesion`: did you mean `--version`?{BEFORE}"),
    (["--vesion", "1"], f"unknown option `--vesion`: did you mean `--version`?{BEFORE}"),
    (["--versio"], f"unknown option `--versio`: did you mean `--version`?{BEFORE}"),
    (["--versio=2"], f"unknown option `--versio`: did you mean `--version`?{BEFORE}"),
    (["-version"], f"unknown option `-version`: did you mean `--version`?{BEFORE}"),
    (["--lgo", "x"], "unknown option `--lgo`: did you mean `--log`?"),
    (["--lgo"], "unknown option `--lgo`: did you mean `--log`?"),
    (["-lgo", "x"], "unknown option `-lgo`: did you mean `--log`?"),
    (["--jsno"], "unknown option `--jsno`: did you mean `--json`?"),
    (["--hroizon", "5"], "unknown option `--hroizon`: did you mean `--horizon`?"),
    (["--seeed", "5"], "unknown option `--seeed`: did you mean `--seed`?"),
    (["-out", "x.txt"], "unknown option `-out`: did you mean `--out`?"),
]


@pytest.mark.parametrize("command", ["run", "draw", "ir"])
@pytest.mark.parametrize("file", FILES)
@pytest.mark.parametrize("words, message", WORDS, ids=[" ".join(w) for w, _ in WORDS])
def test_words_after_the_command_are_proposed_the_option_meant(command, file, words, message):
    settings = ["--horizon", "5"] if command != "draw" else []
    code, out, err = vorn(command, *FILES[file], *settings, *words)
    assert (code, out, err) == (2, "", f"{message}\n{command_usage(command)}\n")


@pytest.mark.parametrize("name", ["lgo", "vesion", "versio", "jsno"])
def test_a_name_the_program_declares_is_its_argument(tmp_path, name):
    deployment = tmp_path / "m.vn"
    deployment.write_text(DEPLOYMENT.read_text().replace(
        "fn main() {", f'use "std/args";\nfn main() {{\n  let {name} = args.number("{name}", 1);', 1))
    words = ["ir", deployment, "--workload", WORKLOAD, "--horizon", "10"]
    assert ok(*words, f"--{name}", "3") == ok(*words)


def test_the_missing_horizon_is_asked_for_in_the_tools_terms():
    code, out, err = vorn("run", DEPLOYMENT, "--workload", WORKLOAD)
    assert (code, out) == (1, "")
    assert err == f"{DEPLOYMENT} + {WORKLOAD}: link error: no horizon: supply --horizon T or --instance FILE\n"
    # the module says it in its own words
    with pytest.raises(ValueError) as raised:
        zuveve.compile(DEPLOYMENT, workload=WORKLOAD)
    assert "compile()" in str(raised.value) and "--horizon" not in str(raised.value)


@pytest.mark.parametrize("command", ["run", "ir"])
def test_the_help_of_arrivals_says_what_the_run_does(command):
    lines = [line for line in ok(command, "--help").splitlines() if line.lstrip().startswith("--arrivals N")]
    assert len(lines) == 1
    assert lines[0].split("  ")[-1].strip() == (
        "let N sessions arrive (poisson and renewal workloads), then end the run when the last of them "
        "ends; a run that reaches the horizon first fails")


# --- A stage of `fifo(inf)` ----------------------------------------------------------------------------

FIFO_DEPLOYMENT = """fn main() {
  pool kv { cap (1e9); }
  stage d : fifo(SERVERS);
  server {
    hold kv (cost(kv, 1)) { run d (cost(d, 0.5)); }
  }
}
"""
FIFO_WORKLOAD = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n"
HELP = "help: a stage without contention, where every job starts at once, is a delay stage: `stage d : delay;`"


def fifo_refusal(label, servers):
    return (f"{label}: 3:9: link error: stage `d`: fifo servers must be a positive integer\n"
            f"3 |   stage d : fifo({servers});\n"
            "  |         ^\n"
            f"{HELP}")


@pytest.mark.parametrize("servers", ["inf", "0", "1.5"])
def test_a_fifo_without_a_whole_number_of_servers_is_refused_at_its_stage(tmp_path, servers):
    deployment = tmp_path / "a.vn"
    deployment.write_text(FIFO_DEPLOYMENT.replace("SERVERS", servers))
    workload = tmp_path / "w.vn"
    workload.write_text(FIFO_WORKLOAD)
    for command, settings in (("run", ["--horizon", "5"]), ("ir", ["--horizon", "5"]), ("draw", [])):
        code, out, err = vorn(command, deployment, "--workload", workload, *settings)
        assert (code, out) == (1, ""), command
        assert err == fifo_refusal(deployment, servers) + "\n", command
    with pytest.raises(ValueError) as raised:
        zuveve.compile(deployment, workload=workload, horizon=5)
    assert str(raised.value) == fifo_refusal(deployment, servers)
    # and it runs as a delay stage, as the help says
    deployment.write_text(FIFO_DEPLOYMENT.replace("fifo(SERVERS)", "delay"))
    assert zuveve.run(zuveve.compile(deployment, workload=workload, horizon=5)).json()
