"""The `vorn` command-line tool, driven as a user drives it: its runs, drawings and IR against what
`zuveve` gives for the same settings, its instance files and program arguments, its CSV dump, and
its exit statuses with the library's messages."""

import csv
import io
import json
import math
import os
import pathlib
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

import zuveve

from conftest import DATA, REPO, ARGS_FOR_IR

REPLICAS = REPO / "examples" / "replicas.json"
REPLAY = DATA / "replay.json"
SVG_NS = "{http://www.w3.org/2000/svg}"
PAIRED_IR = ("--workload pairs a .vn deployment with a workload file; an IR is a whole program "
             "already")
NEEDS_WORKLOAD = "6:3: the server needs a workload to run: give the workload's file, `--workload W.vn` (zuveve: `workload=`)"
HORIZON = "run: need 0 <= warmup < horizon"


def tool():
    """The built tool: VORN_CLI (scripts/test sets it), else the default build's."""
    named = os.environ.get("VORN_CLI")
    path = (pathlib.Path(named) if named else REPO / "build" / "cli" / "vorn").resolve()
    if not path.is_file():
        if named:
            pytest.fail(f"VORN_CLI names {named}, which is no file")
        pytest.skip("the vorn tool is not built (set VORN_CLI)")
    return path


def vorn(*args, cwd=None):
    """Runs the tool; its exit status, standard output and standard error."""
    done = subprocess.run([str(tool()), *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          timeout=120)
    return done.returncode, done.stdout, done.stderr


def ok(*args, cwd=None):
    code, out, err = vorn(*args, cwd=cwd)
    assert (code, err) == (0, ""), err
    return out


def failure(*args, cwd=None):
    """A library failure: status 1, nothing printed, the one message and a line feed on stderr."""
    code, out, err = vorn(*args, cwd=cwd)
    assert (code, out) == (1, ""), err
    assert err.endswith("\n") and not err.endswith("\n\n")
    return err[:-1]


def report_json(path=REPLICAS, **settings):
    return zuveve.run(zuveve.compile(path, **settings)).json() + "\n"


@pytest.fixture
def vn(tmp_path):
    """A deployment with a program argument `n` sizing its pool, and a workload file."""
    deployment = tmp_path / "m.vn"
    deployment.write_text(
        'use "std/args";\nfn main() {\n  let n = args.number("n", 4);\n  pool kv { cap (n); }\n'
        "  stage gpu : fifo(2);\n  server {\n    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  }\n}\n")
    workload = tmp_path / "w.vn"
    workload.write_text("workload {\n  arrive poisson (2);\n  session { turn; }\n}\n")
    return deployment, workload


def instance(tmp_path, text):
    path = tmp_path / "instance.json"
    path.write_text(text)
    return path


# --- Runs against the module ---------------------------------------------------------------------

@pytest.mark.parametrize("options, settings", [
    ([], {}),
    (["--horizon", "6", "--warmup", "1", "--arrivals", "10"], {"horizon": 6.0, "warmup": 1.0, "arrivals": 10}),
    (["--seed", "8", "--arrivals", "12"], {"seed": 8, "arrivals": 12}),
    (["--horizon=9.5", "--arrivals=20", "--seed=18446744073709551615"],
     {"horizon": 9.5, "arrivals": 20, "seed": 2**64 - 1}),
])
def test_run_json_is_what_the_module_reports(options, settings):
    assert ok("run", REPLICAS, "--json", *options) == report_json(**settings)


def test_seeds_give_different_runs():
    seven = ok("run", REPLICAS, "--json", "--seed", "7")
    eight = ok("run", REPLICAS, "--json", "--seed", "8")
    assert seven != eight
    assert (json.loads(seven)["seed"], json.loads(eight)["seed"]) == (7, 8)
    assert eight == report_json(seed=8)


def test_a_relative_trace_is_read_beside_the_program_file(tmp_path):
    # run from elsewhere: the trace named in the IR lies beside it, not in the current directory
    out = ok("run", REPLAY, "--json", cwd=tmp_path)
    assert out == report_json(REPLAY)
    assert json.loads(out)["arrivals"] > 0


def test_the_trace_example_reads_its_trace_beside_the_workload_file(tmp_path):
    # The workload names `trace.csv`, which lies in its own folder: the tool finds it from any
    # directory, and every one of the ten recorded conversations is replayed once.
    folder = REPO / "examples" / "trace"
    deployment, workload = folder / "deployment.vn", folder / "workload.vn"
    out = ok("run", deployment, "--workload", workload, "--json", "--horizon", "10000", "--arrivals", "10",
             cwd=tmp_path)
    assert out == zuveve.run(zuveve.compile(deployment, workload=workload, horizon=10000.0, arrivals=10)).json() + "\n"
    written = json.loads(out)
    assert (written["arrivals"], written["turns"]) == (10, 37)


def test_the_summary_shows_every_row_of_the_report():
    report = zuveve.run(zuveve.compile(REPLICAS, seed=3))
    text = ok("run", REPLICAS, "--seed", "3")
    lines = text.splitlines()
    assert lines[0].startswith(f"vorn {zuveve.__version__}, seed 3: horizon 20, warmup 2, end ")
    assert lines[1].startswith(f"events {report.events}, arrivals {report.arrivals}, "
                               f"sessions ended {report.ended}, turns {report.turns}, mean live ")

    def row(name):
        found = [line.split(None, 1)[1] for line in lines
                 if line.startswith("  ") and line.split(None, 1)[0] == name]
        assert len(found) == 1, name
        return found[0]

    for name, observed in [*report.client.items(), *report.observes.items()]:
        figures = row(name)
        if observed.count == 0:
            assert figures == "count 0", figures
            continue
        assert figures.startswith(f"count {observed.count}, mean "), figures
        assert " ± " in figures and ", p99 " in figures
    for name, gauge in report.gauges.items():
        assert re.fullmatch(r"mean \S+ ± \S+", row(name))
    for name, claim in report.claims.items():
        assert row(name) == claim.result
    for stage in report.stages:
        name = stage.name if stage.index is None else f"{stage.name}[{stage.index}]"
        assert row(name).startswith("utilization ")
    for pool in report.pools:
        assert re.fullmatch(rf"mean used \S+, admissions {pool.admissions}, evictions "
                            rf"{pool.evicted_entries}, preemptions {pool.preemptions}", row(pool.name))
    headings = [line for line in lines if line and not line.startswith(" ")][2:]
    assert headings == ["client", "observations", "gauges", "claims", "stages", "pools"]


# --- Instance files -------------------------------------------------------------------------------

def test_an_instance_supplies_the_settings_and_the_command_line_wins(tmp_path):
    path = instance(tmp_path, '{"horizon": 5, "warmup": 0.5, "seed": 11, "arrivals": 9}')
    assert ok("run", REPLICAS, "--json", "--instance", path) == report_json(
        horizon=5.0, warmup=0.5, seed=11, arrivals=9)
    # options given on the command line replace the file's, before or after it
    assert ok("run", REPLICAS, "--json", "--horizon", "7", "--instance", path, "--seed", "2") == report_json(
        horizon=7.0, warmup=0.5, seed=2, arrivals=9)
    # `vorn ir` applies them the same way
    written = json.loads(ok("ir", REPLICAS, "--instance", path, "--arrivals", "3"))
    assert (written["horizon"], written["warmup"], written["seed"], written["arrivals"]) == (5.0, 0.5, 11, 3)


@pytest.mark.parametrize("text, message", [
    ('{"horizon": 10,\n "hrizon": 3}',
     "unknown field `hrizon`, expected one of `horizon`, `warmup`, `seed`, `arrivals` at line 2 column 9"),
    ('{"seed": 3, "seed": 4}', "duplicate field `seed` at line 1 column 18"),
    ('{"seed": -3}', "invalid value: integer `-3`, expected a 64-bit unsigned integer at line 1 column 11"),
    ('{"arrivals": 1.5}', "invalid type: floating point `1.5`, expected a 64-bit unsigned integer at line 1 column 16"),
    ('{"horizon": "inf"}', 'invalid type: string "inf", expected a floating point number at line 1 column 17'),
    ('{"horizon": 5} 1', "trailing characters at line 1 column 16"),
    # what the options refuse, in their words
    ('{"horizon": -1}', "invalid value: `-1`, expected a finite number of seconds above 0 at line 1 column 14"),
    ('{"horizon": 0, "seed": 1}', "invalid value: `0`, expected a finite number of seconds above 0 at line 1 column 13"),
    ('{"warmup": -0.5}', "invalid value: `-0.5`, expected a finite number of seconds from 0 at line 1 column 15"),
    ('{"arrivals": 0}', "invalid value: `0`, expected an unsigned 64-bit integer from 1 at line 1 column 14"),
])
def test_a_faulty_instance_is_refused_in_place(tmp_path, text, message):
    path = instance(tmp_path, text)
    for command in ("run", "ir"):
        assert failure(command, REPLICAS, "--instance", path) == f"--instance {path}: {message}"


def test_an_instance_that_cannot_be_read(tmp_path):
    missing = tmp_path / "none.json"
    assert failure("run", REPLICAS, "--instance", missing) == (
        f"cannot read the instance file {missing}: No such file or directory")


def test_an_instance_warmup_past_the_horizon_gives_the_library_message(tmp_path):
    path = instance(tmp_path, '{"horizon": 0.5, "warmup": 1, "arrivals": 20}')
    assert failure("run", REPLICAS, "--instance", path) == HORIZON
    # the command line's horizon wins and puts the warm-up before it again
    assert ok("run", REPLICAS, "--json", "--instance", path, "--horizon", "6") == report_json(
        horizon=6.0, warmup=1.0, arrivals=20)


# --- Library failures, passed through unchanged ---------------------------------------------------

def module_message(call, *args, **kwargs):
    with pytest.raises(ValueError) as err:
        call(*args, **kwargs)
    return str(err.value)


def test_library_failures_are_the_module_messages(tmp_path, vn):
    deployment, workload = vn
    missing = tmp_path / "gone.json"
    cases = [
        (["run", REPLICAS, "--horizon", "1", "--warmup", "2"], zuveve.compile, (REPLICAS,), {"horizon": 1.0, "warmup": 2.0}),
        (["run", missing], zuveve.compile, (missing,), {}),
        (["ir", REPLICAS, "--workload", workload], zuveve.compile, (REPLICAS,), {"workload": workload}),
        (["run", deployment, "--horizon", "5"], zuveve.compile, (deployment,), {"horizon": 5.0}),
        (["draw", deployment], zuveve.draw, (deployment,), {}),
    ]
    hooks = pytest.importorskip("zuveve_test_hooks")
    for args, call, call_args, kwargs in cases:
        # The same message, where the module names its keywords for the tool's options.
        assert hooks.in_python_words(failure(*args)) == module_message(call, *call_args, **kwargs), args
    assert failure("run", deployment, "--horizon", "5").startswith(NEEDS_WORKLOAD + "\n6 |   server {")
    assert failure("ir", REPLICAS, "--workload", workload) == PAIRED_IR
    # the missing horizon: each asks for it in its own terms
    assert failure("run", deployment, "--workload", workload) == (
        f"{deployment} + {workload}: link error: no horizon: supply --horizon T or --instance FILE")
    assert module_message(zuveve.compile, deployment, workload=workload) == (
        f"{deployment} + {workload}: link error: no horizon: give compile() the keyword `horizon` (the simulated "
        "seconds a run stops at)")
    assert failure("run", REPLICAS, "--horizon", "1", "--warmup", "2") == HORIZON


@pytest.mark.parametrize("name, args", [
    ("n", ["run", REPLICAS, "--n", "4"]),
    ("n", ["run", REPLICAS, "--n=4"]),
    ("n", ["run", "--n", "4", REPLICAS]),
    ("rho", ["run", REPLICAS, "--rho", "2*3", "--json"]),
    ("n", ["run", REPLICAS, "--n", "-3"]),
    ("n", ["ir", REPLICAS, "--n", "4"]),
    ("n", ["draw", REPLICAS, "--n", "4", "--format", "svg"]),
])
def test_program_arguments_reach_the_library(name, args):
    # an IR takes none: the library's refusal, naming the argument, shows that they arrived as
    # program arguments, and that the option parser neither refused them nor took their values
    # for the file
    assert failure(*args) == f"`--{name}`: {ARGS_FOR_IR}"
    assert ARGS_FOR_IR == module_message(zuveve.compile, REPLICAS, sets={"n": 4})


def test_program_arguments_of_program_text_reach_the_compiler(vn):
    deployment, workload = vn
    pair = ["run", deployment, "--workload", workload, "--horizon", "5", "--json"]
    for n in ["3", "1 + 2"]:
        assert ok(*pair, "--n", n) == zuveve.run(zuveve.compile(
            deployment, workload=workload, horizon=5.0, sets={"n": n})).json() + "\n"
    assert failure(*pair, "--x", "3") == module_message(
        zuveve.compile, deployment, workload=workload, horizon=5.0, sets={"x": 3})
    assert failure(*pair, "--x", "3").endswith("unknown program argument `x`\n"
                                              "help: only inputs declared with `args.number` can be supplied; "
                                              "available arguments: n")
    assert failure(*pair, "--n", "1 +") == "invalid expression for program argument `n = 1 +`: 1:4: expected an expression, found Eof"


# --- Usage errors ---------------------------------------------------------------------------------

TOP_USAGE = "Usage: vorn COMMAND FILE [OPTIONS]  (COMMAND: run, draw or ir; vorn --help)"


def command_usage(command):
    return f"Usage: vorn {command} FILE [OPTIONS] [--NAME VALUE]...  (vorn {command} --help)"


@pytest.mark.parametrize("args, message", [
    ([], "a command is required: `run`, `draw` or `ir`"),
    (["simulate", REPLICAS], "unknown command `simulate`: the commands are `run`, `draw` and `ir`"),
    (["bogus"], "unknown command `bogus`: the commands are `run`, `draw` and `ir`"),
    (["--json", "run", REPLICAS], "option `--json` comes after the command and its FILE"),
])
def test_usage_errors_before_the_command(args, message):
    assert vorn(*args) == (2, "", f"{message}\n{TOP_USAGE}\n")


@pytest.mark.parametrize("args, message", [
    (["run"], "`vorn run` needs a FILE: the program: an IR file (.json) or program text (.vn)"),
    (["ir", "--seed", "3"], "`vorn ir` needs a FILE: the program: an IR file (.json) or program text (.vn)"),
    (["run", REPLICAS, "extra.json"], "stray argument `extra.json`: `vorn run` takes one FILE"),
    (["draw", REPLICAS, "--", "--json"], "stray argument `--json`: `vorn draw` takes one FILE"),
    (["run", REPLICAS, "--n"], "the program argument `--n` needs a value: write `--n VALUE`"),
    (["run", REPLICAS, "--n", "--json"], "the program argument `--n` needs a value: write `--n VALUE`"),
    (["run", REPLICAS, "--seed"], "option `--seed` needs a value: an unsigned 64-bit integer"),
    (["ir", REPLICAS, "--horizon"], "option `--horizon` needs a value: a finite number of seconds above 0"),
    (["run", REPLICAS, "--def"], "option `--def` needs a value: NAME=BODY, a definition's name and its body"),
    (["run", REPLICAS, "--trace"], "option `--trace` needs a value: the trace file"),
    (["run", REPLICAS, "--log"], "option `--log` needs a value: the log file to write"),
    (["draw", REPLICAS, "--out"], "option `--out` needs a value: the file to write"),
    (["run", REPLICAS, "--seed", "-1"], "option `--seed` takes an unsigned 64-bit integer, not `-1`"),
    (["run", REPLICAS, "--seed", "0x10"], "option `--seed` takes an unsigned 64-bit integer, not `0x10`"),
    (["run", REPLICAS, "--arrivals", "18446744073709551616"],
     "option `--arrivals` takes an unsigned 64-bit integer from 1, not `18446744073709551616`"),
    (["run", REPLICAS, "--horizon", "soon"], "option `--horizon` takes a finite number of seconds above 0, not `soon`"),
    (["run", REPLICAS, "--warmup="], "option `--warmup` takes a finite number of seconds from 0, not ``"),
    (["run", REPLICAS, "--def", "x"], "option `--def` takes NAME=BODY, a definition's name and its body, not `x`"),
    (["run", REPLICAS, "--def", "=3"], "option `--def` takes NAME=BODY, a definition's name and its body, not `=3`"),
    (["run", REPLICAS, "--horizon", "50", "--horizon", "60"], "option `--horizon` given twice"),
    (["run", REPLICAS, "--json", "--json"], "option `--json` given twice"),
    (["run", REPLICAS, "--out", "a", "--out=b"], "option `--out` given twice"),
    (["ir", REPLICAS, "--trace", "a.csv", "--trace", "b.csv"], "option `--trace` given twice"),
    (["run", REPLICAS, "--json=yes"], "option `--json` takes no value"),
    (["run", REPLICAS, "--format", "svg"], "option `--format` does not apply to `vorn run`"),
    (["ir", REPLICAS, "--json"], "option `--json` does not apply to `vorn ir`"),
    (["ir", REPLICAS, "--dump", "d.csv"], "option `--dump` does not apply to `vorn ir`"),
    (["ir", REPLICAS, "--log", "l.json"], "option `--log` does not apply to `vorn ir`"),
    (["draw", REPLICAS, "--horizon", "5"], "option `--horizon` does not apply to `vorn draw`"),
    (["run", REPLICAS, "--out", "same.txt", "--log", "same.txt"],
     "options `--out same.txt` and `--log same.txt` name the same file: give each its own"),
    (["run", REPLICAS, "--dump", "d/../same.csv", "--out", "./same.csv"],
     "options `--out ./same.csv` and `--dump d/../same.csv` name the same file: give each its own"),
    (["run", REPLICAS, "--log", "l.json", "--dump=l.json"],
     "options `--dump l.json` and `--log l.json` name the same file: give each its own"),
    (["run", REPLICAS, "--dump", "-"],
     "option `--dump -` writes to standard output, where the report goes: give `--out F` for the report"),
    (["run", REPLICAS, "--log", "-", "--json"],
     "option `--log -` writes to standard output, where the report goes: give `--out F` for the report"),
    (["run", REPLICAS, "--out", "-", "--log", "-"], "options `--out` and `--log` both write to standard output"),
    (["run", REPLICAS, "--out", "o.txt", "--log", "-", "--dump", "-"],
     "options `--dump` and `--log` both write to standard output"),
    (["run", REPLICAS, "--version"], "option `--version` comes before the command: `vorn --version`"),
    (["run", REPLICAS, "-x"], "unknown option `-x`"),
    # program arguments given twice, like the tool's own options
    (["run", REPLICAS, "--n", "3", "--n=4"], "the program argument `--n` given twice"),
    (["ir", "--rho=1", REPLICAS, "--rho", "1"], "the program argument `--rho` given twice"),
    # a name close to one of the tool's options, on an IR file, which takes no program argument
    (["run", REPLICAS, "--horizn", "5"], "unknown option `--horizn`: did you mean `--horizon`?"),
    (["ir", REPLICAS, "--Seed", "4"], "unknown option `--Seed`: did you mean `--seed`?"),
    (["draw", REPLICAS, "--FORMAT=svg"], "unknown option `--FORMAT`: did you mean `--format`?"),
    (["run", REPLICAS, "--arivals", "5"], "unknown option `--arivals`: did you mean `--arrivals`?"),
    # values the tool's own options refuse
    (["draw", REPLICAS, "--format", "SVG"], "option `--format` takes tikz or svg, not `SVG`"),
    (["draw", REPLICAS, "--format=pdf"], "option `--format` takes tikz or svg, not `pdf`"),
    (["run", REPLICAS, "--out", ""], "option `--out` takes the file to write, not ``"),
    (["run", REPLICAS, "--dump="], "option `--dump` takes the CSV file to write, not ``"),
    (["ir", REPLICAS, "--trace", ""], "option `--trace` takes the trace file, not ``"),
    *[(["run", REPLICAS, "--horizon", value], f"option `--horizon` takes a finite number of seconds above 0, not `{value}`")
      for value in ("inf", "-inf", "nan", "0", "-0", "-1", "1e400")],
    *[(["ir", REPLICAS, "--warmup", value], f"option `--warmup` takes a finite number of seconds from 0, not `{value}`")
      for value in ("inf", "nan", "-1")],
    # a long word is quoted by its first 120 characters
    (["run", REPLICAS, "é" * 300], f"stray argument `{'é' * 120}…`: `vorn run` takes one FILE"),
    (["run", REPLICAS, "--seed", "9" * 400], f"option `--seed` takes an unsigned 64-bit integer, not `{'9' * 120}…`"),
    (["run", REPLICAS, "--" + "n" * 200, "1", "--" + "n" * 200, "2"], f"the program argument `--{'n' * 120}…` given twice"),
])
def test_usage_errors_of_a_command(args, message):
    # one line in the tool's words, then the command's usage line; nothing on standard output
    assert vorn(*args) == (2, "", f"{message}\n{command_usage(args[0])}\n")


def test_a_misspelt_option_on_program_text_is_proposed_unless_the_program_declares_it(tmp_path, vn):
    deployment, workload = vn
    pair = ["run", deployment, "--workload", workload, "--horizon", "5"]
    for typo, option in [("horizn", "horizon"), ("Seed", "seed"), ("JSON", "json")]:
        assert vorn(*pair, f"--{typo}", "4") == (
            2, "", f"unknown option `--{typo}`: did you mean `--{option}`?\n{command_usage('run')}\n")
    # a name far from every option stays the library's refusal
    code, out, err = vorn(*pair, "--zeta", "4")
    assert (code, out) == (1, "") and "unknown program argument `zeta`" in err
    # a program that declares a name close to an option takes it
    declared = tmp_path / "seeds.vn"
    declared.write_text(deployment.read_text().replace('args.number("n", 4)', 'args.number("seeds", 4)'))
    assert vorn("ir", declared, "--workload", workload, "--horizon", "5", "--seeds", "3")[0] == 0


def test_two_outputs_naming_one_file_are_refused_before_anything_runs(tmp_path):
    real = tmp_path / "real.txt"
    real.write_text("prior\n")
    (tmp_path / "link.txt").symlink_to(real)
    (tmp_path / "sub").mkdir()
    for options in (["--out", "link.txt", "--log", real],
                    ["--dump", "sub/../real.txt", "--log", "real.txt"],
                    ["--out", real, "--dump", "sub/../link.txt"]):
        code, out, err = vorn("run", REPLICAS, *options, cwd=tmp_path)
        assert (code, out) == (2, ""), err
        first, second = err.splitlines()
        assert "name the same file" in first and second == command_usage("run")
        assert sorted(os.listdir(tmp_path)) == ["link.txt", "real.txt", "sub"]
        assert real.read_text() == "prior\n" and (tmp_path / "link.txt").is_symlink()


def test_a_reserved_name_declared_by_a_program_keeps_the_library_message(tmp_path, vn):
    deployment, workload = vn
    reserved = tmp_path / "reserved.vn"
    reserved.write_text(deployment.read_text().replace('"n"', '"seed"'))
    args = ["run", reserved, "--workload", workload, "--horizon", "5"]
    assert failure(*args) == module_message(zuveve.compile, reserved, workload=workload, horizon=5.0)
    assert "argument name `seed` is the interpreter's option `--seed`" in failure(*args)


def test_help_and_version():
    out = ok("--help")
    assert "Usage: vorn" in out
    for command in ("run", "draw", "ir"):
        assert re.search(rf"^\s+{command}\s", out, re.M), command
    helps = {command: ok(command, "--help") for command in ("run", "draw", "ir")}
    assert ok("run", REPLICAS, "--seed", "3", "-h") == helps["run"]
    options = {
        "run": ["--workload W", "--horizon T", "--warmup T", "--seed N", "--arrivals N", "--instance F",
                "--trace F", "--def NAME=BODY", "--json", "--dump F", "--log F", "--out F"],
        "draw": ["--workload W", "--trace F", "--def NAME=BODY", "--format FORMAT", "--out F"],
        "ir": ["--workload W", "--horizon T", "--warmup T", "--seed N", "--arrivals N", "--instance F",
               "--trace F", "--def NAME=BODY", "--out F"],
    }
    every = {option.split()[0] for listed in options.values() for option in listed}
    for command, listed in options.items():
        text = helps[command]
        assert text.splitlines()[2] == command_usage(command)
        assert "FILE" in text and "--NAME VALUE" in text
        shown = {m.group(1) for m in re.finditer(r"^  (--\S+(?: \S+)?)  ", text, re.M)}
        assert set(listed) <= shown, command
        assert not (every - {o.split()[0] for o in listed}) & {o.split()[0] for o in shown}, command
    assert "2000000 events" in helps["run"]
    # an IR file keeps its own seed and warm-up, so the help gives no default for it
    first = ok("run", REPLICAS).splitlines()[0]
    assert ", seed 7:" in first and ", warmup 2," in first
    for command in ("run", "ir"):
        for option in ("--seed N", "--warmup T"):
            line = next(line for line in helps[command].splitlines() if line.startswith(f"  {option} "))
            assert re.search(r"\(program text: default \d; an IR file keeps its own\)$", line), line
    assert ok("--version") == zuveve.__version__ + "\n"


# --- The dump -------------------------------------------------------------------------------------

def test_the_dump_holds_every_sample_and_change_point(tmp_path):
    dump = tmp_path / "samples.csv"
    out = ok("run", REPLICAS, "--json", "--seed", "5", "--dump", dump)
    report = zuveve.run(zuveve.compile(REPLICAS, seed=5))
    assert out == report.json() + "\n"
    text = dump.read_text()
    assert text.startswith("kind,name,time,session,turn,value\n")
    rows = list(csv.DictReader(io.StringIO(text)))
    expected = []
    for kind, observes in (("observe", report.observes), ("client", report.client)):
        for name, observed in observes.items():
            assert len(observed.samples) == observed.count
            expected += [(kind, name, t, str(s), str(n), v) for t, s, n, v in
                         zip(observed.times, observed.sessions, observed.turns, observed.samples)]
    for name, gauge in report.gauges.items():
        expected += [("gauge", name, t, "", "", v) for t, v in zip(gauge.times, gauge.values)]
    got = [(r["kind"], r["name"], float(r["time"]), r["session"], r["turn"], float(r["value"])) for r in rows]
    assert got == expected
    counted = sum(o.count for o in [*report.observes.values(), *report.client.values()])
    assert sum(1 for r in rows if r["kind"] != "gauge") == counted > 0
    assert any(r["kind"] == "gauge" for r in rows)


def test_dumped_names_are_quoted_as_csv_fields(tmp_path):
    program = json.loads(REPLICAS.read_text())
    program["observes"][0] = 'rep,li"ca'
    path = tmp_path / "quoted.json"
    path.write_text(json.dumps(program, indent=2))
    dump = tmp_path / "samples.csv"
    ok("run", path, "--dump", dump)
    observed = zuveve.run(zuveve.compile(path)).observes['rep,li"ca']
    rows = [r for r in csv.DictReader(io.StringIO(dump.read_text())) if r["kind"] == "observe"]
    assert [float(r["value"]) for r in rows] == observed.samples
    assert {r["name"] for r in rows} == {'rep,li"ca'}
    assert '"rep,li""ca"' in dump.read_text()


@pytest.mark.parametrize("args", [["run", REPLICAS], ["run", REPLICAS, "--json"], ["draw", REPLICAS], ["ir", REPLICAS],
                                  ["ir", REPLICAS, "--out", "-"],
                                  ["run", REPLICAS, "--out", "/dev/null", "--dump", "-"],
                                  ["run", REPLICAS, "--out", "/dev/null", "--log", "-"]])
def test_a_full_standard_output_fails_the_command(args):
    with open("/dev/full", "w") as full:
        done = subprocess.run([str(tool()), *map(str, args)], stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    assert done.returncode == 1
    # /dev/null, named by its path, can fail on its own too: it is written first
    sent = " (already sent: the report to /dev/null)" if "/dev/null" in args else ""
    assert done.stderr == f"cannot write the standard output: No space left on device{sent}\n"


def test_a_dump_that_cannot_be_written(tmp_path):
    target = tmp_path / "no" / "such" / "dir.csv"
    assert failure("run", REPLICAS, "--dump", target) == f"cannot write {target}: No such file or directory"


# --- IR and drawings ------------------------------------------------------------------------------

def test_ir_reads_back_and_runs_to_the_same_report():
    options = ["--seed", "4", "--horizon", "12", "--arrivals", "30"]
    written = ok("ir", REPLICAS, *options)
    assert written == zuveve.compile(REPLICAS, seed=4, horizon=12.0, arrivals=30).to_json()
    program = zuveve.Program.from_json(written)
    assert zuveve.run(program).json() + "\n" == ok("run", REPLICAS, "--json", *options)


def test_draw_prints_the_module_drawing():
    svg = ok("draw", REPLICAS, "--format", "svg")
    assert svg == zuveve.draw(REPLICAS, format="svg")
    root = ET.fromstring(svg)
    assert root.tag == SVG_NS + "svg"
    assert "#client" in {g.get("data-node") for g in root.iter() if g.get("data-node")}
    tikz = ok("draw", REPLICAS)
    assert tikz == zuveve.draw(REPLICAS) == ok("draw", REPLICAS, "--format", "tikz")
    assert tikz.startswith("% Generated by `vorn draw --format tikz`.")


# --- Traces, definitions, logs and output files ----------------------------------------------------

TRACE = ("session,turn,new,out,think,forced\n"
         "1,1,40,8,0\n1,2,25,6,0.5\n2,1,12,30,0\n3,1,60,4,0\n3,2,10,10,0.25\n3,3,5,5,0\n")


def test_a_trace_option_replaces_the_program_trace(tmp_path):
    (tmp_path / "mine.csv").write_text(TRACE)
    for seed in ("1", "9"):
        # a relative path is read from the current directory, not beside the program
        out = ok("run", REPLAY, "--json", "--seed", seed, "--trace", "mine.csv", cwd=tmp_path)
        assert out == report_json(REPLAY, seed=int(seed), trace=tmp_path / "mine.csv")
        assert out != report_json(REPLAY, seed=int(seed))
    written = json.loads(ok("ir", REPLAY, "--trace", "mine.csv", cwd=tmp_path))
    # written to standard output, the IR names it absolute
    assert written["trace"] == str((tmp_path / "mine.csv").resolve())
    # the drawing's caption names the trace the sessions' turns are replayed from: the option's
    drawn = ok("draw", REPLAY, "--trace", "mine.csv", cwd=tmp_path)
    (tmp_path / "replay.json").write_text(REPLAY.read_text().replace('"two_sessions.csv"', '"mine.csv"'))
    assert drawn == zuveve.draw(tmp_path / "replay.json") != zuveve.draw(REPLAY)
    assert "replaying mine.csv" in drawn


@pytest.mark.parametrize("name, text", [
    ("absent.csv", None),
    ("short.csv", "session,turn,new,out,think,forced\n1,1,10\n"),
])
def test_a_trace_that_cannot_be_read_gives_the_reader_message(tmp_path, name, text):
    path = tmp_path / name
    if text is not None:
        path.write_text(text)
    with pytest.raises(ValueError) as err:
        zuveve.run(zuveve.compile(REPLAY, trace=path))
    assert failure("run", REPLAY, "--trace", path) == str(err.value)
    relative = failure("run", REPLAY, "--trace", name, cwd=tmp_path)
    assert relative == str(err.value).replace(str(path), name)
    assert relative.startswith((f"cannot read trace {name}: ", f"trace {name}: "))


@pytest.fixture
def defined(tmp_path, vn):
    """The deployment of `vn` with its server count given by the definition `width`."""
    deployment, workload = vn
    path = tmp_path / "defined.vn"
    path.write_text("def width() { 2 }\n" + deployment.read_text().replace("fifo(2)", "fifo(width())"))
    return path, workload


def test_a_def_option_gives_a_definition_its_body(defined):
    deployment, workload = defined
    pair = ["--workload", workload, "--horizon", "30", "--seed", "4"]

    def module(defs):
        return zuveve.compile(deployment, workload=workload, horizon=30.0, seed=4, defs=defs)

    plain = ok("run", deployment, *pair, "--json")
    assert plain == zuveve.run(module({})).json() + "\n"
    for options, defs in [(["--def", "width=1"], {"width": "1"}),
                          (["--def=width=1 + 0"], {"width": "1 + 0"}),
                          (["--def", "width=5", "--def", "width=1"], {"width": "1"})]:
        out = ok("run", deployment, *pair, "--json", *options)
        assert out == zuveve.run(module(defs)).json() + "\n", options
        assert out != plain
        written = json.loads(ok("ir", deployment, *pair, *options))
        assert written["stages"][0]["kind"] == {"Fifo": 1}
        assert ok("draw", deployment, "--workload", workload, *options) == zuveve.draw(
            deployment, workload=workload, defs=defs)


@pytest.mark.parametrize("body_option, defs", [
    ("nothing=3", {"nothing": "3"}),
    ("width=1 +", {"width": "1 +"}),
    ("bad name=1", {"bad name": "1"}),
])
def test_a_def_option_is_checked_as_the_module_checks_defs(defined, body_option, defs):
    deployment, workload = defined
    args = ["--workload", workload, "--horizon", "5"]
    want = module_message(zuveve.compile, deployment, workload=workload, horizon=5.0, defs=defs)
    assert failure("run", deployment, *args, "--def", body_option) == want
    assert failure("ir", deployment, *args, "--def", body_option) == want


def test_a_def_option_is_refused_for_an_ir_file():
    from conftest import DEFS_FOR_IR
    for command in ("run", "ir", "draw"):
        assert failure(command, REPLICAS, "--def", "rate=3") == DEFS_FOR_IR
    assert module_message(zuveve.compile, REPLICAS, defs={"rate": "3"}) == DEFS_FOR_IR


def test_the_log_holds_the_run_events(tmp_path):
    log_path = tmp_path / "run.log.json"
    summary = ok("run", REPLICAS, "--seed", "5", "--log", log_path)
    assert summary == ok("run", REPLICAS, "--seed", "5")
    log = json.loads(log_path.read_text())
    report = zuveve.run(zuveve.compile(REPLICAS, seed=5))
    assert log["truncated"] is False
    assert [s["name"] for s in log["stages"]] == [s.name for s in report.stages]
    assert [p["name"] for p in log["pools"]] == [p.name for p in report.pools]
    kinds = [e["ev"] for e in log["events"]]
    assert kinds.count("arrive") == report.arrivals
    # the report counts the sessions that ended after the warm-up
    assert sum(1 for e in log["events"] if e["ev"] == "end" and e["t"] > report.warmup) == report.ended > 0
    assert kinds.count("end") > report.ended
    assert kinds.count("run") > 0 and kinds.count("done") > 0
    times = [e["t"] for e in log["events"]]
    assert times == sorted(times) and times[-1] <= report.end
    # with --json the report embeds the same log, and is otherwise the module's report
    out = json.loads(ok("run", REPLICAS, "--seed", "5", "--json", "--log", tmp_path / "again.json"))
    assert out.pop("log") == log == json.loads((tmp_path / "again.json").read_text())
    assert out == json.loads(report.json())


def test_a_log_past_its_bound_says_how_much_it_left_out(tmp_path):
    # about seven events per arrival: a run of 400,000 arrivals passes two million events
    log_path = tmp_path / "long.json"
    code, out, err = vorn("run", REPLICAS, "--horizon", "1e9", "--arrivals", "400000", "--log", log_path)
    assert code == 0, err
    log = json.loads(log_path.read_text())
    assert log["truncated"] is True and len(log["events"]) == 2_000_000
    left = re.fullmatch(r"warning: the run log holds the first 2000000 events of the run; (\d+) later ones were "
                        r"left out \(the log says \"truncated\":true\)\n", err)
    assert left and int(left.group(1)) > 0
    events = int(re.search(r"^events (\d+),", out, re.M).group(1))
    assert events > 0


@pytest.mark.parametrize("args", [
    ["run", REPLICAS, "--seed", "3"],
    ["run", REPLICAS, "--json"],
    ["ir", REPLICAS, "--arrivals", "4"],
    ["draw", REPLICAS, "--format", "svg"],
])
def test_out_holds_what_the_command_prints(tmp_path, args):
    target = tmp_path / "result.txt"
    target.write_text("an older result\n")
    assert ok(*args, "--out", target) == ""
    assert target.read_text() == ok(*args)
    assert sorted(os.listdir(tmp_path)) == ["result.txt"]
    # relative to the current directory, and a new file
    assert ok(*args, "--out", "new.txt", cwd=tmp_path) == ""
    assert (tmp_path / "new.txt").read_text() == target.read_text()


@pytest.mark.parametrize("args", [
    ["run", REPLICAS, "--seed", "3"],
    ["run", REPLICAS, "--json"],
    ["ir", REPLICAS],
    ["draw", REPLICAS, "--format", "svg"],
])
def test_a_dash_is_standard_output(tmp_path, args):
    assert ok(*args, "--out", "-", cwd=tmp_path) == ok(*args) != ""
    assert os.listdir(tmp_path) == []


def test_the_dump_and_the_log_to_standard_output(tmp_path):
    summary = tmp_path / "summary.txt"
    dump_file, log_file = tmp_path / "d.csv", tmp_path / "l.json"
    ok("run", REPLICAS, "--seed", "4", "--dump", dump_file, "--log", log_file)
    assert ok("run", REPLICAS, "--seed", "4", "--dump", "-", "--log", log_file, "--out", summary) == dump_file.read_text()
    assert summary.read_text() == ok("run", REPLICAS, "--seed", "4")
    assert ok("run", REPLICAS, "--seed", "4", "--log", "-", "--out", summary) == log_file.read_text()
    assert "-" not in os.listdir(tmp_path) and "-" not in os.listdir(".")


def test_a_failing_command_leaves_its_files_as_they_were(tmp_path):
    files = {name: tmp_path / name for name in ("out.txt", "dump.csv", "log.json")}
    for name, path in files.items():
        path.write_text(f"prior {name}\n")
    options = ["--out", files["out.txt"], "--dump", files["dump.csv"], "--log", files["log.json"]]
    assert failure("run", REPLICAS, "--horizon", "1", "--warmup", "2", *options) == HORIZON
    assert failure("run", REPLICAS, "--horizon", "5", "--arrivals", "100000", *options).startswith("run: horizon 5 reached")
    # a file that cannot be written fails the command, and the others are not replaced either
    blocked = tmp_path / "no" / "such" / "out.txt"
    assert failure("run", REPLICAS, "--dump", files["dump.csv"], "--out", blocked) == (
        f"cannot write {blocked}: No such file or directory")
    for name, path in files.items():
        assert path.read_text() == f"prior {name}\n"
    assert sorted(os.listdir(tmp_path)) == sorted(files)


def test_out_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    kept = tmp_path / "kept.txt"
    kept.write_text("older\n")
    kept.chmod(0o600)
    assert ok("ir", REPLICAS, "--out", kept) == ""
    assert (kept.read_text(), kept.stat().st_mode & 0o777) == (ok("ir", REPLICAS), 0o600)
    fresh = tmp_path / "fresh.txt"
    assert ok("ir", REPLICAS, "--out", fresh) == ""
    umask = os.umask(0)
    os.umask(umask)
    assert fresh.stat().st_mode & 0o777 == 0o666 & ~umask
    assert failure("ir", REPLICAS, "--out", tmp_path) == f"cannot write {tmp_path}: Is a directory"
    assert sorted(os.listdir(tmp_path)) == ["fresh.txt", "kept.txt"]


def test_out_to_a_device_writes_through_it(tmp_path):
    assert ok("run", REPLICAS, "--out", "/dev/null", "--dump", "/dev/null") == ""
    code, out, err = vorn("ir", REPLICAS, "--out", "/dev/full")
    assert (code, out, err) == (1, "", "cannot write /dev/full: No space left on device\n")


# --- The summary's numbers ----------------------------------------------------------------------

def fig(x):
    """A figure as the summary shows it: six significant digits, `-` for one without value."""
    if not math.isfinite(x):
        return "-"
    return "0" if x == 0 else f"{x:.6g}"


def expected_summary_rows(report):
    """The figures of each summary row, from the report's full-precision values."""
    rows = {}
    for name, o in [*report.client.items(), *report.observes.items()]:
        rows[name] = f"count {o.count}, mean {fig(o.mean)} ± {fig(o.ci)}, p99 {fig(o.p99)}" if o.count else "count 0"
    for name, g in report.gauges.items():
        rows[name] = f"mean {fig(g.mean)} ± {fig(g.ci)}"
    for s in report.stages:
        name = s.name if s.index is None else f"{s.name}[{s.index}]"
        rows[name] = f"utilization {fig(s.utilization)}, throughput {fig(s.throughput)}, mean wait {fig(s.mean_wait)}"
    for name, c in report.claims.items():
        rows[name] = c.result if c.note is None else f"{c.result} ({c.note})"
    for p in report.pools:
        name = p.name if p.index is None else f"{p.name}[{p.index}]"
        rows[name] = (f"mean used {fig(p.mean_used)}, admissions {p.admissions}, evictions {p.evicted_entries}, "
                      f"preemptions {p.preemptions}" + (f", rejected {p.rejected}" if p.rejected else ""))
    return rows


@pytest.mark.parametrize("options, settings", [
    (["--seed", "3"], {"seed": 3}),
    (["--seed", "4", "--horizon", "200"], {"seed": 4, "horizon": 200.0}),
    # too few samples for a half-width, and a replica that serves nothing
    (["--arrivals", "2", "--horizon", "1e6", "--warmup", "0"], {"arrivals": 2, "horizon": 1e6, "warmup": 0.0}),
])
def test_summary_figures_have_six_significant_digits(options, settings):
    for path in (REPLICAS, REPLAY):
        report = zuveve.run(zuveve.compile(path, **settings))
        text = ok("run", path, *options)
        lines = text.splitlines()
        assert lines[0] == (f"vorn {zuveve.__version__}, seed {report.seed}: horizon {fig(report.horizon)}, "
                            f"warmup {fig(report.warmup)}, end {fig(report.end)}")
        assert lines[1].endswith(f", mean live {fig(report.mean_live)}")
        shown = {line.split(None, 1)[0]: line.split(None, 1)[1] for line in lines if line.startswith("  ")}
        assert shown == expected_summary_rows(report)
        assert "nan" not in text.lower() and "inf" not in text


def test_figures_without_value_show_as_a_dash():
    text = ok("run", REPLICAS, "--arrivals", "2", "--horizon", "1e6", "--warmup", "0")
    report = zuveve.run(zuveve.compile(REPLICAS, arrivals=2, horizon=1e6, warmup=0.0))
    idle = [s for s in report.stages if s.completed == 0]
    assert idle and all(math.isnan(s.mean_wait) for s in idle)
    for s in idle:
        assert re.search(rf"^  {re.escape(s.name)}\[{s.index}\] +utilization 0, throughput 0, mean wait -$",
                         text, re.M)
    assert any(math.isinf(o.ci) or math.isnan(o.ci) for o in report.client.values() if o.count)
    assert re.search(r" ± -, p99 ", text)
    # the JSON keeps every digit
    full = json.loads(ok("run", REPLICAS, "--json", "--seed", "3"))
    assert full["mean_live"] == zuveve.run(zuveve.compile(REPLICAS, seed=3)).mean_live
    assert len(repr(full["mean_live"])) > 10


def test_a_zero_of_either_sign_shows_as_0(tmp_path, vn):
    deployment, workload = vn
    signed = tmp_path / "signed.vn"
    signed.write_text(deployment.read_text().replace("server {\n", "server {\n    observe negz = -0 * n;\n"))
    options = ["--horizon", "30", "--seed", "2"]
    report = zuveve.run(zuveve.compile(signed, workload=workload, horizon=30.0, seed=2))
    negz = report.observes["negz"]
    assert negz.count > 0 and math.copysign(1, negz.p99) == -1 and negz.p99 == 0
    text = ok("run", signed, "--workload", workload, *options)
    assert re.search(r"^  negz +count \d+, mean 0 ± 0, p99 0$", text, re.M), text
    assert "-0" not in text
    # the JSON keeps the sign, as the module writes it
    shown = ok("run", signed, "--workload", workload, "--json", *options)
    assert shown == report.json() + "\n"
    assert re.search(r'"negz":\{[^}]*"p99":-0[,}]', shown)


def test_the_readme_shows_the_summary_the_tool_prints():
    readme = (REPO / "README.md").read_text()
    after = readme.split("The summary of `vorn run examples/replicas.json` reads:\n\n", 1)[1]
    block = re.match(r"((?:    .*\n|\n)+)", after).group(1).rstrip("\n") + "\n"
    shown = "".join(line[4:] + "\n" for line in block.splitlines())
    assert shown == ok("run", REPLICAS)
