#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tandrel {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("value must be positive");
  return v;
}

Result<int> doubled(int v) {
  TRY_ASSIGN(int x, parse_positive(v).context("read value"));
  return x * 2;
}

Status check(int v) {
  TRY(doubled(v).context("check"));
  return ok_status();
}

TEST(Result, ChainsContextOutermostFirst) {
  auto r = check(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "check");
  EXPECT_EQ(r.error().full(), "check: read value: value must be positive");
  EXPECT_EQ(r.error().innermost(), "value must be positive");
}

TEST(Result, PassesValuesThrough) {
  auto r = doubled(4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8);
  EXPECT_TRUE(check(3).ok());
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace tandrel
