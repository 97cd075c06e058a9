"""The example programs under examples/: each compiles from its files and from its texts, runs
thousands of turns in seconds, and gives the figures its comments promise, reproducibly."""

import pathlib
import re
import subprocess
import sys

import pytest

import zuveve

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# Conversations per second, as the chat workload's `arrive poisson (…)` declares.
CHAT_RATE = 1.0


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


@pytest.mark.parametrize("name, horizon", [("chat", 1000.0), ("disagg", 400.0)])
def test_paths_and_texts_give_the_same_program(name, horizon):
    from_paths = compiled(name, horizon)
    from_texts = compiled(name, horizon, texts=True)
    assert from_paths.to_json() == from_texts.to_json()


@pytest.mark.parametrize("name", ["chat", "disagg"])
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
