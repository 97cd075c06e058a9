"""An engine's prefix reuse, timed to the iteration: a prompt found in the cache is not computed
again, but its last token always is, since the iteration that computes it yields the first
output token; and a connector's `load` reads a hidden output no more than `taking` does."""

import pytest

import zuveve

# One iteration takes 3 ms plus 25 us per token: a lone decode step is 0.003025 s.
STEP = 0.003 + 0.000025


def iteration(tokens):
    return 0.003 + tokens * 0.000025


DEPLOYMENT = """fn main() {
  device gpu { kv cap 100000; }
  engine llm on gpu {
    tokens cap 4096;
    scheduler {
      advance running;
      admit waiting taking kv (request.input + 64) reuse (request.input)
        prefix (serial: request.input) cache (request.input);
    }
    worker { forward (0.003 + batch.tokens * 0.000025); }
  }
  pool kv on gpu { block 16; }
  server (p, hidden o) { llm (p, o); observe found = cached; }
}
"""


def two_turns(first, second, out):
    """One session of two turns, back to back: prompts of `first` then `second` tokens, each
    answered with `out` tokens."""
    workload = (f"workload {{ arrive batch (1); turn {{ set p = turn_no == 1 ? {first} : {second}; set o = {out}; }}"
                f" send (p, o); session {{ turn; turn; }} }}")
    return zuveve.run(zuveve.compile(source=DEPLOYMENT, workload_source=workload, horizon=100.0))


@pytest.mark.parametrize("first, second, out, reused, prefill", [
    # the second prompt is the first one, found whole: all but its last token is reused
    (160, 160, 10, 159, 1),
    (160, 160, 2, 159, 1),
    # a prompt that goes on past what is cached reuses all of it and computes the rest
    (160, 200, 10, 160, 40),
    (160, 177, 3, 160, 17),
])
def test_the_second_turn_computes_what_the_cache_lacks_and_at_least_one_token(first, second, out, reused, prefill):
    report = two_turns(first, second, out)
    assert report.observes["llm.reused"].samples == [0, reused]
    assert report.observes["llm.prefill"].samples == [first, prefill]
    # `cached` is what the admission found, the first prompt's 160 tokens, all of them
    assert report.observes["found"].samples == [0, 160]
    # The first turn computes its whole prompt, the second what was not reused; each then decodes
    # the rest of its answer one token per iteration.
    ttft = report.client["ttft"].samples
    response = report.client["response"].samples
    assert ttft == pytest.approx([iteration(first), iteration(prefill)], rel=0, abs=1e-12)
    assert response == pytest.approx([iteration(first) + (out - 1) * STEP, iteration(prefill) + (out - 1) * STEP],
                                     rel=0, abs=1e-12)
    # A stage row counts every iteration: one prefill each, then the decodes.
    [llm] = report.stages_named("llm")
    assert llm.iterations == 2 * out


def test_a_prompt_found_whole_gives_its_first_token_from_a_one_token_iteration():
    # Ten output tokens take ten iterations, the first of them the prompt's last token: the
    # response is 10 steps, and the first token comes one step in, not with the reply.
    report = two_turns(160, 160, 10)
    assert report.client["response"].samples[1] == pytest.approx(10 * STEP, rel=0, abs=1e-12)
    short = two_turns(160, 160, 2)
    ttft, response = short.client["ttft"].samples[1], short.client["response"].samples[1]
    assert (ttft, response) == pytest.approx((STEP, 2 * STEP), rel=0, abs=1e-12)
    assert ttft < response


TIER = """fn main() {
  queue host : l2 { pool kv { cap 1000000; } serve ps(1); }
  device gpu { kv cap 100000; }
  engine llm on gpu {
    tokens cap 4096;
    scheduler { advance running; admit waiting taking kv (request.input + 64); }
    worker { forward (0.003 + batch.tokens * 0.000025); }
    connector host { per_token (0.00001); load (LOAD); }
  }
  pool kv on gpu { block 16; }
  server (SIGNATURE) { llm (p, o); }
}
"""
WORKLOAD = "workload { arrive poisson (1); turn { set p = 200; set o = 20; } send (p, o); session { turn; } }"
HIDDEN = "a `hidden` attribute"


def tier_program(load, signature):
    source = TIER.replace("LOAD", load).replace("SIGNATURE", signature)
    return zuveve.compile(source=source, workload_source=WORKLOAD, horizon=10.0)


def refusal(load, signature):
    with pytest.raises(ValueError) as err:
        tier_program(load, signature)
    return str(err.value)


@pytest.mark.parametrize("load", ["request.output", "min(request.output, request.input)", "o"])
def test_a_load_may_not_read_a_hidden_output(load):
    message = refusal(load, "p, hidden o")
    assert "`o` is hidden from the scheduler" in message, message


def test_a_load_reading_the_output_is_refused_as_taking_is():
    by_load = refusal("request.output", "p, hidden o")
    taking = TIER.replace("request.input + 64", "request.input + request.output").replace("LOAD", "0")
    with pytest.raises(ValueError) as err:
        zuveve.compile(source=taking.replace("SIGNATURE", "p, hidden o"), workload_source=WORKLOAD, horizon=10.0)
    assert by_load == str(err.value)
    assert "the server's admission reads it before a run reveals it" in by_load


@pytest.mark.parametrize("load", ["request.output", "request.input - request.hit", "o"])
def test_a_load_may_read_an_output_that_is_not_hidden(load):
    report = zuveve.run(tier_program(load, "p, o"))
    loaded = report.observes["llm.loaded"]
    assert loaded.count > 0
    assert set(loaded.samples) == {20.0 if load != "request.input - request.hit" else 200.0}
