"""`compile` over program text: every road of text and files, alone or paired, the messages of
its failures drawn in their source, the directory a relative trace is read against, and input
that must fail with one message rather than crash."""

import json
import os
import pathlib

import pytest

import zuveve
from conftest import REPO

DEPLOYMENT = (
    'use "std/args";\n'
    "fn main() {\n"
    '  let n = args.number("n", 4);\n'
    "  pool kv { cap (n); }\n"
    "  stage gpu : fifo(2);\n"
    "  stage net : delay;\n"
    "  server {\n"
    "    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n"
    "    run net (cost(net, 0.1));\n"
    "  }\n"
    "}\n")
WORKLOAD = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n"
TRACED = "workload {\n  arrive poisson (2);\n  trace \"t.csv\";\n  session { turn; }\n}\n"
LIMIT = 10_000
NESTING = f"nesting deeper than {LIMIT} levels: expressions and blocks nest at most {LIMIT} deep"


@pytest.fixture
def pair(tmp_path):
    """The deployment and the workload as files."""
    deployment = tmp_path / "d.vn"
    deployment.write_text(DEPLOYMENT)
    workload = tmp_path / "w.vn"
    workload.write_text(WORKLOAD)
    return deployment, workload


def message(**kwargs):
    with pytest.raises(ValueError) as err:
        zuveve.compile(**kwargs)
    return str(err.value)


def report(program):
    return zuveve.run(program).json()


def test_every_road_gives_the_same_program(pair):
    deployment, workload = pair
    roads = [
        dict(path=deployment, workload=workload),
        dict(path=str(deployment), workload_source=WORKLOAD),
        dict(source=DEPLOYMENT, workload=workload),
        dict(source=DEPLOYMENT, workload_source=WORKLOAD),
    ]
    programs = [zuveve.compile(**road, horizon=200.0, seed=5) for road in roads]
    irs = {p.to_json() for p in programs}
    assert len(irs) == 1
    first = report(programs[0])
    assert all(report(p) == first for p in programs[1:])
    assert report(zuveve.compile(**roads[0], horizon=200.0, seed=6)) != first
    stats = zuveve.run(programs[0])
    # Poisson arrivals at rate 2 over 200 s: within five standard deviations of 400.
    assert abs(stats.arrivals - 400) < 5 * 400 ** 0.5
    assert stats.stage("gpu").completed > 300


def test_program_arguments_and_definitions_reach_the_text(pair):
    deployment, workload = pair
    for value in [6, 6.0, "2*3"]:
        program = zuveve.compile(deployment, workload=workload, horizon=5.0, sets={"n": value})
        assert json.loads(program.to_json())["pools"][0]["cap"] == 6
    text = DEPLOYMENT.replace("fn main", "def width() { 2 }\nfn main").replace("fifo(2)", "fifo(width())")
    for defs, servers in [({}, 2), ({"width": "7"}, 7)]:
        wide = zuveve.compile(source=text, workload_source=WORKLOAD, horizon=5.0, defs=defs)
        assert json.loads(wide.to_json())["stages"][0]["kind"] == {"Fifo": servers}


@pytest.mark.parametrize("sets, defs, want", [
    ({"bad name": 1}, {}, "invalid argument name `bad name`; expected an identifier"),
    ({"n": "1 +"}, {}, "invalid expression for program argument `n = 1 +`: 1:4: expected an expression, found Eof"),
    ({}, {"f": "1 +"}, "invalid expression in the `def` override `f = 1 +`: 1:4: expected an expression, found Eof"),
    ({}, {"bad name": "1"}, "invalid `def` override name `bad name`; expected an identifier"),
    ({"bad name": 1}, {"f": "1 +"}, "invalid argument name `bad name`; expected an identifier"),
])
def test_entries_are_checked_before_the_road_is_chosen(data, pair, sets, defs, want):
    # the same refusal whatever the road: an IR file, a missing file, program text
    deployment, workload = pair
    for road in [dict(path=data / "chat.json"), dict(path=deployment.parent / "absent.json"),
                 dict(source=DEPLOYMENT, workload=workload), dict()]:
        assert message(**road, sets=sets, defs=defs) == want, road


def test_failures_are_drawn_in_their_source(pair):
    deployment, workload = pair
    cases = [
        (dict(source="fn main() { pool p[10001] { } }", horizon=1),
         "1:20: array size 10001 is more than a family holds (10000): every member is a pool or stage of its own\n"
         "1 | fn main() { pool p[10001] { } }\n  |                    ^"),
        (dict(path=deployment, workload_source="workload { arrive; }", horizon=1),
         "workload: 1:18: expected `none`, found Semi\n1 | workload { arrive; }\n  |                  ^"),
        (dict(source=DEPLOYMENT.replace("run net", "run nat"), workload=workload, horizon=1),
         "deployment: 9:9: link error: unknown stage `nat`\n9 |     run nat (cost(net, 0.1));\n  |         ^^^\n"
         "help: did you mean stage `net`?\nnote: `net` declared at 6:9"),
        (dict(source=DEPLOYMENT, workload=workload, sets={"n": 0}, horizon=1),
         "deployment: 8:10: session: a hold on pool `kv` waits for 1 units, more than its cap 0\n"
         "8 |     hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  |          ^^"),
        (dict(source=DEPLOYMENT.replace("0.5)); }", "0.5)); } cache (cost(kv, 1));"), workload=workload,
              sets={"n": 4.5}, horizon=1),
         "deployment: 4:8: pool `kv` holds tokens (the `cache` of the hold at 8:10), and its cap 4.5 is not a whole "
         "number of them; write the rounding it means: `floor(…)` or `ceil(…)` (#661)\n4 |   pool kv { cap (n); }\n"
         "  |        ^^"),
        (dict(source=DEPLOYMENT.replace("    run net (cost(net, 0.1));\n", ""), workload_source=WORKLOAD, horizon=1),
         "deployment: 6:9: stage `net` is run by no statement: no request reaches it, so the deployment view "
         "would leave it out\n6 |   stage net : delay;\n  |         ^^^\nhelp: run it, or call an entry of its "
         "queue, from the server or a gateway's `route`; or remove it"),
        (dict(source="fn main() { }", defs={"f": "1"}),
         "unknown `def` override `f`\nhelp: an override replaces the body of a declared `def NAME(...) { expr }`; "
         "the program declares: none"),
        (dict(source="fn main() { }"),
         "link error: no horizon: give compile() the keyword `horizon` (the simulated seconds a run stops at)"),
    ]
    for kwargs, want in cases:
        assert message(**kwargs) == want, kwargs


def test_a_paired_parse_failure_names_its_file(pair):
    deployment, workload = pair
    workload.write_text("workload { arrive; }")
    assert message(path=deployment, workload=workload, horizon=1).startswith(f"{workload}: 1:18: ")
    assert message(source=DEPLOYMENT, workload=workload, horizon=1).startswith(f"{workload}: 1:18: ")
    deployment.write_text("fn main() {\n  stage s : nope;\n}\n")
    assert message(path=deployment, workload_source=WORKLOAD, horizon=1).startswith(f"{deployment}: 2:")
    # a name that is not UTF-8 is shown with U+FFFD in its place
    odd = deployment.parent / os.fsdecode(b"w\xff.vn")
    odd.write_text("workload { arrive; }")
    assert message(source=DEPLOYMENT, workload=odd, horizon=1).startswith(f"{deployment.parent}/w\ufffd.vn: 1:18: ")
    missing = deployment.parent / os.fsdecode(b"d\xff.vn")
    assert message(path=missing, workload=workload, horizon=1) == (
        f"cannot read {deployment.parent}/d\ufffd.vn: No such file or directory")


@pytest.fixture
def traced(tmp_path, monkeypatch):
    """dir/m.vn with the workload w/w.vn naming the relative trace t.csv, neither trace present."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir").mkdir()
    (tmp_path / "w").mkdir()
    (tmp_path / "dir" / "m.vn").write_text(DEPLOYMENT)
    (tmp_path / "w" / "w.vn").write_text(TRACED)
    return tmp_path


def test_a_relative_trace_is_read_against_the_base_directory(traced, data):
    (traced / "dir" / "replay.json").write_text((data / "replay.json").read_text())
    cases = [
        (dict(path="dir/m.vn", workload="w/w.vn"), "w/t.csv"),
        (dict(path="dir/m.vn", workload="w/w.vn", trace="t.csv"), "t.csv"),
        (dict(source=DEPLOYMENT, workload="w/w.vn"), "w/t.csv"),
        (dict(path="dir/m.vn", workload_source=TRACED), "t.csv"),
        (dict(source=DEPLOYMENT, workload_source=TRACED), "t.csv"),
        (dict(path="dir/replay.json"), "dir/two_sessions.csv"),
    ]
    for kwargs, where in cases:
        program = zuveve.compile(**kwargs, horizon=5.0)
        with pytest.raises(ValueError) as err:
            zuveve.run(program)
        assert str(err.value) == f"cannot read trace {where}: No such file or directory", kwargs


def test_the_callers_trace_replaces_the_workloads(traced):
    named = zuveve.compile("dir/m.vn", workload="w/w.vn", horizon=5.0)
    assert json.loads(named.to_json())["trace"] == str(pathlib.Path("w/t.csv").resolve())
    given = zuveve.compile("dir/m.vn", workload="w/w.vn", horizon=5.0, trace=pathlib.PurePosixPath("x.csv"))
    assert json.loads(given.to_json())["trace"] == str(pathlib.Path.cwd().resolve() / "x.csv")


@pytest.mark.parametrize("unit, close", [("(", ")"), ("-", "")])
def test_deep_nesting_is_one_message(unit, close):
    text = "fn main() { let x = " + unit * 200_000 + "1" + close * 200_000 + "; }"
    got = message(source=text, horizon=1.0)
    first, quoted, marker = got.split("\n")[:3]
    # The level past the limit opens at column 20 + LIMIT + 1.
    caret = 20 + LIMIT
    assert first == f"1:{caret + 1}: " + NESTING
    # The line of 400,000 characters is quoted as a window of 120 around the caret.
    assert quoted == "1 | \u2026" + text[caret - 60:caret + 60] + "\u2026"
    assert marker == "  | " + " " * 61 + "^"


def edits(both, cut_step, change_step):
    """Truncations and single-byte changes of a deployment and workload joined by NUL, by position."""
    for cut in range(0, len(both), cut_step):
        yield both[:cut]
    for at in range(0, len(both), change_step):
        for byte in ["}", "{", "(", ";", "\xff", "é", "\"", "0"]:
            yield both[:at] + byte + both[at + 1:]


def compile_damaged(texts):
    """Compiles each damaged pair; every failure must be one ValueError with a message."""
    outcomes = {"ok": 0, "refused": 0}
    for text in texts:
        deployment, _, workload = text.partition("\0")
        try:
            if workload:
                zuveve.compile(source=deployment, workload_source=workload, horizon=1.0)
            else:
                zuveve.compile(source=deployment, horizon=1.0)
            outcomes["ok"] += 1
        except ValueError as err:
            assert str(err), text
            outcomes["refused"] += 1
    return outcomes


def test_damaged_text_never_crashes():
    outcomes = compile_damaged(edits(DEPLOYMENT + "\0" + WORKLOAD, 7, 5))
    assert outcomes["refused"] > 100 and outcomes["ok"] > 0


@pytest.mark.parametrize("name", ["chat", "disagg", "router", "trace"])
def test_damaged_examples_never_crash(name):
    examples = REPO / "examples" / name
    both = (examples / "deployment.vn").read_text() + "\0" + (examples / "workload.vn").read_text()
    outcomes = compile_damaged(edits(both, 11, 13))
    # Changes inside comments leave a program that still compiles.
    assert outcomes["refused"] > 500 and outcomes["ok"] > 0
