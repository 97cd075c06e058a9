#pragma once
// Numbers as text. Every notation the system prints is built here on the shortest round-trip
// digits of `std::to_chars`, so one value always reads the same wherever it is shown.

#include <string>

namespace vorn::platform {

// The shortest decimal digits that read back as exactly |x| (finite x), with the decimal
// exponent of the first digit: x = ±0.d1d2d3... × 10^(exponent + 1).
struct ShortestDigits {
    bool negative = false;
    std::string digits;  // no leading zeros; "0" for zero
    int exponent = 0;    // decimal exponent of the first digit
};
ShortestDigits shortest_digits(double x);

// Shortest round-trip decimal written without exponent: 1e15 gives "1000000000000000", 0.1 gives
// "0.1", 1e-7 gives "0.0000001", 3.0 gives "3", -0.0 gives "-0". Non-finite values give "NaN",
// "inf" and "-inf". This is the form a number takes in validation and run-time messages.
std::string shortest_plain(double x);

// The same digits written as one digit, an optional point and further digits, "e" and the
// decimal exponent ("1e15", "1.5e-7", "1.2345e3"); finite x only.
std::string shortest_exponent(double x);

// Appends `shortest_plain(x)` to `out` (messages are often assembled piecewise).
void append_plain(std::string& out, double x);

// Appends the digits of a finite value without exponent, as `append_plain` writes them.
void append_plain(std::string& out, const ShortestDigits& d);

// The form of the drawings' coordinates, lengths and radii: x rounded to two decimals (halves away
// from zero), then written like `shortest_plain` when it has a fraction, else as its exact integer
// digits with no point (zero without a sign). 12 gives "12", 12.5 "12.5", 1/3 "0.33", 0.125 "0.13", -0.004 "0", 1e20
// "100000000000000000000"; NaN gives "NaN" and the infinities "inf" and "-inf".
std::string two_decimals(double x);
void append_two_decimals(std::string& out, double x);

}  // namespace vorn::platform
