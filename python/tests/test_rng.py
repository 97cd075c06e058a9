"""The generator class: the simulator's stream, its range draws and their refusals."""

import math

import pytest

import zuveve

U32 = 2**32
U64 = 2**64
REFUSED = "an empty or unbounded range"


def words(seed, n):
    """The first n 32-bit words of the stream of `seed`."""
    rng = zuveve.Rng(seed)
    return [rng.next_u32() for _ in range(n)]


def test_reference_values():
    assert words(0, 4) == [3442241407, 3140108210, 2384947579, 3321986196]
    rng = zuveve.Rng(1)
    assert [rng.next_u64() for _ in range(3)] == [
        17971643333364160609,
        12751046405260142922,
        7894741264938617306,
    ]
    rng = zuveve.Rng(1)
    for _ in range(63):
        rng.next_u32()
    assert rng.next_u64() == 489772658123450880
    assert zuveve.Rng(0).random_f64() == 0.7311134158637046


def test_sixty_four_bit_draws_join_consecutive_words_across_a_refill():
    for seed in (0, 1, 42, U64 - 1):
        w = words(seed, 66)
        rng = zuveve.Rng(seed)
        for _ in range(63):
            rng.next_u32()
        # the 64th word of the first four blocks is the low half, the first of the next four
        # blocks the high half
        assert rng.next_u64() == w[63] | w[64] << 32
        assert rng.next_u32() == w[65]


def test_same_seed_same_stream_and_mixed_widths_shift_by_words():
    assert words(5, 200) == words(5, 200)
    assert words(5, 8) != words(6, 8)
    w = words(3, 5)
    rng = zuveve.Rng(seed=3)
    assert rng.next_u32() == w[0]
    assert rng.next_u64() == w[1] | w[2] << 32
    assert rng.next_u32() == w[3]


def test_random_f64_is_top_53_bits_of_a_64_bit_draw():
    raw = zuveve.Rng(11)
    rng = zuveve.Rng(11)
    for _ in range(5000):
        x = rng.random_f64()
        assert x == (raw.next_u64() >> 11) * 2.0**-53
        assert 0.0 <= x < 1.0


def reference_range(raw, low, high, width):
    """The inclusive-range method over `width`-bit draws, from a generator of raw draws."""
    mask = (1 << width) - 1
    draw = raw.next_u32 if width == 32 else raw.next_u64
    r = (high - low + 1) & mask
    if r == 0:
        return draw()
    p = draw() * r
    candidate = low + (p >> width)
    lo = p & mask
    if lo > (1 << width) - r:
        extra = (draw() * r) >> width
        if lo + extra > mask:
            candidate += 1
    return candidate


@pytest.mark.parametrize(
    "width, method, ranges",
    [
        (32, "range_u32", [(0, 0), (5, 5), (0, 9), (3, 1000), (0, U32 - 1), (7, U32 - 2),
                           (U32 // 3, U32 // 2), (0, U32 - 2)]),
        (64, "range_u64", [(0, 0), (5, 5), (0, 9), (3, 10**12), (0, U64 - 1), (0, U64 - 2),
                           (U64 // 3, U64 // 2), (1, U64 - 1)]),
    ],
)
def test_integer_ranges_follow_the_widening_multiply(width, method, ranges):
    for seed in (0, 1, 99):
        rng = zuveve.Rng(seed)
        raw = zuveve.Rng(seed)
        for _ in range(40):
            for low, high in ranges:
                got = getattr(rng, method)(low, high)
                assert low <= got <= high
                assert got == reference_range(raw, low, high, width)
        # both generators consumed exactly the same words
        assert rng.next_u32() == raw.next_u32()


def test_range_edge_cases():
    w = words(4, 3)
    rng = zuveve.Rng(4)
    assert rng.range_u32(5, 5) == 5  # takes one word
    assert rng.next_u32() == w[1]
    rng = zuveve.Rng(4)
    assert rng.range_u32(low=0, high=U32 - 1) == w[0]
    rng = zuveve.Rng(4)
    assert rng.range_u64(0, U64 - 1) == w[0] | w[1] << 32
    assert zuveve.Rng(4).range_f64(1.0, 1.0) == 1.0


def test_float_range_scales_52_bits():
    rng = zuveve.Rng(8)
    raw = zuveve.Rng(8)
    for low, high in [(0.0, 1.0), (-3.0, 2.5), (1e-300, 1e300), (2.0, 2.0)]:
        got = rng.range_f64(low, high)
        f = (raw.next_u64() >> 12) * 2.0**-52
        assert got == low + (high - low) * f
        assert low <= got <= high


@pytest.mark.parametrize(
    "method, low, high",
    [
        ("range_u32", 6, 5),
        ("range_u64", U64 - 1, 0),
        ("range_f64", 1.0, 0.5),
        ("range_f64", 0.0, math.inf),
        ("range_f64", -math.inf, 0.0),
        ("range_f64", math.nan, 1.0),
        ("range_f64", 0.0, math.nan),
        ("range_f64", -1.7e308, 1.7e308),  # finite bounds, infinite difference
    ],
)
def test_refused_ranges_draw_nothing(method, low, high):
    rng = zuveve.Rng(21)
    with pytest.raises(ValueError) as err:
        getattr(rng, method)(low, high)
    assert str(err.value) == REFUSED
    assert [rng.next_u32() for _ in range(3)] == words(21, 3)


@pytest.mark.parametrize(
    "call, error, argument",
    [
        (lambda: zuveve.Rng(-1), OverflowError, "seed"),
        (lambda: zuveve.Rng(U64), OverflowError, "seed"),
        (lambda: zuveve.Rng(1.0), TypeError, "seed"),
        (lambda: zuveve.Rng("1"), TypeError, "seed"),
        (lambda: zuveve.Rng(seed=None), TypeError, "seed"),
        (lambda: zuveve.Rng(0).range_u32(0, U32), OverflowError, "high"),
        (lambda: zuveve.Rng(0).range_u32(-1, 3), OverflowError, "low"),
        (lambda: zuveve.Rng(0).range_u64(0, U64), OverflowError, "high"),
        (lambda: zuveve.Rng(0).range_u64(low=2.0, high=3), TypeError, "low"),
        (lambda: zuveve.Rng(0).range_f64(0.0, "1"), TypeError, "high"),
        (lambda: zuveve.Rng(0).range_f64(low=None, high=1.0), TypeError, "low"),
    ],
)
def test_bad_arguments_name_the_argument(call, error, argument):
    with pytest.raises(error) as err:
        call()
    assert f"'{argument}'" in str(err.value)


def test_seeds_at_both_ends_and_int_likes_are_accepted():
    assert words(0, 2) == [3442241407, 3140108210]
    assert zuveve.Rng(U64 - 1).next_u32() == words(U64 - 1, 1)[0]
    assert zuveve.Rng(True).next_u32() == words(1, 1)[0]
    # ints convert to floats for a float range
    assert zuveve.Rng(2).range_f64(1, 1) == 1.0
