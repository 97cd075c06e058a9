#pragma once
// The float notation of the IR file: shortest round-trip digits, fixed notation for decimal
// exponents -5 to 15 (always with a fraction, "3.0", "0.00001"), scientific notation with a signed
// exponent otherwise ("1e+16", "2.5e-7"). The reader's messages describe a float the same way.

#include <string>

namespace vorn::platform {

// Appends the notation of a finite `x` to `out`: 0.1 -> "0.1", 1e15 -> "1000000000000000.0",
// 1.5e16 -> "1.5e+16", 1e-6 -> "1e-6", -2 -> "-2.0", -0.0 -> "-0.0".
void append_ir_float(std::string& out, double x);

// The same as a new string.
std::string ir_float(double x);

}  // namespace vorn::platform
