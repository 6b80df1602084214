// The report's figures with one decimal are written without floating
// point (status_tenths): each must read exactly as printf("%.1f") of the
// double quotient wrote it before, ties and signs included.
#include "app/status_report.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

namespace {

std::string by_printf(int64_t num, int64_t unit) {
  char text[40];
  snprintf(text, sizeof text, "%.1f", (double)num / (double)unit);
  return text;
}

std::string by_integers(int64_t num, int64_t unit) {
  char text[40];
  int n = status_tenths(text, sizeof text, num, unit);
  EXPECT_EQ(n, (int)strlen(text));
  return text;
}

// Exact for units from 100 up (at 10 the double loses the tenths above 2^52).
constexpr int64_t kUnits[] = {100, 1000, 1000000};

TEST(StatusTenths, EveryValueNearZeroAsPrintfWritesIt) {
  for (int64_t unit : kUnits)
    for (int64_t num = -300000; num <= 300000; num++)
      ASSERT_EQ(by_integers(num, unit), by_printf(num, unit)) << num << " / " << unit;
}

// The ties between two tenths are where the double's own rounding decides;
// spread over every magnitude up to 2^53.
TEST(StatusTenths, TiesAndLargeValuesAsPrintfWritesThem) {
  std::mt19937_64 rng(26);
  for (int64_t unit : kUnits) {
    for (int bits = 1; bits <= 53; bits++) {
      for (int i = 0; i < 2000; i++) {
        int64_t num = (int64_t)(rng() & (((uint64_t)1 << bits) - 1));
        if (i % 2) num = num / (unit / 10) * (unit / 10) + unit / 20;  // a tie
        if (i % 4 >= 2) num = -num;
        ASSERT_EQ(by_integers(num, unit), by_printf(num, unit)) << num << " / " << unit;
      }
    }
  }
}

TEST(StatusTenths, CutLikeSnprintf) {
  char text[4];
  EXPECT_EQ(status_tenths(text, sizeof text, 123456, 1000), 5);
  EXPECT_STREQ(text, "123");
  EXPECT_EQ(by_integers(-40, 1000), "-0.0");
  EXPECT_EQ(by_integers(250, 1000), "0.2");
  EXPECT_EQ(by_integers(750, 1000), "0.8");
}

}  // namespace
