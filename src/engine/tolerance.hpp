#pragma once
// The tolerance of the engine's amounts (units, tokens, seconds of work): every comparison of two
// amounts and every test for "nothing left" uses this one value.

namespace vorn::engine {

// Two amounts within this are equal; an amount of at most this is nothing.
inline constexpr double kAmountEps = 1e-9;

}  // namespace vorn::engine
