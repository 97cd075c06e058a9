"""A deployment compiled with its workload: what each file may write and read, where the two meet,
and where each refusal is placed."""

import json

import pytest

import zuveve

DEPLOYMENT = (
    "fn main() {\n"                                                      # 1
    "  device gpu {\n"                                                   # 2
    "    kv cap 200000;\n"                                               # 3
    "    iter(n) = 0.004 + n * 0.00002;\n"                               # 4
    "  }\n"                                                              # 5
    "  engine llm on gpu {\n"                                            # 6
    "    tokens cap 4096;\n"                                             # 7
    "    scheduler {\n"                                                  # 8
    "      advance running decode first;\n"                              # 9
    "      admit waiting while (running.preempted == 0)\n"               # 10
    "        taking kv (request.input + 256)\n"                          # 11
    "        reuse (request.input)\n"                                    # 12
    "        cache (request.input + request.output);\n"                  # 13
    "    }\n"                                                            # 14
    "    worker { forward (iter(batch.tokens)); }\n"                     # 15
    "  }\n"                                                              # 16
    "  pool kv on gpu { block 16; }\n"                                   # 17
    "  server (hist, new, hidden out) {\n"                               # 18
    "    llm (500 + hist + new, out);\n"                                 # 19
    "  }\n"                                                              # 20
    "}\n")                                                               # 21
WORKLOAD = (
    "workload {\n"                                                       # 1
    "  arrive poisson (1);\n"                                            # 2
    "  init { set hist = 0; }\n"                                         # 3
    "  turn { set new = 100; set out = 50; }\n"                          # 4
    "  send (hist, new, out);\n"                                         # 5
    "  session { turn; }\n"                                              # 6
    "}\n")                                                               # 7


def edited(text, *changes):
    """`text` with each (old, new) replaced once; every change must apply."""
    for old, new in changes:
        assert old in text, old
        text = text.replace(old, new, 1)
    return text


def compiled(deployment=DEPLOYMENT, workload=WORKLOAD, **kwargs):
    return zuveve.compile(source=deployment, workload_source=workload, horizon=50, **kwargs)


def refusal(deployment=DEPLOYMENT, workload=WORKLOAD, **kwargs):
    with pytest.raises(ValueError) as err:
        compiled(deployment, workload, **kwargs)
    return str(err.value)


def ir(program):
    return json.loads(program.to_json())


def test_the_base_programs_compile_and_run():
    report = json.loads(zuveve.run(compiled()).json())
    assert report["turns"] > 0


# ---- A program argument's value reads the `let`s of its own file ----

ARGUMENT = edited(DEPLOYMENT, ("fn main() {\n", 'use "std/args";\nfn main() {\n  let m = 5;\n'
                               '  let n = args.number("n", 4);\n  pool extra { cap (n); }\n'))


def cap_of(program, name):
    return next(p["cap"] for p in ir(program)["pools"] if p["name"] == name)


@pytest.mark.parametrize("value, cap", [("m * 2", 10), ("m + n0", 8), (7, 7)])
def test_an_argument_value_reads_an_earlier_let_of_its_file(value, cap):
    deployment = edited(ARGUMENT, ("  let m = 5;\n", "  let m = 5;\n  let n0 = 3;\n"))
    assert cap_of(compiled(deployment, sets={"n": value}), "extra") == cap


@pytest.mark.parametrize("value, name", [("zzz * 2", "zzz"), ("w_only * 2", "w_only")])
def test_an_argument_value_reads_no_other_name(value, name):
    workload = edited(WORKLOAD, ("workload {\n", "let w_only = 2;\nworkload {\n"))
    assert refusal(ARGUMENT, workload, sets={"n": value}) == (
        f"deployment + workload: link error: the program argument `n`: `{name}` is not a constant\n"
        "help: declare this constant or use the name of an existing constant")


# ---- The server's signature is where the files meet ----

def test_a_deployment_let_named_like_a_server_parameter_is_refused_at_the_let():
    deployment = edited(DEPLOYMENT, ("fn main() {\n", "fn main() {  let hist = 5;\n"))
    assert refusal(deployment) == (
        "deployment: 1:18: `hist` is both a `let` constant of the deployment and a parameter of the server: the "
        "server's parameters are session attributes, which the workload's `send` binds; name the `let` otherwise\n"
        "1 | fn main() {  let hist = 5;\n"
        "  |                  ^")


def test_a_workload_let_named_like_what_send_binds_is_refused_at_the_let():
    workload = edited(WORKLOAD, ("workload {\n", "let hist = 3;\nworkload {\n"))
    assert refusal(workload=workload) == (
        "workload: 1:5: `hist` is both a `let` constant of the workload and a name its `send` binds: `send` binds "
        "session attributes, which the server takes as its parameters; name the `let` otherwise\n"
        "1 | let hist = 3;\n"
        "  |     ^")


def test_a_workload_let_read_by_a_sent_value_is_no_clash():
    workload = edited(WORKLOAD, ("workload {\n", "let base = 7;\nworkload {\n"),
                      ("init { set hist = 0; }", "init { }"), ("send (hist, new, out)", "send (hist: base, new, out)"))
    assert ir(compiled(workload=workload))["attrs"]


# ---- A misspelt name of a file is compared with that file's names ----

@pytest.mark.parametrize("declared, written", [("kvb", "kvc"), ("cap1", "cap2"), ("budget", "budgte")])
def test_a_misspelt_let_gets_its_suggestion(declared, written):
    deployment = edited(DEPLOYMENT, ("fn main() {\n", f"fn main() {{\n  let {declared} = 4096;\n"),
                        ("tokens cap 4096;", f"tokens cap {written};"))
    message = refusal(deployment)
    assert message.startswith(f"deployment: 8:16: link error: unknown name `{written}`\n")
    assert message.endswith(f"help: did you mean name `{declared}`?\nnote: `{declared}` declared at 2:7")


# ---- Refusals placed where the user wrote the fault ----

@pytest.mark.parametrize("deployment, workload, place, message", [
    # a budget that folds to NaN, at its clause
    (edited(DEPLOYMENT, ("tokens cap 4096;", "tokens cap inf - inf;")), WORKLOAD,
     "deployment: 7:5", "engine `llm`: tokens cap is NaN"),
    (edited(DEPLOYMENT, ("tokens cap 4096;", "tokens cap 0 * inf;")), WORKLOAD,
     "deployment: 7:5", "engine `llm`: tokens cap is NaN"),
    # `turn;` and a queue call where the workload's blocks stand, at their token
    (DEPLOYMENT, edited(WORKLOAD, ("init { set hist = 0; }", "init { set hist = 0; turn; }")),
     "workload: 3:24", "`turn;` ends a turn of the session: it is written in the workload's `session { … }`, "
                       "not in its `init` block"),
    (DEPLOYMENT, edited(WORKLOAD, ("turn { set new = 100;", "turn { turn; set new = 100;")),
     "workload: 4:10", "`turn;` ends a turn of the session: it is written in the workload's `session { … }`, "
                       "not in its `turn` block"),
    (DEPLOYMENT, edited(WORKLOAD, ("init { set hist = 0; }", "init { P.prefill (1); }")),
     "workload: 3:10", "`P.prefill` calls a queue's entry, which is written in `server { … }` or in another "
                       "entry of a queue, not in the workload's `init` block"),
    (DEPLOYMENT, edited(WORKLOAD, ("init { set hist = 0; }", "init { set hist = 0; end; }")),
     "workload: 3:24", "init: workload blocks may only `set` and `observe`"),
])
def test_a_refusal_is_placed_at_what_the_user_wrote(deployment, workload, place, message):
    got = refusal(deployment, workload)
    assert got.startswith(f"{place}: {message}\n"), got


def test_a_nan_let_is_still_refused_under_its_own_name():
    deployment = edited(DEPLOYMENT, ("fn main() {\n", "fn main() {\n  let b = inf - inf;\n"),
                        ("tokens cap 4096;", "tokens cap b;"))
    assert "link error: `let b` is NaN" in refusal(deployment)


# ---- A gateway's `route` holds the gateway's own pool, whatever the order ----

GATEWAY = ("  queue gw : gateway { device g { kv cap 1000; } pool kv on g { } "
           "route { hold kv (cost(kv, 1)) { } } }\n")


@pytest.mark.parametrize("deployment", [
    edited(DEPLOYMENT, ("  server (", GATEWAY + "  server ("), ("    llm (", "    gw.route();\n    llm ("),
           ("pool kv on gpu", "pool kv on llm.gpu")),
    edited(DEPLOYMENT, ("  device gpu {", GATEWAY + "  device gpu {"), ("    llm (", "    gw.route();\n    llm ("),
           ("pool kv on gpu", "pool kv on llm.gpu")),
])
def test_a_gateway_holds_its_own_pool_declared_before_or_after_another_of_its_name(deployment):
    program = ir(compiled(deployment))
    names = [p["name"] for p in program["pools"]]
    assert "gw.kv" in names and "kv" in names
    held = [json.dumps(b) for b in program["blocks"] if "Hold" in json.dumps(b)]
    assert any(f'"base": {names.index("gw.kv")}' in b or f'"base":{names.index("gw.kv")}' in b for b in held)


# ---- A claim or gauge reads every observation the report shows ----

@pytest.mark.parametrize("declaration", [
    "  claim c : at end (total(llm.reused) >= 0);\n",
    "  claim c : at end (count(llm.prefill) >= 0);\n",
])
def test_a_claim_or_gauge_reads_an_engine_observation(declaration):
    plain = ir(compiled())
    program = compiled(edited(DEPLOYMENT, ("  server (", declaration + "  server (")))
    assert ir(program)["observes"] == plain["observes"] == ["llm.reused", "llm.prefill"]
    report = json.loads(zuveve.run(program).json())
    assert set(report["observes"]) == {"llm.reused", "llm.prefill"}
    assert [(c["name"], c["result"]) for c in report["claims"]] == [("c", "holds")]


def test_a_gauge_meets_the_same_rule_for_an_engine_observation_as_for_its_own():
    deployment = edited(DEPLOYMENT, ("  server (", "  gauge g = total(llm.prefill);\n  server ("))
    assert refusal(deployment).startswith(
        "deployment: 18:9: gauge `g`: `total(…)` aggregates the run's observations and is read only by a "
        "claim `at end`, but is read in a gauge, read on the deployment's state with no session\n")


# ---- A `def` override goes through the checks of the place its body stands in ----

DEFINED = edited(DEPLOYMENT, ("fn main() {\n", "def fw() { batch.tokens * 0.00001 }\nfn main() {\n"),
                 ("forward (iter(batch.tokens))", "forward (0.004 + fw())"))


def test_an_override_may_read_what_its_place_reads():
    written = compiled(edited(DEFINED, ("batch.tokens * 0.00001", "batch.tokens * 0.00002")))
    overridden = compiled(DEFINED, defs={"fw": "batch.tokens * 0.00002"})
    assert ir(overridden) == ir(written) != ir(compiled(DEFINED))


@pytest.mark.parametrize("body, message", [
    ("", "`def fw` has no expression"),
    ("   ", "`def fw` has no expression"),
    ("running.count * 2", "deployment: 1:5: the worker reads what the scheduler scheduled, `batch.…`: "
                          "`running.count` counts the residents, in the batch or not"),
])
def test_an_override_meets_the_checks_of_its_place(body, message):
    assert message in refusal(DEFINED, defs={"fw": body})


@pytest.mark.parametrize("body", ["1 +", "(batch.tokens", "a b"])
def test_an_override_that_is_no_expression_is_refused_before_any_program_is_read(body):
    with pytest.raises(ValueError) as err:
        compiled(DEFINED, defs={"fw": body})
    assert str(err.value).startswith(f"invalid expression in the `def` override `fw = {body}`: ")


def test_an_override_in_a_place_without_engine_values_is_refused_there():
    deployment = edited(DEPLOYMENT, ("fn main() {\n", "def extra() { 1 }\nfn main() {\n"),
                        ("llm (500 + hist + new, out);", "llm (500 + hist + new + extra(), out);"))
    message = refusal(deployment, defs={"extra": "batch.tokens"})
    assert "`batch.…` is a value of an engine, read in its `tokens cap`, `worker` and `scheduler`" in message


# ---- Failures placed at their statement or declaration ----

def declaring(line):
    """The base deployment with `line` written on line 18 of `main`, before the server."""
    return edited(DEPLOYMENT, ("  server (hist", f"  {line}\n  server (hist"))


@pytest.mark.parametrize("deployment, workload, place, start", [
    # a hidden attribute read by an operation's condition: at the statement
    (edited(DEPLOYMENT, ("    llm (500 + hist + new, out);", "    if (out > 10) { llm (500 + hist + new, out); }")),
     WORKLOAD, "deployment: 19:9", "link error: `out` is hidden from the scheduler"),
    # a fraction of a token in an engine call: at the call
    (edited(DEPLOYMENT, ("llm (500 + hist", "llm (500.5 + hist")), WORKLOAD,
     "deployment: 19:5", "`llm`'s input is a number of tokens"),
    # a pool's own declaration: at the pool
    (edited(DEPLOYMENT, ("  pool kv on gpu { block 16; }", "  pool kv on gpu { block 16; } pool x { cap (9); "
                                                                 "queue by (~exp(1)); }")),
     WORKLOAD, "deployment: 17:37", "pool `x`: a queue key may not draw"),
    # a session attribute named like a supplied name: where it is set
    (DEPLOYMENT, edited(WORKLOAD, ("turn { set new = 100;", "turn { set tokens = 2; set new = 100;")),
     "workload: 4:14", "link error: `tokens` is a name the language supplies"),
    (edited(DEPLOYMENT, ("server (hist, new, hidden out)", "server (hist, new, hidden out, hidden now)")),
     edited(WORKLOAD, ("send (hist, new, out)", "send (hist, new, out, now: 3)")),
     "deployment: 18:41", "`now` is a name the language supplies"),
    # what a gauge or claim reads, refused where it is read: at the gauge's or claim's name
    (declaring("gauge g = now;"), WORKLOAD, "deployment: 18:9", "gauge `g`: a gauge may not read `now`"),
    (declaring("gauge c = count(llm.reused);"), WORKLOAD, "deployment: 18:9",
     "gauge `c`: `count(…)` aggregates the run's observations"),
    (declaring("gauge kv_waiting = hist;"), WORKLOAD, "deployment: 18:9",
     "gauge `kv_waiting`: `hist` is a session attribute, and a gauge has no session"),
    (declaring("gauge w = work(llm);"), WORKLOAD, "deployment: 18:9", "gauge `w`: a gauge may not read `work(…)`"),
    (declaring("claim q : at end (used(kv) == 0);"), WORKLOAD, "deployment: 18:9",
     "claim `q`: `used(…)` reads the deployment's state"),
    (declaring("claim q given (now > 0) : at end (1 == 1);"), WORKLOAD, "deployment: 18:9",
     "claim `q`: a claim's `given` may not read `now`"),
    (declaring("claim x : at end (hist > 0);"), WORKLOAD, "deployment: 18:9",
     "claim `x`: `hist` is a session attribute"),
    (declaring("claim y : every iteration of llm (~exp(1) < 100);"), WORKLOAD, "deployment: 18:9",
     "claim `y`: a claim may not draw (`~`)"),
    # the declaration's own place does not move a failure the linker already placed at its name
    (declaring("claim q : at end (used(p) == 0);"), WORKLOAD, "deployment: 18:26",
     "link error: claim `q`: unknown pool `p`"),
    (declaring("gauge u = zzz;"), WORKLOAD, "deployment: 18:13", "link error: gauge `u`: unknown name `zzz`"),
])
def test_a_failure_is_placed_at_its_statement_or_declaration(deployment, workload, place, start):
    got = refusal(deployment, workload)
    assert got.startswith(f"{place}: {start}"), got


@pytest.mark.parametrize("first", [True, False])
def test_the_server_holding_the_program_pool_an_engine_admits_is_refused_whatever_the_order(first):
    placed = ("pool kv on gpu", "pool kv on llm.gpu")
    holds = ("    llm (", "    hold kv (cost(kv, 1)) { }\n    llm (")
    where = ("  device gpu {", GATEWAY + "  device gpu {") if first else ("  server (", GATEWAY + "  server (")
    message = refusal(edited(DEPLOYMENT, placed, holds, where))
    assert "the server holds `kv`, which engine `llm` admits" in message
