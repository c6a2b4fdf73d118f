/*
 * Checks the value-or-error types by sending small integers through three layers: parse_positive
 * raises the error, doubled adds one context and check adds another, so a failure at the bottom
 * shows how the layers' words are joined. The later tests cover a move-only value and the kind
 * that an error carries beside its text.
 */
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
  // When parsing fails this returns from doubled at once, so x exists only for a positive v: 4
  // goes on to give 8, while -1 leaves here as "read value: value must be positive".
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
  // A unique_ptr cannot be copied, so value() has to be called on an rvalue to move it out.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(Result, KindIsSetWhereRaisedAndKeptByContexts) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error("plain"), ErrorKind::other},
      {Error("no answer", ErrorKind::answer_lost).context("call").context("create task"), ErrorKind::answer_lost},
      {Error("ended", ErrorKind::task_failed).with_output("partial").context("wait"), ErrorKind::task_failed},
      // A layer may recast a failure of one of its steps.
      {Error("no answer", ErrorKind::answer_lost).context("refresh").with_kind(ErrorKind::other), ErrorKind::other},
      // The text never decides: an error spelled like a lost answer is still of its own kind.
      {Error("call Tandrel API"), ErrorKind::other},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.kind(), c.kind) << c.error.full();

  // Status and Result must hand the kind through their own context calls, just as Error does.
  Status failed = Status(Error("ended", ErrorKind::task_failed)).context("animation");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::task_failed);
  Result<int> lost = Result<int>(Error("cut", ErrorKind::answer_lost)).with_context([] { return std::string("post"); });
  EXPECT_EQ(lost.error().kind(), ErrorKind::answer_lost);
  EXPECT_EQ(lost.error().full(), "post: cut");
}

}  // namespace
}  // namespace tandrel
