// The caller side of the control-labels helper against small /bin/sh helpers, and the standard
// descriptors made close-on-exec.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/control_labels.h"
#include "support/sandbox.h"
#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

class ControlLabelsCallerTest : public test::SandboxTest {
protected:
  // A helper program that runs the given shell script.
  std::filesystem::path helper(const std::string& script) {
    const std::filesystem::path p = sandbox.write("helper-" + std::to_string(count_++), "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

private:
  int count_ = 0;
};

TEST_F(ControlLabelsCallerTest, AnswerOfAWorkingHelper) {
  // The helper checks its argument and the request, then answers.
  const auto p = helper(R"(
[ "$#" = 1 ] && [ "$1" = --desktop-control-labels ] || exit 3
request=$(cat)
[ "$request" = '{"window":4660,"buttons":[4661,18446744073709551615]}' ] || exit 4
printf '{"c1235":"保存","cffffffffffffffff":"Open"}\n')");
  std::optional<ControlLabels> labels = controlLabelsFrom(p, 4660, {4661, 18446744073709551615u});
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (ControlLabels{{"c1235", "保存"}, {"cffffffffffffffff", "Open"}}));
}

TEST_F(ControlLabelsCallerTest, FailingHelpersGiveNone) {
  struct Case {
    const char* what;
    std::string script;
  };
  const Case cases[] = {
      {"non-zero exit with a valid answer", "printf '{\"c1\":\"x\"}'; exit 2"},
      {"killed by a signal", "printf '{\"c1\":\"x\"}'; kill -9 $$"},
      {"time limit", "printf '{\"c1\":\"x\"}'; exec sleep 30"},
      {"output flood", "printf '{\"c1\":\"'; head -c 2000000 /dev/zero | tr '\\0' a; printf '\"}'"},
      {"97 entries", "printf '{'; i=0; while [ $i -lt 97 ]; do printf '\"c%d\":\"x\",' $i; i=$((i+1)); done; "
                     "printf '\"last\":\"x\"}'"},
      {"value of 129 bytes", "printf '{\"c1\":\"%s\"}' $(head -c 129 /dev/zero | tr '\\0' v)"},
      {"number value", "printf '{\"c1\":7}'"},
      {"trailing data", "printf '{\"c1\":\"x\"} {}'"},
      {"nothing", "exit 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controlLabelsFrom(helper(c.script), 1, {2}), std::nullopt) << c.what;
  }
  EXPECT_EQ(controlLabelsFrom(sandbox / "missing", 1, {2}), std::nullopt);
}

TEST_F(ControlLabelsCallerTest, ErrorOutputIsIgnoredAndBounded) {
  // Megabytes on standard error neither block the helper nor spoil its answer.
  const auto p = helper("head -c 3000000 /dev/zero >&2; printf '{\"c2\":\"OK\"}'");
  EXPECT_EQ(controlLabelsFrom(p, 1, {2}), (ControlLabels{{"c2", "OK"}}));
}

TEST_F(ControlLabelsCallerTest, GrandchildHoldingThePipes) {
  // The helper ends but leaves a process with its output open: the answer written before counts.
  const auto p = helper("printf '{\"c2\":\"OK\"}'; (sleep 20 &)");
  EXPECT_EQ(controlLabelsFrom(p, 1, {2}), (ControlLabels{{"c2", "OK"}}));
}

TEST(ControlLabelsHelperTest, ValidRequestFailsWithoutUIAutomation) {
  // Here the real program checks the request, then fails: exit 1, nothing written.
  ProcessSpec spec;
  spec.program = currentExecutable().parent_path() / std::filesystem::u8path(ZELT_DESKTOP_RELATIVE);
  spec.args = {std::string(kControlLabelsSwitch)};
  spec.input = R"({"window":4660,"buttons":[4661]})";
  spec.timeLimit = std::chrono::seconds(30);
  Result<ProcessResult> r = runProcess(Context(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->errorOutput, "");
}

TEST(DetachLaunchHandlesTest, StandardDescriptorsBecomeCloseOnExec) {
  // In a child of the test, which ends with what it saw.
  EXPECT_EXIT(
      {
        for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFD, 0);
        if (detachLaunchHandles()) std::_Exit(2);
        for (int fd = 0; fd <= 2; ++fd) {
          if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) std::_Exit(3);
        }
        // A closed descriptor is skipped.
        ::close(0);
        if (detachLaunchHandles()) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelt
