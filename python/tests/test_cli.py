"""The `vorn` command-line tool, driven as a user drives it: its runs, drawings and IR against what
`zuveve` gives for the same settings, its instance files and program arguments, its CSV dump, and
its exit statuses with the library's messages."""

import csv
import io
import json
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
])
def test_a_faulty_instance_is_refused_in_place(tmp_path, text, message):
    path = instance(tmp_path, text)
    for command in ("run", "ir"):
        assert failure(command, REPLICAS, "--instance", path) == f"--instance {path}: {message}"


def test_an_instance_that_cannot_be_read(tmp_path):
    missing = tmp_path / "none.json"
    assert failure("run", REPLICAS, "--instance", missing) == f"cannot read {missing}: No such file or directory"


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
        (["run", deployment, "--workload", workload], zuveve.compile, (deployment,), {"workload": workload}),
        (["draw", deployment], zuveve.draw, (deployment,), {}),
        (["draw", REPLICAS, "--format", "pdf"], zuveve.draw, (REPLICAS,), {"format": "pdf"}),
        (["draw", REPLICAS, "--format", "SVG"], zuveve.draw, (REPLICAS,), {"format": "SVG"}),
    ]
    for args, call, call_args, kwargs in cases:
        assert failure(*args) == module_message(call, *call_args, **kwargs), args
    assert failure("run", deployment, "--horizon", "5").startswith(NEEDS_WORKLOAD + "\n6 |   server {")
    assert failure("ir", REPLICAS, "--workload", workload) == PAIRED_IR
    assert failure("run", REPLICAS, "--horizon", "1", "--warmup", "2") == HORIZON


@pytest.mark.parametrize("args", [
    ["run", REPLICAS, "--n", "4"],
    ["run", REPLICAS, "--n=4"],
    ["run", "--n", "4", REPLICAS],
    ["run", REPLICAS, "--rate", "2*3", "--json"],
    ["run", REPLICAS, "--n", "-3"],
    ["ir", REPLICAS, "--n", "4"],
    ["draw", REPLICAS, "--n", "4", "--format", "svg"],
])
def test_program_arguments_reach_the_library(args):
    # an IR takes none: the library's refusal shows that they arrived as program arguments, and
    # that the option parser neither refused them nor took their values for the file
    assert failure(*args) == ARGS_FOR_IR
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

@pytest.mark.parametrize("args, says", [
    ([], "A subcommand is required"),
    (["simulate", REPLICAS], "A subcommand is required"),
    (["run"], "FILE is required"),
    (["run", REPLICAS, "extra.json"], "extra.json"),
    (["run", REPLICAS, "--n"], "`--n` needs a value"),
    (["run", REPLICAS, "--n", "--json"], "`--n` needs a value"),
    (["run", REPLICAS, "--seed", "-1"], "-1 is not an unsigned 64-bit integer"),
    (["run", REPLICAS, "--seed", "0x10"], "0x10 is not an unsigned 64-bit integer"),
    (["run", REPLICAS, "--arrivals", "18446744073709551616"], "is not an unsigned 64-bit integer"),
    (["run", REPLICAS, "--horizon", "soon"], "--horizon"),
    (["run", REPLICAS, "--format", "svg"], "--format"),
    (["ir", REPLICAS, "--json"], "--json"),
    (["ir", REPLICAS, "--dump", "d.csv"], "--dump"),
    (["draw", REPLICAS, "--horizon", "5"], "--horizon"),
    (["run", REPLICAS, "--trace", "t.csv"], "--trace"),
    (["run", REPLICAS, "--def", "x"], "--def"),
    (["run", REPLICAS, "--log", "l"], "--log"),
    (["ir", REPLICAS, "--out", "o.json"], "--out"),
])
def test_usage_errors_exit_2(args, says):
    code, out, err = vorn(*args)
    assert (code, out) == (2, "")
    assert says in err
    assert "--help" in err


def test_help_and_version():
    out = ok("--help")
    assert "Usage: vorn" in out
    for command in ("run", "draw", "ir"):
        assert re.search(rf"^\s+{command}\s", out, re.M), command
    run_help = ok("run", "--help")
    for option in ("--workload", "--horizon", "--warmup", "--seed", "--arrivals", "--instance",
                   "--json", "--dump", "FILE", "--NAME VALUE"):
        assert option in run_help, option
    assert "--format" in ok("draw", "--help")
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


@pytest.mark.parametrize("args", [["run", REPLICAS], ["run", REPLICAS, "--json"], ["draw", REPLICAS], ["ir", REPLICAS]])
def test_a_full_standard_output_fails_the_command(args):
    with open("/dev/full", "w") as full:
        done = subprocess.run([str(tool()), *map(str, args)], stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr == "cannot write the standard output: No space left on device\n"


def test_a_dump_that_cannot_be_written(tmp_path):
    target = tmp_path / "no" / "such" / "dir.csv"
    assert failure("run", REPLICAS, "--dump", target) == f"cannot write {target}: No such file or directory"


# --- IR and drawings ------------------------------------------------------------------------------

def test_ir_reads_back_and_runs_to_the_same_report():
    options = ["--seed", "4", "--horizon", "12", "--arrivals", "30"]
    written = ok("ir", REPLICAS, *options)
    assert written == zuveve.compile(REPLICAS, seed=4, horizon=12.0, arrivals=30).to_json() + "\n"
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
