/*
 * Tests the byte-count helpers, the parsers behind the system report, the report itself and the
 * command runner. The parser tests feed in fixed text, so their results are the same on every
 * machine, while the banner test reads the real one and checks mainly layout and relations between
 * values. The runner tests start real programs and look at their output, exit status and
 * environment, and at what the runner leaves alone in the calling process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "support/Logger.h"
#include "support/WENDRO_SystemInfo.h"

// POSIX leaves it to the program to declare this; the spawn in the SIGCHLD test passes it on.
extern char** environ;
using zelo::Value;

TEST(SystemInfoTest, ByteCounts) {
  EXPECT_EQ(bytesFromMB(10), 10485760u);
  EXPECT_EQ(bytesFromKB(3), 3072u);
  EXPECT_EQ(bytesFromGB(2), 2147483648u);
  // 2^24 terabytes is 2^24 * 2^40 = 2^64 bytes, one more than 64 bits can hold, so the result
  // stops at the maximum. One terabyte less still fits and is exact.
  EXPECT_EQ(bytesFromTB(1ull << 24), UINT64_MAX);
  EXPECT_EQ(bytesFromTB((1ull << 24) - 1), ((1ull << 24) - 1) << 40);
  EXPECT_EQ(bitshiftValueHigherBy(1, 64), UINT64_MAX);
  // A shift by the full width gives the maximum even for zero. The plain C++ shift by 64 would be
  // undefined, so the helper has to catch this case before shifting.
  EXPECT_EQ(bitshiftValueHigherBy(0, 64), UINT64_MAX);
  EXPECT_EQ(bitshiftValueHigherBy(1, 63), 1ull << 63);
  EXPECT_EQ(bitshiftValueHigherBy(5, 0), 5u);
}

TEST(SystemInfoTest, SysctlLines) {
  Value v = WENDRO_SystemInfo::parseSysctlOutput(
      "hw.model=MacBookPro18,3\n"
      "kern.boottime={ sec = 1700000000, usec = 0 } Tue Nov 14 22:13:20 2023\n"
      "a line without the sign\n"
      "hw.machine=x86_64\n"
      "hw.machine=arm64\n"
      "kernel.osrelease = 6.1.0-18-amd64\n"
      "\n");
  // Seven lines give four entries: the line without a sign and the blank one are dropped, and the
  // second hw.machine replaces the first.
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v.string("hw.model"), "MacBookPro18,3");
  // Only the first sign splits the line, so those inside the value stay.
  EXPECT_EQ(v.string("kern.boottime"), "{ sec = 1700000000, usec = 0 } Tue Nov 14 22:13:20 2023");
  EXPECT_EQ(v.string("hw.machine"), "arm64");
  EXPECT_EQ(v.string("kernel.osrelease"), "6.1.0-18-amd64");
}

TEST(SystemInfoTest, UptimeText) {
  // The clock time and "up" are cut off, and each run of blanks becomes one.
  EXPECT_EQ(WENDRO_SystemInfo::uptimeFromOutput(" 10:15  up 3 days,  2:01,  2 users,  load average: 1.52, 1.60, 1.66\n"),
            "3 days, 2:01, 2 users, load average: 1.52, 1.60, 1.66");
  // Here only the outer line breaks go; "up" and the double blank stay.
  EXPECT_EQ(WENDRO_SystemInfo::uptimeFromOutput("\nup  x\n"), "up  x");
}

TEST(SystemInfoTest, ProcFiles) {
  const char* cpuinfo =
      "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz(TM)\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz(TM)\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n\n";
  // Cores are counted as distinct pairs of physical id and core id: (0,0) twice, (0,1) and (1,0)
  // make 3. Counting core ids alone would give 2, and counting processors 4.
  EXPECT_EQ(WENDRO_SystemInfo::physicalCoresFrom(cpuinfo), 3);
  EXPECT_EQ(WENDRO_SystemInfo::brandWithoutMarks(*WENDRO_SystemInfo::cpuBrandFrom(cpuinfo)),
            "Intel Xeon CPU E5-2680 v4 @ 2.40GHz");
  // Without a "model name" line the brand comes from "Model", which wins over "Hardware" although
  // it stands later.
  EXPECT_EQ(WENDRO_SystemInfo::cpuBrandFrom("processor : 0\nHardware : BCM2835\nModel : Raspberry Pi 4\n"),
            "Raspberry Pi 4");

  auto m = WENDRO_SystemInfo::memoryStatsFrom(
      "MemTotal:       16384000 kB\nMemFree:          1000 kB\nActive:  2000 kB\nInactive: 3000 kB\n"
      "Unevictable: 1 kB\nKernelStack: 2 kB\nPageTables: 3 kB\nSUnreclaim: 4 kB\nZswap: 5 kB\nZswapped: 6 kB\n",
      "pswpin 7\npswpout 8\n", 4096);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->unsignedInteger("pageSize"), 4096u);
  EXPECT_EQ(m->unsignedInteger("physical"), 16384000ull * 1024);
  EXPECT_EQ(m->unsignedInteger("free"), 1000u * 1024);
  // The sum of Unevictable, KernelStack, PageTables and SUnreclaim: 1 + 2 + 3 + 4 = 10 kB.
  EXPECT_EQ(m->unsignedInteger("wired"), 10u * 1024);
  EXPECT_EQ(m->unsignedInteger("compressed"), 5u * 1024);
  EXPECT_EQ(m->unsignedInteger("decompressed"), 6u * 1024);
  // The swap counters are in pages, not kB, so they are multiplied by the page size passed in: 7 *
  // 4096 = 28672 bytes.
  EXPECT_EQ(m->unsignedInteger("swapins"), 7u * 4096);
  EXPECT_EQ(m->unsignedInteger("swapouts"), 8u * 4096);
  EXPECT_FALSE(WENDRO_SystemInfo::memoryStatsFrom("garbage", "", 4096));
  // Units are decimal: 16777216000 / 10^9 is 16.78, where a division by 2^30 would show 15.63.
  EXPECT_EQ(WENDRO_SystemInfo::displayFormatMemory(16777216000), "16.78 GB");
  EXPECT_EQ(WENDRO_SystemInfo::displayFormatMemory(0), "Zero KB");
}

TEST(SystemInfoTest, BannerOfThisMachine) {
  std::string b = WENDRO_NSProcessInfo::currentSystemInfo();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b.front(), '\n');
  EXPECT_EQ(b.back(), '\n');
  std::vector<std::string> lines;
  // Starts behind the opening line break, which would otherwise count as an empty first line and
  // shift every index below.
  size_t at = 1;
  for (size_t nl; (nl = b.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(b.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 17u) << b;
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 4), "    ") << l;
  EXPECT_EQ(lines[0], "    " + std::string(52, '='));
  EXPECT_EQ(lines[16], lines[0]);
  EXPECT_EQ(lines[2], "    | " + WENDRO_NSProcessInfo::operatingSystemName() + " " +
                          WENDRO_NSProcessInfo::operatingSystemVersionString());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(lines[3].rfind("    | up ", 0), 0u);
  EXPECT_EQ(lines[3].find("(null)"), std::string::npos) << "uptime tool";
  EXPECT_EQ(lines[6].find("(null)"), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7].find("(null)"), std::string::npos) << "memory";
  EXPECT_EQ(lines[8].rfind("    |            free: ", 0), 0u);
  WENDRO_SystemInfo info;
  std::string arch = info.hardwareArch();
  EXPECT_TRUE(arch.ends_with(" (64-bit LittleEndian)")) << arch;
  EXPECT_GE(info.cpuCountLogical(), info.cpuCountActive());
  EXPECT_GE(info.cpuCountActive(), 1);
  EXPECT_GT(info.pageSize(), 0u);
  // a kernel key the Linux tool knows, next to one of ours
  Value v = WENDRO_SystemInfo::sysctlValuesForKeys({"kernel.ostype", "hw.machine", "no.such.key"});
  EXPECT_EQ(v.string("kernel.ostype"), "Linux");
  EXPECT_TRUE(v.string("hw.machine"));
  // An unknown key is left out of the result and does not spoil the other two.
  EXPECT_FALSE(v.find("no.such.key"));
}

TEST(SystemInfoTest, BundleDescription) {
  WENDRO_NSBundle::BundleInfo b{"Zelo", "1.2", "gcc-12", "glibc-2.36"};
  EXPECT_EQ(WENDRO_NSBundle::longDescription(b), "Zelo - v1.2 (xc-gcc-12 sdk-glibc-2.36)");
  EXPECT_EQ(WENDRO_NSBundle::longDescriptionWithLabel(b, "Beta"), "Zelo Beta - v1.2 (xc-gcc-12 sdk-glibc-2.36)");
  auto p = WENDRO_NSProcessInfo::pathExecutable();
  ASSERT_TRUE(p);
  // This ties the test to the name of its binary; renaming the test_support target means changing
  // it here too.
  EXPECT_TRUE(p->ends_with("/test_support"));
  EXPECT_EQ(WENDRO_NSProcessInfo::urlExecutable()->path(), *p);
}

TEST(SystemInfoTest, CommandRunnerTakesAnArgumentList) {
  // No shell reads the arguments: blanks, quotes and $ stay as they are.
  auto out = WENDRO_shell::outputWhenRunAsShellCommand("/bin/echo", {"a  b", "$(HOME)", "'q';", "*"});
  // echo joins its arguments with single blanks, so the double blank can only have come through
  // inside the first argument.
  EXPECT_EQ(out, "a  b $(HOME) 'q'; *\n");
  // a long output whose characters straddle the 256-byte reads
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  // Each é takes two bytes in UTF-8, and the leading x puts them at odd offsets, so one covers
  // bytes 255 and 256 and is split by a 256-byte read. Without the x every boundary would fall
  // between characters.
  EXPECT_EQ(WENDRO_shell::outputWhenRunAsShellCommand("/bin/echo", {"-n", "x" + wide}), "x" + wide);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(WENDRO_shell::outputWhenRunAsShellCommand("/no/such/tool", {"x"}));
  // /bin/true succeeds but prints nothing, and this call gives no value for that either.
  EXPECT_FALSE(WENDRO_shell::outputWhenRunAsShellCommand("/bin/true"));
  EXPECT_FALSE(WENDRO_shell::outputWhenRunAsShellCommand(""));
  // Log lines still waiting must reach stderr before the capture ends, or the searches below could
  // miss them.
  Logger::flush();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failed to run  \"/no/such/tool x\""), std::string::npos) << log;
  EXPECT_NE(log.find("failed for command \"/bin/true\""), std::string::npos) << log;
}

TEST(SystemInfoTest, CommandRunnerFindsToolsOnPathAndSetsTheirEnvironment) {
  setenv("ZELO_RUNNER_PROBE", "inherited", 1);
  auto r = WENDRO_shell::runCommand("sh", {"-c", "echo \"$LC_ALL/$ZELO_RUNNER_PROBE\"; exit 3"}, {"LC_ALL=C"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "C/inherited\n");
  // Unlike a tool that cannot be found, one that exits with an error still gives a result, with
  // its output and status.
  EXPECT_EQ(r->exitStatus, 3);
  r = WENDRO_shell::runCommand("sh", {"-c", "echo $ZELO_RUNNER_PROBE"}, {"ZELO_RUNNER_PROBE=mine"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "mine\n");  // replaced, not set twice
  unsetenv("ZELO_RUNNER_PROBE");
  EXPECT_FALSE(WENDRO_shell::runCommand("no-such-tool-anywhere", {}));
}

TEST(SystemInfoTest, CommandRunnerLeavesOtherChildrenAndSigchldAlone) {
  struct sigaction before {};
  sigaction(SIGCHLD, nullptr, &before);
  pid_t mine = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  // A child started outside the runner. If the runner waited for any child instead of its own, it
  // could collect this one, and the waitpid below would return -1.
  ASSERT_EQ(posix_spawn(&mine, "/bin/true", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(WENDRO_shell::outputWhenRunAsShellCommand("/bin/echo", {"x"}));
  int status = -1;
  EXPECT_EQ(waitpid(mine, &status, 0), mine) << "the runner reaped a child that was not its own";
  struct sigaction after {};
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}
