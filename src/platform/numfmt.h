#pragma once
// The one place that turns numbers into the texts the service writes.
// Every reply, record, file and console line goes through these routines.
#include <string>

namespace zolt::platform {

// How a shortest round-trip number is laid out.
enum class FloatStyle {
  General,   // plain, exponent when the decimal exponent is < -4 or >= 6 (1e-05, 1.234567e+06)
  Json,      // plain, exponent when |v| < 1e-6 or |v| >= 1e21 (1e-07, 0.1, 12.345)
  Plain,     // never an exponent (0.0000001, 100000000000000000000)
  ExpUpper,  // always an exponent with a capital E (1.2345E+01, 1E-01)
};

// Shortest decimal that reads back to the same 64-bit value.
std::string Shortest(double v, FloatStyle style = FloatStyle::General);
// Shortest decimal that reads back to the same 32-bit value (v is narrowed first).
std::string Shortest32(double v, FloatStyle style = FloatStyle::General);
// Appends exactly Shortest(v, style) to `out` without temporary strings, for
// texts that carry many numbers (network weight listings).
void AppendShortest(std::string& out, double v, FloatStyle style = FloatStyle::General);
// Fixed notation with exactly `decimals` digits after the point, like "%.3f".
std::string Fixed(double v, int decimals);
// Appends exactly Fixed(v, 3) to `out`; for texts built by the hundred
// thousand (the optimiser's candidate rows), it skips the general path for the
// values whose rounding is not in doubt.
void AppendFixed3(std::string& out, double v);
// printf-style "%d".
std::string Int(long long v);

}  // namespace zolt::platform
