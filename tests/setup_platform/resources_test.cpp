/*
 * Looks up embedded resources by type and id, comparing one byte for byte and expecting no result
 * for wrong keys.
 */
#include <gtest/gtest.h>
#include <string>

#include "platform/resources.h"

using namespace zv::platform;

TEST(Resources, EmbeddedAtBuildTime) {
  auto res = findResource(kResourceTypeRcData, 7);
  ASSERT_TRUE(res);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(res->data), res->size), "embedded sample\nline two\n");
  EXPECT_FALSE(findResource(kResourceTypeRcData, 8));
  EXPECT_FALSE(findResource(3, 7));
}
