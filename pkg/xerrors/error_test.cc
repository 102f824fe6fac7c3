/*
 * Pins down the text format, the conversion of foreign errors, the equality rule and the two
 * states of Result. The expected strings are exact, so a change to the wording of ToString shows
 * here.
 */
#include "pkg/xerrors/error.h"

#include <gtest/gtest.h>

namespace xerrors {
namespace {

TEST(ErrorTest, NoErrorIsFalse) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.ToString(), "<nil>");
}

TEST(ErrorTest, StructuredTextFormat) {
  auto e = Error::New(404, "ResourceNotFound", "资源不存在");
  // Each step returns a new error, so e itself stays without a map while d carries both the map
  // and the cause.
  auto d = e.WithMetadata({{"describe", "x"}}).WithCause(Error::Plain("disk gone"));
  EXPECT_EQ(d.ToString(),
            "error: code = 404 reason = ResourceNotFound message = 资源不存在 metadata = map[describe:x] cause = disk gone");
  EXPECT_EQ(e.metadata(), nullptr) << "the original keeps no metadata";
}

TEST(ErrorTest, ForeignErrorConvertsToCode500WithEmptyReason) {
  // The text is deliberately the name of a reason: conversion must not turn it into one.
  auto plain = Error::Plain("ResourceNotFound");
  auto s = FromError(plain);
  EXPECT_EQ(s.code(), 500);
  EXPECT_EQ(s.reason(), "");
  EXPECT_EQ(s.message(), "ResourceNotFound");
  auto structured = Error::New(400, "InvalidConfig", "m");
  EXPECT_EQ(FromError(structured).metadata(), structured.metadata());
}

TEST(ErrorTest, SameErrorMeansSameCodeAndReason) {
  EXPECT_TRUE(Error::New(404, "R", "a").Is(Error::New(404, "R", "b")));
  EXPECT_FALSE(Error::New(500, "R", "a").Is(Error::New(404, "R", "a")));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  // Asking a successful Result for its error is allowed and gives "no error".
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::Plain("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace xerrors
