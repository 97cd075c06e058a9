"""`run` and the report classes: every attribute against the report's JSON, the lookups, what
each access creates, and the documentation the classes carry."""

import gc
import json
import math

import pytest

import zuveve


@pytest.fixture(scope="module")
def chat():
    from conftest import DATA
    return zuveve.run(zuveve.compile(DATA / "chat.json"))


def same(value, written):
    """An attribute against the JSON's value for it: null stands for a value that is not finite."""
    if written is None:
        return value is None or (isinstance(value, float) and not math.isfinite(value))
    if isinstance(written, bool) or isinstance(value, bool):
        return value is written
    return value == written


STAGE_FIELDS = {
    "name": str, "index": (int, type(None)), "mean_number": float, "utilization": float,
    "completed": int, "throughput": float, "mean_wait": float, "mean_service": float,
    "iterations": int, "prefill_only": float, "decode_only": float, "mixed": float,
    "mean_decodes": float, "mean_decode_batch": float, "mean_decode_step": float,
    "mean_itl": float, "itl_p50": float, "itl_p99": float, "idle_with_work": bool,
}
POOL_FIELDS = {
    "name": str, "index": (int, type(None)), "mean_used": float, "mean_cached": float,
    "mean_queue": float, "mean_holders": float, "mean_wait": float, "admissions": int,
    "evicted_entries": int, "evicted_units": float, "preemptions": int, "spills": int,
    "rejected": int, "stuck": int, "over_cap": (tuple, type(None)), "growing_at_end": int,
    "growing_stalled": bool,
}


def test_run_takes_a_program(data):
    program = zuveve.compile(data / "chat.json")
    assert isinstance(zuveve.run(program), zuveve.Report)
    assert isinstance(zuveve.run(program=program), zuveve.Report)
    for bad in (None, "chat.json", data / "chat.json"):
        with pytest.raises(TypeError) as err:
            zuveve.run(bad)
        assert "'program'" in str(err.value)


def test_totals_match_the_json(chat):
    written = json.loads(chat.json())
    for name, kind in [("horizon", float), ("end", float), ("warmup", float), ("seed", int),
                       ("events", int), ("arrivals", int), ("ended", int), ("turns", int),
                       ("mean_live", float)]:
        value = getattr(chat, name)
        assert type(value) is kind, name
        assert same(value, written[name]), name
    assert (chat.horizon, chat.warmup, chat.seed) == (20.0, 2.0, 7)
    assert chat.arrivals > 0 and chat.turns > 0
    assert chat.vorn_version == zuveve.__version__ == written["vorn_version"]


def test_observations_match_the_json(chat):
    written = json.loads(chat.json())
    assert list(chat.observes) == list(written["observes"]) == ["replica"]
    assert list(chat.client) == ["ttft", "tpot", "response"]
    for group, rows in [("observes", chat.observes), ("client", chat.client)]:
        for name, obs in rows.items():
            assert isinstance(obs, zuveve.Observe) and obs.name == name
            for field in ("count", "mean", "ci", "cv2", "p99"):
                assert same(getattr(obs, field), written[group][name][field]), (name, field)
            assert type(obs.count) is int
            assert obs.count == len(obs.samples) == len(obs.times)
            assert len(obs.sessions) == len(obs.turns) == obs.count


def test_samples_and_their_records(chat):
    obs = chat.observe("replica")
    samples = obs.samples
    assert samples and set(samples) <= {0.0, 1.0}
    assert obs.mean == pytest.approx(sum(samples) / len(samples))
    assert all(type(x) is float for x in samples)
    assert all(chat.warmup <= t <= chat.end for t in obs.times)
    assert obs.times == sorted(obs.times)
    assert all(type(s) is int for s in obs.sessions)
    assert len(set(obs.sessions)) == len(obs.sessions)  # one turn per session
    assert set(obs.turns) == {1}
    assert chat.client["response"].count > 0
    assert chat.client["ttft"].count == 0  # no engine served a token


def test_each_access_makes_a_new_list(chat):
    obs = chat.observe("replica")
    for field in ("samples", "times", "sessions", "turns"):
        a, b = getattr(obs, field), getattr(obs, field)
        assert a == b and a is not b
        a.append(99)
        assert getattr(obs, field) == b
    gauge = chat.gauge("gpu_busy")
    for field in ("times", "values"):
        a = getattr(gauge, field)
        a.clear()
        assert getattr(gauge, field)
    assert chat.observes is not chat.observes
    assert chat.claims["served"] is not chat.claims["served"]
    assert chat.claims["served"].name == chat.claims["served"].name
    assert chat.stages[0] is not chat.stages[0]


def test_lookups(chat):
    assert chat.observe("replica").name == "replica"
    # the client observations are not searched
    assert chat.observe("ttft") is None and "ttft" in chat.client
    assert chat.observe(name="nope") is None
    assert chat.gauge("gpu_busy").name == "gpu_busy" and chat.gauge("nope") is None
    assert chat.claim("served").name == "served" and chat.claim("nope") is None
    assert chat.stage("gpu").index is None
    assert chat.stage("rep").index == 0
    assert [s.index for s in chat.stages_named("rep")] == [0, 1]
    assert chat.stage("nope") is None and chat.stages_named("nope") == []
    assert chat.pool("kv").name == "kv" and chat.pool("kv").index is None
    assert len(chat.pools_named("kv")) == 1
    assert chat.pool("nope") is None and chat.pools_named(name="nope") == []
    for method in ("observe", "gauge", "claim", "stage", "stages_named", "pool", "pools_named"):
        with pytest.raises(TypeError) as err:
            getattr(chat, method)(3)
        assert "'name'" in str(err.value)


def test_gauges_and_claims_match_the_json(chat):
    written = json.loads(chat.json())
    assert list(chat.gauges) == list(written["gauges"]) == ["gpu_busy"]
    gauge = chat.gauges["gpu_busy"]
    for field in ("mean", "ci", "min", "max"):
        assert same(getattr(gauge, field), written["gauges"]["gpu_busy"][field]), field
    assert len(gauge.times) == len(gauge.values) > 0
    assert set(gauge.values) <= {0.0, 1.0}
    assert gauge.min <= gauge.mean <= gauge.max
    assert list(chat.claims) == ["served"]
    claim = chat.claims["served"]
    row = written["claims"][0]
    for field in ("name", "kind", "result", "checked", "failures", "first", "note"):
        assert same(getattr(claim, field), row[field]), field
    assert (claim.kind, claim.result, claim.checked, claim.failures) == ("at_end", "holds", 1, 0)
    assert claim.first is None and claim.note is None


def test_stage_and_pool_rows_match_the_json(chat):
    written = json.loads(chat.json())
    assert [s.name for s in chat.stages] == ["gpu", "rep", "rep"]
    for stage, row in zip(chat.stages, written["stages"], strict=True):
        assert isinstance(stage, zuveve.Stage)
        for field, kind in STAGE_FIELDS.items():
            value = getattr(stage, field)
            assert isinstance(value, kind), field
            assert same(value, row[field]), field
    assert chat.stage("gpu").completed > 0
    for pool, row in zip(chat.pools, written["pools"], strict=True):
        assert isinstance(pool, zuveve.Pool)
        for field, kind in POOL_FIELDS.items():
            value = getattr(pool, field)
            assert isinstance(value, kind), field
            if field != "over_cap":
                assert same(value, row[field]), field
        assert pool.over_cap is None and row["over_cap"] is None


def test_rows_outlive_the_report(data):
    report = zuveve.run(zuveve.compile(data / "chat.json"))
    obs, gauge, claim = report.observe("replica"), report.gauge("gpu_busy"), report.claim("served")
    response = report.client["response"]
    stage = report.stage("gpu")
    expected = (obs.samples, gauge.values, claim.result, response.count, stage.completed)
    del report
    gc.collect()
    assert (obs.samples, gauge.values, claim.result, response.count, stage.completed) == expected


def test_attributes_are_read_only(chat):
    for obj, field in [(chat, "horizon"), (chat.observe("replica"), "samples"),
                       (chat.gauge("gpu_busy"), "mean"), (chat.claim("served"), "result"),
                       (chat.stage("gpu"), "completed"), (chat.pool("kv"), "stuck")]:
        with pytest.raises(AttributeError):
            setattr(obj, field, 0)


def test_a_replayed_trace_shows_in_the_report(data):
    report = zuveve.run(zuveve.compile(data / "replay.json"))
    prompts = report.observe("prompt").samples
    assert set(prompts) == {120.0, 300.0}
    # the service on `gpu` is a millisecond per prompt token
    gpu = report.stage("gpu")
    assert 0.12 <= gpu.mean_service <= 0.3
    # without an arrival limit sessions are still live at the horizon: the claim at the end is
    # not read, and says why
    claim = report.claim("served")
    assert (claim.result, claim.checked) == ("not_evaluated", 0)
    assert isinstance(claim.note, str) and claim.note


DOCS = [
    (zuveve.Report.vorn_version, "The vorn that ran (`__version__`), as `vorn run --json` records it."),
    (zuveve.Report.observes, "The observations by name, in the program's order."),
    (zuveve.Report.client, "What each turn's client saw: `ttft`, `tpot` and `response`, in\n"
                           "that order, whatever the program observes."),
    (zuveve.Report.gauges, "The gauges by name, in the program's order."),
    (zuveve.Report.claims, "The claims by name, in the program's order."),
    (zuveve.Report.stages, "One row per stage (a replicated stage has a row per replica, under\n"
                           "one name)."),
    (zuveve.Report.json, "The summary `vorn run --json` prints."),
    (zuveve.Report.observe, "The observation `name`, or `None` (`vorn::Report::observe`)."),
    (zuveve.Report.gauge, "The gauge `name`, or `None` (`vorn::Report::gauge`)."),
    (zuveve.Report.claim, "The claim `name`, or `None` (`vorn::Report::claim`)."),
    (zuveve.Report.stage, "The first stage named `name`, or `None`."),
    (zuveve.Report.stages_named, "Every row of the stage `name`: a replicated stage's members, in\n"
                                 "index order."),
    (zuveve.Report.pool, "The first pool named `name`, or `None`."),
    (zuveve.Report.pools_named, "Every row of the pool `name`: a pool array's members, in index\n"
                                "order."),
    (zuveve.Observe.ci, "Batch-means 95 % half-width (+inf below 40 samples)."),
    (zuveve.Gauge.mean, "Time average over `[warmup, end]`."),
    (zuveve.Gauge.ci, "Batch-means 95 % half-width over 20 equal windows."),
    (zuveve.Claim.kind, "`every_iteration`, `some_iteration` or `at_end`."),
    (zuveve.Claim.result, "`holds`, `fails`, `witnessed`, `not_witnessed`, `not_evaluated` or\n"
                          "`out_of_scope`."),
    (zuveve.Claim.checked, "Iterations read (an iteration claim), or 1 when a claim `at end` was."),
    (zuveve.Claim.first, "The time of the first failure, or of the first witness, or `None`."),
    (zuveve.Claim.note, "Why the claim was not read, or `None`."),
    (zuveve.Stage.index, "The member's index in a stage array (`rep[1]`), `None` for a single\n"
                         "stage."),
    (zuveve.Stage.mean_number, "Time-average jobs present (waiting and in service)."),
    (zuveve.Stage.utilization, "Fraction of time with at least one job present; on a shared stage,\n"
                               "the time-average capacity its flows carry (`Σ rate / φ`)."),
    (zuveve.Stage.iterations, "Step stages: iterations run (0 otherwise)."),
    (zuveve.Stage.mean_decodes, "Step stages: time-average decodes in the running iteration (0 while\n"
                                "none runs)."),
    (zuveve.Pool.index, "The member's index in a pool array (`kvD[1]`), `None` for a single\npool."),
]


@pytest.mark.parametrize("obj, doc", DOCS)
def test_documented_attributes(obj, doc):
    assert obj.__doc__ == doc


def test_class_documentation():
    assert zuveve.Observe.__doc__.splitlines()[-2:] == [
        "them. Each access to `samples`, `times`, `sessions` or `turns` makes a",
        "new list: bind it once."]
    assert len(zuveve.Observe.__doc__.splitlines()) == 4
    assert not zuveve.Stage.__doc__ and not zuveve.Pool.__doc__
    undocumented = [zuveve.Stage.name, zuveve.Stage.completed, zuveve.Stage.decode_only,
                    zuveve.Stage.itl_p50, zuveve.Pool.name, zuveve.Pool.mean_used,
                    zuveve.Report.horizon, zuveve.Report.pools, zuveve.Observe.samples]
    assert all(not attr.__doc__ for attr in undocumented)
    for attr, cited in [(zuveve.Stage.prefill_only, "decodes only"),
                        (zuveve.Stage.mean_decode_batch, "warm-up"),
                        (zuveve.Stage.mean_itl, "0.5 %"),
                        (zuveve.Stage.idle_with_work, "`serve only`"),
                        (zuveve.Pool.stuck, "a livelock the run would otherwise hide."),
                        (zuveve.Pool.over_cap, "(#364)"),
                        (zuveve.Pool.growing_at_end, "(#238)"),
                        (zuveve.Pool.growing_stalled, "none will free room")]:
        assert cited in " ".join(attr.__doc__.split())
