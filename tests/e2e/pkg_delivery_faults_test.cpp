// What a delivery does when the file system under it misbehaves: a skill
// folder that lands other than it was moved fails its package.

#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "support/installing.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// acme/tool at `version`: a placed file, a skill, and a posture with one
// autoMode line.
Json publish_tool(Installing& t, const std::string& version) {
    t.reg.on("GET", "/api/packages/acme/tool/" + version + "/manifest",
             Reply::json(200, {{"agent_permissions", {{"allow", {"line " + version}}}}}));
    return t.publish("acme", "tool", version,
                     {{"package.json", R"({"name": "acme/tool", "version": ")" + version +
                                           R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}})"},
                      {"files/f1.txt", "f1 " + version},
                      {"skills/use-tool/SKILL.md", "use " + version}});
}

// A skill folder found emptied once moved in (as a FAT driver that loses a
// renamed folder's contents leaves it) fails the package: nothing says it
// was delivered, and the install is undone.
TEST(PkgDeliveryFaults, ASkillFolderThatLandedEmptyFailsThePackage) {
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    RunOptions emptied;
    emptied.env["ZUVU_TEST_SWITCH"] = "skill-folder-emptied";
    const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"}, emptied);
    EXPECT_NE(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out.find("SKILLS_DELIVERED"), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(".claude/skills/use-tool does not hold what was moved there"), std::string::npos)
        << r.describe();
    EXPECT_FALSE(t.cli.exists(kInstalled) && t.installed().contains("acme/tool"));
    EXPECT_FALSE(t.cli.exists(".claude/skills/use-tool/SKILL.md") || t.cli.exists(".codex/skills/use-tool"));
    // Without the fault the same install delivers it.
    const auto again = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use 1.0.0");
}

}  // namespace
}  // namespace vorl_duvu::test
