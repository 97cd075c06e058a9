"""The example programs under examples/: each compiles from its files and from its texts, runs
thousands of turns in seconds, and gives the figures its comments promise, reproducibly."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import zuveve

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# Conversations per second, as the chat workload's `arrive poisson (…)` declares.
CHAT_RATE = 1.0
# Tokens of a user's message: `floor(~uniform(40, 200))` in the router's workload.
ROUTER_MEAN_NEW = 119.5


def files(name):
    return EXAMPLES / name / "deployment.vn", EXAMPLES / name / "workload.vn"


def compiled(name, horizon, seed=1, texts=False):
    deployment, workload = files(name)
    if texts:
        return zuveve.compile(source=deployment.read_text(), workload_source=workload.read_text(),
                              horizon=horizon, seed=seed)
    return zuveve.compile(deployment, workload=workload, horizon=horizon, seed=seed)


def named(rows, name):
    """The row `name` of a report list, whether the list is a dict by name or a list of rows."""
    if isinstance(rows, dict):
        return rows.get(name)
    return next((row for row in rows if row.name == name), None)


@pytest.mark.parametrize("name, horizon", [("chat", 1000.0), ("disagg", 400.0), ("router", 600.0), ("trace", 600.0)])
def test_paths_and_texts_give_the_same_program(name, horizon):
    from_paths = compiled(name, horizon)
    from_texts = compiled(name, horizon, texts=True)
    # but for the trace, which the IR text names absolute from where each reads it: beside the
    # workload file, or in the current directory
    paths, texts = json.loads(from_paths.to_json()), json.loads(from_texts.to_json())
    if paths.get("trace") is not None:
        assert paths.pop("trace") == str((files(name)[1].parent / "trace.csv").resolve())
        assert texts.pop("trace") == str(pathlib.Path("trace.csv").resolve())
    assert paths == texts


@pytest.mark.parametrize("name", ["chat", "disagg", "router", "trace"])
def test_a_seed_gives_the_same_bytes_and_another_seed_others(name):
    first = zuveve.run(compiled(name, 200.0, seed=3)).json()
    assert zuveve.run(compiled(name, 200.0, seed=3)).json() == first
    assert zuveve.run(compiled(name, 200.0, seed=4)).json() != first


def test_chat_serves_thousands_of_turns_reusing_earlier_turns():
    horizon = 1000.0
    report = zuveve.run(compiled("chat", horizon, seed=11))
    expected = CHAT_RATE * horizon
    assert abs(report.arrivals - expected) < 5 * expected ** 0.5
    assert report.turns > 2000
    for latency in ["ttft", "tpot", "response"]:
        row = named(report.client, latency)
        assert row is not None, latency
        assert row.count > 1000, latency
        assert row.mean > 0, latency
    engine = report.stage("llm")
    assert engine.iterations > 1000
    assert 0 < engine.utilization < 1
    kv = report.pool("kv")
    assert kv.mean_holders > 0
    assert kv.mean_cached > 0
    # One admission per turn, each recording what it reused; a turn after the first finds its
    # conversation's history (and every turn the shared system prompt) in the cache.
    reused = report.observe("llm.reused")
    assert reused is not None
    assert kv.admissions == reused.count
    assert report.turns - 20 <= kv.admissions <= report.turns
    assert reused.mean > 0
    assert report.gauge("kv_waiting") is not None
    assert report.claim("short_kv_queue").checked == engine.iterations


def test_disagg_moves_every_prompt_over_both_nics():
    report = zuveve.run(compiled("disagg", 400.0, seed=5))
    assert report.turns > 2000
    for nic in ["P.nic", "D.nic"]:
        assert report.stage(nic).completed > 1000, nic
    loaded = report.observe("D.loaded")
    assert loaded is not None
    assert loaded.count > 1000
    # The decode side loads the whole 100-token prompt it pulled.
    assert loaded.mean == 100
    for engine in ["P", "D"]:
        assert report.stage(engine).iterations > 500, engine


def test_router_keeps_each_conversation_on_the_gpu_that_holds_its_history():
    report = zuveve.run(compiled("router", 600.0, seed=9))
    assert report.turns > 3000
    # The router spreads the conversations over both members of the family, about evenly.
    members = [pool for pool in report.pools if pool.name == "llm.kv"]
    assert [pool.index for pool in members] == [0, 1]
    total = sum(pool.admissions for pool in members)
    assert report.turns - 40 <= total <= report.turns
    for pool in members:
        assert 0.4 * total < pool.admissions < 0.6 * total, pool.index
        assert pool.mean_cached > 0, pool.index
    engines = [stage for stage in report.stages if stage.name == "llm"]
    assert [stage.index for stage in engines] == [0, 1]
    assert all(stage.iterations > 1000 for stage in engines)
    # The comments' figure: a turn's prefill computes little more than the user's new message,
    # about 120 tokens, the history and the system prompt coming from the member's cache.
    prefill = report.observe("llm.prefill")
    assert prefill.count == total
    assert ROUTER_MEAN_NEW * 0.9 < prefill.mean < ROUTER_MEAN_NEW * 1.25
    assert report.observe("llm.reused").mean > 500


def test_router_without_stickiness_recomputes_histories():
    """The same family with a router that chooses per turn: the history is often on the other
    GPU, so prefills grow well beyond the new message (which is why the example routes once)."""
    deployment, workload = files("router")
    text = deployment.read_text()
    sticky = "if (turn_no == 1) {\n      choose home in 2 by (queue(llm[home]));\n    }"
    assert sticky in text
    text = text.replace(sticky, "choose home in 2 by (queue(llm[home]));")
    program = zuveve.compile(source=text, workload_source=workload.read_text(), horizon=600.0, seed=9)
    prefill = zuveve.run(program).observe("llm.prefill")
    assert prefill.mean > 2 * ROUTER_MEAN_NEW


def test_trace_replays_every_recorded_turn_once():
    trace = EXAMPLES / "trace" / "trace.csv"
    sessions = zuveve.read_trace(trace)
    rows = sum(len(session) for session in sessions)
    # The workload's comments promise 37 turns for ten conversations.
    assert (len(sessions), rows) == (10, 37)
    # With as many arrivals as recorded conversations and time enough, `ordered` replays each
    # conversation once: every recorded turn is served, and the run ends when the last does.
    deployment, workload = files("trace")
    program = zuveve.compile(deployment, workload=workload, horizon=10000.0, arrivals=len(sessions), seed=2)
    report = zuveve.run(program)
    assert (report.arrivals, report.ended, report.turns) == (len(sessions), len(sessions), rows)
    assert report.end < 10000.0
    assert named(report.client, "response").count == rows
    # Each prompt is the conversation so far plus the new message, as the trace's rows give them.
    prompts = []
    for session in sessions:
        history = 0.0
        for new, out, _think, _forced in session:
            prompts.append(history + new)
            history += new + out
    prompt = report.observe("prompt")
    assert prompt.count == rows
    assert prompt.mean == pytest.approx(sum(prompts) / rows, rel=1e-12)
    # Between two turns the user thinks for the `think` of the turn just answered.
    thinks = [think for session in sessions for _new, _out, think, _forced in session[:-1]]
    user = report.stage("user")
    assert user.completed == len(thinks) == rows - len(sessions)
    assert user.mean_service == pytest.approx(sum(thinks) / len(thinks), rel=1e-9)


def test_trace_is_read_from_the_workload_folder(tmp_path, monkeypatch):
    # A relative `trace` is the workload file's neighbour, wherever the caller runs from.
    monkeypatch.chdir(tmp_path)
    deployment, workload = files("trace")
    report = zuveve.run(zuveve.compile(deployment, workload=workload, horizon=10000.0, arrivals=3))
    assert report.turns == sum(len(s) for s in zuveve.read_trace(EXAMPLES / "trace" / "trace.csv")[:3])
    # From texts there is no folder: the trace is looked for in the current directory.
    program = zuveve.compile(source=deployment.read_text(), workload_source=workload.read_text(), horizon=10.0)
    with pytest.raises(ValueError) as err:
        zuveve.run(program)
    assert str(err.value) == "cannot read trace trace.csv: No such file or directory"


def test_the_readme_command_prints_the_chat_report():
    root = EXAMPLES.parent
    readme = (root / "README.md").read_text()
    command = re.search(r"^    (PYTHONPATH=\S+ \S+ -c '.*')$", readme, re.MULTILINE)
    assert command is not None
    code = re.search(r"-c '(.*)'$", command.group(1)).group(1)
    # The module under test stands in for the built one the README points at.
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True,
                         env={"PYTHONPATH": str(pathlib.Path(zuveve.__file__).parent)}, check=True)
    assert '"ttft"' in out.stdout and '"llm.reused"' in out.stdout


def tool():
    path = os.environ.get("VORN_CLI")
    if not path or not pathlib.Path(path).is_file():
        pytest.skip("the vorn tool is not built (set VORN_CLI)")
    return path


@pytest.mark.parametrize("name", ["replicas.json", "chat", "disagg", "router", "trace"])
def test_to_json_writes_the_bytes_of_vorn_ir(name):
    settings = ["--horizon", "300", "--seed", "5"]
    if name.endswith(".json"):
        program = zuveve.compile(EXAMPLES / name)
        args = [EXAMPLES / name]
    else:
        deployment, workload = files(name)
        program = zuveve.compile(deployment, workload=workload, horizon=300, seed=5)
        args = [deployment, "--workload", workload, *settings]
    written = subprocess.run([tool(), "ir", *args], capture_output=True, timeout=120)
    assert written.returncode == 0, written.stderr
    text = program.to_json()
    assert text.encode() == written.stdout
    assert text.endswith("}\n")
    # Both read back, with the line break and without it.
    for given in (text, text[:-1]):
        assert zuveve.Program.from_json(given).to_json() == text
