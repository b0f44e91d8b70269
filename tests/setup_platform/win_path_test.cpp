/*
 * Exercises the Windows path helpers, the mapping of drive paths onto host directories, the
 * special folder lookup and the system message texts. The mapping test creates a real folder and
 * file below driveRoot, because matching in any case depends on what exists on disk. Failure
 * reasons travel through the last-error value. The folder test writes an override file into
 * rootDir and removes it at the end, since later lookups would otherwise pick it up.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

TEST(WinPath, ShellPathFunctions) {
  struct Row {
    const char* path;
    const char* more;
    const char* appended;
    const char* removed;
  };
  const Row rows[] = {
      {"C:\\a", "b", "C:\\a\\b", "C:\\"},
      {"C:\\a\\", "b", "C:\\a\\b", "C:\\a"},
      {"C:\\a\\b", "\\c.txt", "C:\\a\\b\\c.txt", "C:\\a"},
      {"C:\\a\\b\\", "..\\c", "C:\\a\\c", "C:\\a\\b"},
      {"C:\\", "x", "C:\\x", "C:\\"},
  };
  for (const Row& r : rows) {
    std::string p = r.path;
    EXPECT_TRUE(PathAppend(p, r.more)) << r.path;
    EXPECT_EQ(p, r.appended) << r.path;
    std::string q = r.path;
    PathRemoveFileSpec(q);
    EXPECT_EQ(q, r.removed) << r.path;
  }
  std::string root = "C:\\";
  EXPECT_FALSE(PathRemoveFileSpec(root));
  std::string longPath = "C:\\" + std::string(250, 'a');
  // 3 + 250 characters plus a separator and 12 more make 266, above the Windows MAX_PATH of 260.
  // The refused append must leave the path untouched.
  EXPECT_FALSE(PathAppend(longPath, "bbbbbbbbbbbb"));
  EXPECT_EQ(longPath.size(), 253u);

  EXPECT_EQ(PathGetDriveNumber("A:\\x"), 0);
  EXPECT_EQ(PathGetDriveNumber("c:\\x"), 2);
  EXPECT_EQ(PathGetDriveNumber("Z:"), 25);
  EXPECT_EQ(PathGetDriveNumber("\\x"), -1);
  EXPECT_EQ(PathGetDriveNumber("1:\\"), -1);

  EXPECT_EQ(PathCanonicalize("C:\\a\\.\\b\\..\\c"), "C:\\a\\c");
  // The second .. is already at the root and is dropped; the trailing backslash survives.
  EXPECT_EQ(PathCanonicalize("C:\\a\\..\\..\\b\\"), "C:\\b\\");
  EXPECT_EQ(PathCanonicalize("C:\\a\\.."), "C:\\");
}

TEST(WinPath, MapsDrivesCaseInsensitivelyAndStaysInsideTheDrive) {
  auto base = mapWindowsPath("C:\\Kelvane\\Daxel");
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, driveRoot('c') / "Kelvane" / "Daxel");
  std::filesystem::create_directories(*base);
  // The mixed-case file must exist: the lookup below returns this spelling, not the caller's.
  std::ofstream(*base / "RemLaunch.exe") << "x";

  EXPECT_EQ(*mapWindowsPath("c:/KELVANE/daxel/remlaunch.EXE"), *base / "RemLaunch.exe");
  // A new name keeps its spelling below an existing folder found in any case.
  EXPECT_EQ(*mapWindowsPath("C:\\kelvane\\DAXEL\\New.txt"), *base / "New.txt");
  EXPECT_EQ(*mapWindowsPath("C:\\..\\..\\etc\\passwd"), driveRoot('c') / "etc" / "passwd");
  // Trailing dots and spaces are cut from the name, as Windows does.
  EXPECT_EQ(*mapWindowsPath("D:\\a\\b. "), driveRoot('d') / "a" / "b");
  EXPECT_EQ(*mapWindowsPath("c:"), driveRoot('c'));

  for (const char* bad : {"", "C", "C:relative", "relative\\x", "\\\\server\\share\\x",
                          "C:\\a\"b", "C:\\a|b", "C:\\a*", "C:\\x\\y:z"}) {
    // Cleared first, so the code read below must come from this call.
    setLastError(0);
    EXPECT_FALSE(mapWindowsPath(bad)) << bad;
    EXPECT_EQ(lastError(), kErrorInvalidName) << bad;
  }

  EXPECT_EQ(*windowsPathFromHost(*base / "RemLaunch.exe"), "C:\\Kelvane\\Daxel\\RemLaunch.exe");
  EXPECT_EQ(*windowsPathFromHost(driveRoot('d')), "D:\\");
  EXPECT_FALSE(windowsPathFromHost("/usr/bin/env"));
  // Inside the root directory but below no drive, hence without a Windows path.
  EXPECT_FALSE(windowsPathFromHost(rootDir() / "registry"));
}

TEST(SpecialFolders, DefaultsOverridesAndUnavailableFolders) {
  EXPECT_EQ(*getSpecialFolder(SpecialFolder::Windows), "C:\\Windows");
  EXPECT_EQ(*getSpecialFolder(SpecialFolder::System), "C:\\Windows\\system32");
  EXPECT_EQ(*getSpecialFolder(SpecialFolder::ProgramFiles), "C:\\Program Files");
  EXPECT_EQ(*getSpecialFolder(SpecialFolder::ProgramFilesX86), "C:\\Program Files (x86)");
  EXPECT_FALSE(std::filesystem::exists(*mapWindowsPath("C:\\ProgramData")));
  EXPECT_EQ(*getSpecialFolder(SpecialFolder::CommonAppData, true), "C:\\ProgramData");
  EXPECT_TRUE(std::filesystem::is_directory(*mapWindowsPath("C:\\ProgramData")));

  {
    // An empty value makes a folder unavailable. Keys match in any case, and the trailing
    // backslash and carriage return are stripped.
    std::ofstream cfg(rootDir() / "shell_folders.ini");
    cfg << "ProgramFilesX86=\r\nwindows=D:\\WINNT\\\r\n";
  }
  EXPECT_FALSE(getSpecialFolder(SpecialFolder::ProgramFilesX86));
  EXPECT_EQ(*getSpecialFolder(SpecialFolder::Windows), "D:\\WINNT");
  std::filesystem::remove(rootDir() / "shell_folders.ini");
}

TEST(SystemMessage, TextsEndInCrLfAndUnknownCodesAreNamed) {
  EXPECT_EQ(systemMessage(2), "The system cannot find the file specified.\r\n");
  EXPECT_EQ(systemMessage(32),
            "The process cannot access the file because it is being used by another process.\r\n");
  EXPECT_EQ(systemMessage(1460), "This operation returned because the timeout period expired.\r\n");
  EXPECT_EQ(systemMessage(424242), "Unknown error 424242.\r\n");
  setLastError(183);
  EXPECT_EQ(lastError(), 183u);
}
