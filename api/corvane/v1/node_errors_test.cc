/*
 * Checks the error constructors, the not-found test and the name-to-number lookup against literal
 * values, without the generated protobuf code.
 */
#include "api/corvane/v1/node_errors.h"

#include <gtest/gtest.h>

namespace corvane::v1 {
namespace {

TEST(NodeErrorsTest, ConstructorCarriesCodeReasonMessage) {
  auto e = ErrorResourceNotFound("x");
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.reason(), "ResourceNotFound");
  EXPECT_EQ(e.message(), "x");
  // The constructors pass only code, reason and message, so no metadata map exists until something
  // is appended.
  EXPECT_EQ(e.metadata(), nullptr);
  EXPECT_EQ(ErrorOperationReject("").code(), 403);
  EXPECT_EQ(ErrorRequestAtsFailed("").code(), 500);
  EXPECT_EQ(ErrorInvalidConfig("").code(), 400);
}

TEST(NodeErrorsTest, IsResourceNotFoundNeedsReasonAndCode) {
  EXPECT_TRUE(IsResourceNotFound(ErrorResourceNotFound("m")));
  EXPECT_FALSE(IsResourceNotFound(xerrors::Error::New(500, "ResourceNotFound", "m")));
  // Here the words are only the message of a plain error, not its reason.
  EXPECT_FALSE(IsResourceNotFound(xerrors::Error::Plain("ResourceNotFound")));
  EXPECT_FALSE(IsResourceNotFound(xerrors::Error()));
}

TEST(NodeErrorsTest, ReasonNumbers) {
  EXPECT_EQ(NodeErrorReasonNumber("OperationReject"), 91);
  EXPECT_EQ(NodeErrorReasonNumber("RequestBodyInvalid"), 94);
  // "_" is the zero value of the enumeration and has no table row.
  EXPECT_EQ(NodeErrorReasonNumber("_"), std::nullopt);
  EXPECT_EQ(NodeErrorReasonNumber("CODEC"), std::nullopt);
  size_t n = 0;
  NodeErrorReasons(&n);
  EXPECT_EQ(n, 18u);
}

}  // namespace
}  // namespace corvane::v1
