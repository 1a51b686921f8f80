#include "engine/mixer/curve.h"

namespace ku {

double tableShare(const CurveTable* table, double x) {
  // Counts above the table's size are refused by the verbs; treat them like no table at all rather
  // than read past the points.
  if (table == nullptr || table->count < 2 || table->count > 65) return x;
  if (!(x > 0.0)) return table->points[0];
  const int32_t n = table->count - 1;
  if (x >= 1.0) return table->points[n];
  const double p = n * x;
  const auto k = static_cast<int32_t>(p);
  if (k >= n) return table->points[n];
  const double a = table->points[k];
  const double b = table->points[k + 1];
  return a + (b - a) * (p - k);
}

} // namespace ku
