// zuvu-zuzi issue (and its alias discussion), pr and branch through the real
// executable: the grammars answer usage errors and help, sending nothing.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

TEST(ThreadFamilies, UsageErrorsAndHelp) {
    RegistryCli t;
    auto missing = t.cli.run({"discussion", "comment", "acme/board#3"});
    EXPECT_EQ(missing.exit_code, 2) << missing.describe();
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("error: the following required arguments were not provided:\n  --body <BODY>"))
        << missing.err;

    auto both = t.cli.run({"pr", "create", "acme/board", "--title", "T", "--from", "f", "--files", "x.c"});
    EXPECT_EQ(both.exit_code, 2) << both.describe();

    auto help = t.cli.run({"branch", "rebase", "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.describe();
    EXPECT_TRUE(help.out.starts_with("Rebase a branch onto another (default: onto the default branch) [git rebase]\n"))
        << help.out;
    EXPECT_TRUE(t.reg.requests().empty());
}

}  // namespace
}  // namespace vorl_duvu::test
