/*
 * Feeds argument lists to CommandLine and compares the parsed switches, both rebuilt command
 * lines, the combination checks and the helpers for short names and numbers with literal results.
 * Most cases enter through parse, which adds the program name a real argv would carry. The rebuilt
 * text is split again by splitCommandLine, so a quoting mistake shows up as an argument the user
 * did not give. The tests share no state, and the last one repeats that round trip on
 * pseudo-random arguments.
 */
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "setup/front_end/command_line.h"

using namespace zv::setup;

namespace {

// Inserts the program name before taking pointers, because the insert moves the strings and would
// leave earlier c_str results dangling. The strings die on return, so a CommandLine that kept the
// pointers would be useless to the callers.
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "instlaunch.exe");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return CommandLine(static_cast<int>(argv.size()), argv.data());
}

// Flags and values are ordered by byte value, and buildSetupCommand writes them in that order,
// flags first: /QB! /Passive comes back as /Passive /QB!, and LocalDir goes before localdir.
// passThrough keeps the user's own order instead.
struct Row {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string passThrough;
  std::string setupCommand;
  int failedCheckCode;  // 0: the checks pass
};

}  // namespace

TEST(InstlaunchCommandLine, ParsingBuildersAndChecks) {
  const std::string silentDefault = " /qb!";
  // The maps lose text that the pass-through keeps: /a=b=c is stored as a with value b, and of two
  // /localDir switches the last value wins, yet both are passed on. A switch with an empty value,
  // such as /shortName=, counts as not given. The last rows pin the check codes: /shortName=S
  // alone fails with 20, /localDir with /qb! but no short name with 21, and /globalDir with 22
  // until /passive joins it.
  const Row rows[] = {
      {{}, {}, {}, "", "", 0},
      {{"/x=1", "/Y"}, {{"x", "1"}}, {"Y"}, " /x=1 /Y", " /Y /x=1", 0},
      {{"/shortName=", "/qb!"}, {}, {"qb!"}, " /qb!", silentDefault, 0},
      {{"/update=yes", "/shortName=S1", "/passive"}, {{"update", "yes"}, {"shortName", "S1"}}, {"passive"},
       " /shortName=S1 /passive", " /passive /shortName=S1 /update=yes", 0},
      {{"/QB!", "/Passive"}, {}, {"QB!", "Passive"}, " /QB! /Passive", " /Passive /QB!", 0},
      {{"/localdir=C:\\L", "/LocalDir=C:\\M"}, {{"localdir", "C:\\L"}, {"LocalDir", "C:\\M"}}, {},
       " /LocalDir=C:\\M", " /LocalDir=C:\\M /localdir=C:\\L", 0},
      {{"/localDir=a", "/localDir=b", "/shortName=X", "/qb!"}, {{"localDir", "b"}, {"shortName", "X"}}, {"qb!"},
       " /localDir=a /localDir=b /shortName=X /qb!", " /qb! /localDir=b /shortName=X", 0},
      {{"//x", "/x/y", "/a=b=c", "=k=v", "==="}, {{"a", "b"}, {"k", "v"}}, {"/x", "x/y"},
       " //x /x/y /a=b=c =k=v", " //x /x/y /a=b /k=v", 0},
      {{"/keepNumOldLogFiles=abc", "/msiSetupTimeout", "/keepTempDir"}, {{"keepNumOldLogFiles", "abc"}},
       {"msiSetupTimeout", "keepTempDir"}, "", " /keepTempDir /msiSetupTimeout /keepNumOldLogFiles=abc", 0},
      // Quotes the user wrote are kept for the graphical run; values with
      // blanks stay one argument; MSI-style properties get no slash.
      {{"/\"LOG\"=\"C:\\My Logs\\a.log\"", "PROP=1"}, {{"LOG\"", "C:\\My Logs\\a.log"}, {"PROP", "1"}}, {},
       " \"/\\\"LOG\\\"=\\\"C:\\My Logs\\a.log\\\"\" PROP=1", " /LOG\"=C:\\My Logs\\a.log /PROP=1", 0},
      {{"/shortName=S"}, {{"shortName", "S"}}, {}, " /shortName=S", " /shortName=S", 20},
      {{"/shortName=S", "/update"}, {{"shortName", "S"}}, {"update"}, " /shortName=S", " /update /shortName=S", 22},
      {{"/localDir=C:\\L", "/qb!"}, {{"localDir", "C:\\L"}}, {"qb!"}, " /localDir=C:\\L /qb!",
       " /qb! /localDir=C:\\L", 21},
      {{"/globalDir=C:\\G"}, {{"globalDir", "C:\\G"}}, {}, " /globalDir=C:\\G", " /globalDir=C:\\G", 22},
      {{"/globalDir=C:\\G", "/passive"}, {{"globalDir", "C:\\G"}}, {"passive"}, " /globalDir=C:\\G /passive",
       " /passive /globalDir=C:\\G", 0},
      {{"/update"}, {}, {"update"}, "", " /update", 22},
  };
  for (const Row& r : rows) {
    std::string name;
    for (const std::string& a : r.args) name += a + " ";
    CommandLine c = parse(r.args);
    EXPECT_EQ(c.values(), r.values) << name;
    EXPECT_EQ(c.flags(), r.flags) << name;
    EXPECT_EQ(c.buildPassThrough(), r.passThrough) << name;
    EXPECT_EQ(c.buildSetupCommand(), r.setupCommand) << name;
    // An empty result means the checks passed, which the rows write as 0.
    auto failure = checkSwitchCombination(c);
    EXPECT_EQ(failure ? failure->exitCode : 0, r.failedCheckCode) << name;
    // Asked after both builders, so it also shows that they leave the stored arguments alone, even
    // one they drop, such as /shortName=.
    EXPECT_EQ(c.arguments(), r.args) << name;
    // What the embedded setup receives is what the user gave, less the
    // front end's own switches.
    auto received = zv::platform::splitCommandLine("innersetup.exe" + c.buildPassThrough());
    received.erase(received.begin());
    for (const std::string& arg : received) {
      // Tests membership only; a lost or reordered argument shows in the passThrough comparison
      // above.
      EXPECT_NE(std::find(r.args.begin(), r.args.end(), arg), r.args.end()) << name << ": " << arg;
    }
  }
}

TEST(InstlaunchCommandLine, SwitchQuestionsAndTexts) {
  CommandLine c = parse({"/update=1", "/keepNumOldLogFiles", "/a b"});
  EXPECT_TRUE(c.hasParam("update"));
  EXPECT_TRUE(c.hasParam("keepNumOldLogFiles")) << "a bare valued switch counts as given";
  EXPECT_EQ(c.joinArguments(), "/update=1 /keepNumOldLogFiles /a b ");
  EXPECT_TRUE(parse({"/keepNumOldLogFiles"}).hasParam("keepNumOldLogFiles"));
  // A bare switch and a missing one both read as an empty value, so only hasParam tells them
  // apart.
  EXPECT_EQ(parse({"/keepNumOldLogFiles"}).getValue("keepNumOldLogFiles"), "");
  EXPECT_EQ(c.getValue("missing"), "");

  CommandLine setup;
  setup.addFlag("exenoui");
  setup.addFlag("qn");
  // A flag's text is written as it stands, so this one brings its own quotes and later splits into
  // two arguments, /exelog and the path.
  setup.addFlag("exelog \"C:\\L\\a.log\"");
  setup.setValue("APPDIR", quoteForSetup("C:\\G\\"));
  setup.setValue("PDUAPI_INSTALLDIR", quoteForSetup("C:\\G\\"));
  EXPECT_EQ(setup.buildSetupCommand(),
            " /exelog \"C:\\L\\a.log\" /exenoui /qn APPDIR=\"C:\\G\\\\\" PDUAPI_INSTALLDIR=\"C:\\G\\\\\"");
  // The folder's trailing backslash no longer swallows the next argument.
  auto args = zv::platform::splitCommandLine("innersetup.exe" + setup.buildSetupCommand());
  EXPECT_EQ(args, (std::vector<std::string>{"innersetup.exe", "/exelog", "C:\\L\\a.log", "/exenoui", "/qn",
                                            "APPDIR=C:\\G\\", "PDUAPI_INSTALLDIR=C:\\G\\"}));
  EXPECT_EQ(quoteForSetup("C:\\a\"b"), "\"C:\\a\\\"b\"");
  EXPECT_EQ(quoteForSetup("C:\\Program Files (x86)\\K"), "\"C:\\Program Files (x86)\\K\"");

  for (const char* name : {"update", "shortname", "globaldir", "localdir", "keepNumOldLogFiles", "keepTempDir",
                           "msiSetupTimeout"}) {
    EXPECT_TRUE(CommandLine::isFrontEndParam(name)) << name;
  }
  // Case matters: shortname belongs to the front end but shortName does not, which is why
  // /shortName=S1 stays in the pass-through while /localdir=C:\L is dropped.
  for (const char* name : {"shortName", "localDir", "globalDir", "Update", "qb!"}) {
    EXPECT_FALSE(CommandLine::isFrontEndParam(name)) << name;
  }
}

TEST(InstlaunchCommandLine, ShortNamesAndNumbers) {
  EXPECT_EQ(getDefaultShortName(), "Tovu_D_PDU_API_1_20_041");
  EXPECT_TRUE(isValidShortName(std::string(128, 'a')));
  EXPECT_FALSE(isValidShortName(std::string(129, 'a')));
  EXPECT_FALSE(isValidShortName("a-b"));
  EXPECT_FALSE(isValidShortName("a b"));
  // These two bytes are one UTF-8 letter; letters outside ASCII are refused.
  EXPECT_FALSE(isValidShortName("\xc3\xa4"));
  EXPECT_TRUE(isValidShortName("Z_09az"));
  EXPECT_EQ(effectiveShortName(parse({"/shortName="})), "Tovu_D_PDU_API_1_20_041");
  EXPECT_EQ(effectiveShortName(parse({"/shortName=\"Q\""})), "Q");

  EXPECT_EQ(decimalValue("abc"), 0);
  EXPECT_EQ(decimalValue("  -12x"), -12);
  EXPECT_EQ(decimalValue("+7"), 7);
  EXPECT_EQ(decimalValue(""), 0);
  // Too many digits give the largest value instead of wrapping round.
  EXPECT_EQ(decimalValue("99999999999999999999999"), LLONG_MAX);
  EXPECT_EQ(timeoutMillisFromSeconds(86400), 86400000u);
  EXPECT_EQ(timeoutMillisFromSeconds(0), 0u);
  EXPECT_EQ(timeoutMillisFromSeconds(-5), 0u);
  EXPECT_EQ(timeoutMillisFromSeconds(4294966), 4294966000u);
  // 4294966 seconds still convert; one more gives kInfinite, and so does LLONG_MAX, whose product
  // with 1000 would overflow.
  EXPECT_EQ(timeoutMillisFromSeconds(4294967), zv::platform::kInfinite);
  EXPECT_EQ(timeoutMillisFromSeconds(LLONG_MAX), zv::platform::kInfinite);
}

TEST(InstlaunchCommandLine, OverlongArgumentsAreLeftOut) {
  // With its three leading characters, /b is 16383 long and kept, while /c is 16384 and left out.
  // The reported 3 is its place in argv, with the program name as 0.
  CommandLine c = parse({"/a=1", "/b=" + std::string(16380, 'x'), "/c=" + std::string(16381, 'x'), "/d"});
  EXPECT_EQ(c.overlongArguments(), std::vector<int>{3});
  EXPECT_EQ(c.arguments().size(), 3u);
  EXPECT_TRUE(c.hasParam("b"));
  EXPECT_FALSE(c.hasParam("c"));
  EXPECT_TRUE(c.hasParam("d"));
}

TEST(InstlaunchCommandLine, RandomArgumentsReachTheEmbeddedSetupUnchanged) {
  const char alphabet[] = {' ', '"', '\\', '/', '=', 'x', 'Q', '!'};
  uint32_t seed = 777;
  auto next = [&seed] {
    // The fixed seed makes a failing round repeatable. The unsigned product wraps by definition,
    // and the shift drops the low bits, which repeat soonest in such a generator.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args;
    for (uint32_t n = next() % 5; n > 0; --n) {
      std::string arg;
      for (uint32_t len = next() % 10; len > 0; --len) arg += alphabet[next() % sizeof alphabet];
      args.push_back(arg);
    }
    CommandLine c = parse(args);
    auto received = zv::platform::splitCommandLine("innersetup.exe" + c.buildPassThrough());
    received.erase(received.begin());
    // Every argument that reaches the setup is one the user gave, in order.
    size_t at = 0;
    // Walks both lists once. Moving past each match makes duplicates count: for x Q x, receiving x
    // x passes, but Q x x runs off the end.
    for (const std::string& arg : received) {
      while (at < args.size() && args[at] != arg) ++at;
      ASSERT_LT(at, args.size()) << "unexpected argument [" << arg << "]";
      ++at;
    }
    // Nothing is compared here; these calls only have to cope with odd input.
    c.buildSetupCommand();
    c.joinArguments();
  }
}
