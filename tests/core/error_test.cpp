#include "core/error.h"

#include <gtest/gtest.h>

namespace zelt {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  Error failed("异常日志路径不是普通文件");
  EXPECT_TRUE(failed);
  EXPECT_EQ(failed.message(), "异常日志路径不是普通文件");
}

TEST(Error, WrapPrefixesTheCauseAndKeepsIt) {
  const Error cause("异常日志路径不是普通文件");
  const Error wrapped = Error::wrap("无法创建本机异常日志：", cause);
  EXPECT_EQ(wrapped.message(), "无法创建本机异常日志：异常日志路径不是普通文件");
  EXPECT_TRUE(wrapped.is("异常日志路径不是普通文件"));
  EXPECT_TRUE(wrapped.is(wrapped.message()));
  EXPECT_FALSE(wrapped.is("无法创建本机异常日志："));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(*wrapped.cause(), cause);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  Result<int> bad(Error("请求格式错误"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "请求格式错误");
}

}  // namespace
}  // namespace zelt
