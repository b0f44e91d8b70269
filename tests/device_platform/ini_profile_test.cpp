#include <fstream>
#include <gtest/gtest.h>

#include "platform/ini_profile.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

TEST(IniProfile, SectionsInFileOrderAndValuesTrimmed) {
  auto file = zv::test::freshDir("ini") / "static.ini";
  std::ofstream(file, std::ios::binary)
      << "\xEF\xBB\xBF; static devices\r\n"
         "[device-b]\r\n"
         "  IpAddress =  \"10.0.0.2\"  \r\n"
         "[device-a]\n"
         ";IpAddress=10.9.9.9\n"
         "other=1\n"
         "[DEVICE-B]\n"
         "ipaddress=late\n"
         "[]\n"
         "[broken\n"
         "junk line\n";
  EXPECT_EQ(iniSectionNames(file), (std::vector<std::string>{"device-b", "device-a"}));
  EXPECT_EQ(iniString(file, "DEVICE-b", "ipADDRESS", 199), "10.0.0.2");
  EXPECT_EQ(iniString(file, "device-a", "IpAddress", 199), std::nullopt);
  EXPECT_EQ(iniString(file, "device-a", "other", 199), "1");
  EXPECT_EQ(iniString(file, "device-b", "IpAddress", 3), "10.");
  EXPECT_TRUE(iniSectionNames(file.parent_path() / "missing.ini").empty());
  EXPECT_TRUE(iniSectionNames("").empty());
}
