// The coding agent's settings file: safe tool names, adding and removing
// allow rules without ever damaging a file this program does not
// understand, the one-off rule test, and a package's bin registration.

#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "commands/pkg/install/deliver.hpp"
#include "core/error.hpp"
#include "support/client_fixtures.hpp"
#include "support/recorded_change.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::core::permissions {
namespace {

namespace stdfs = std::filesystem;
using test::read_bytes;
using test::write_bytes;
using Names = std::vector<std::string>;

// Keeps the tests away from the real home directory. register_bin is given no settings path, so
// the file it changes is found through HOME, and settings() has to name that same place under the
// scratch directory.
class AgentSettings : public ::testing::Test {
protected:
    // The two prefix variables are cleared so that values from the shell running the tests cannot
    // affect the result.
    void SetUp() override {
        env_.set("HOME", (dir_.path() / "home").string());
        env_.unset("VORLPKG_PREFIX");
        env_.unset("VORL_DUVU_PREFIX");
    }
    stdfs::path settings() const { return dir_.path() / "home" / ".claude" / "settings.json"; }
    // The package's allow rules registered under a change of its own,
    // committed once they are, as an install's are.
    static Names register_bin(const stdfs::path& mod, hints::Hints& hints) {
        test::RecordedChange change("acme/tool");
        auto rules = commands::pkg::install::register_bin_permissions(mod, "acme/tool", hints, change.txn());
        change.commit();
        return rules;
    }

    // Members are destroyed in reverse order, so env_ goes first, while the directory HOME points
    // to is still there.
    test::ScratchDir dir_{"perms-"};
    test::EnvGuard env_;
};

TEST(AgentPermissions, SafeNamesAndBinValues) {
    // A name may have up to 64 characters: 64 letters pass and 65 fail. A dot or dash is fine
    // inside, as in "tool.sh" and "x-1", but not in front. Slashes, blanks, '*' and bytes outside
    // ASCII are refused, because the name is put as it stands into a rule of the form
    // Bash(name:*).
    for (const auto& [name, safe] : std::vector<std::pair<std::string, bool>>{{"tool.sh", true},
                                                                              {"my_tool", true},
                                                                              {"x-1", true},
                                                                              {std::string(64, 'a'), true},
                                                                              {std::string(65, 'a'), false},
                                                                              {"-x", false},
                                                                              {".x", false},
                                                                              {"", false},
                                                                              {"a b", false},
                                                                              {"../x", false},
                                                                              {"a*", false},
                                                                              {"caf\xc3\xa9", false}})
        EXPECT_EQ(is_safe_bin_name(name), safe) << name;

    // A repeated name is kept once, an unsafe string is reported as rejected, and an entry that is
    // no string, here 7, appears in neither list. A bare string is read like a list of one.
    auto names = bin_names(Json{{"bin", {"tool", "tool", "../x", "a b", 7}}});
    EXPECT_EQ(names.safe, (Names{"tool"}));
    EXPECT_EQ(names.rejected, (Names{"../x", "a b"}));
    EXPECT_EQ(bin_names(Json{{"bin", "tool"}}).safe, (Names{"tool"}));
    // A bin of another kind, an object included, gives two empty lists and no error.
    for (const Json& bin : {Json(false), Json::object(), Json(nullptr)}) {
        auto none = bin_names(Json{{"bin", bin}});
        EXPECT_TRUE(none.safe.empty() && none.rejected.empty()) << bin;
    }
    EXPECT_TRUE(bin_names(Json::object()).safe.empty());
}

TEST(AgentPermissions, SubsumedOneOffs) {
    const std::set<std::string> managed = {"git", ""};
    // A one-off is a Bash rule whose first word, ending at a blank or a colon, is a managed tool,
    // unless the rule is the tool's own Bash(git:*). "Bash(git --version:*)" is therefore subsumed
    // although it ends in the same way, and "gitk" is a different word. The last git row uses a
    // Unicode space outside ASCII, which ends the word like a plain blank.
    for (const auto& [rule, subsumed] :
         std::vector<std::pair<std::string, bool>>{{"Bash(git status)", true},
                                                   {"Bash(git: status)", true},
                                                   {"Bash(git --version:*)", true},
                                                   {"Bash(git:*)", false},
                                                   {"Bash(gitk)", false},
                                                   {"Bash()", false},
                                                   {"Bash(   )", false},
                                                   {"Read(git status)", false},
                                                   {"Bash(: x)", true},
                                                   {"Bash(git\xe2\x80\x83status)", true}})
        EXPECT_EQ(is_subsumed_one_off(rule, managed), subsumed) << rule;
    EXPECT_EQ(managed_tool_of("Bash(:*)"), "");
    // Only a rule for the whole tool names a managed tool; one for a single command line gives no
    // value.
    EXPECT_EQ(managed_tool_of("Bash(git status)"), std::nullopt);
    // These rules come out sorted by name, whereas ensure_allow_rules_at keeps the order of its
    // argument, as the next test shows with "tool" before "other".
    EXPECT_EQ(bin_rule_list({"b", "a"}), (Names{"Bash(a:*)", "Bash(b:*)"}));
}

TEST_F(AgentSettings, MissingFileIsCreatedAndSecondRunWritesNothing) {
    // The .claude directory does not exist yet either, so the call has to create it along with the
    // file. The second "tool" adds nothing.
    auto first = ensure_allow_rules_at(settings(), {"tool", "other", "tool"});
    EXPECT_EQ(first.added, (Names{"Bash(tool:*)", "Bash(other:*)"}));
    // Compares bytes and not parsed values, which fixes the indentation of two spaces and the
    // newline at the end.
    EXPECT_EQ(read_bytes(settings()),
              "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(tool:*)\",\n      \"Bash(other:*)\"\n    ]\n"
              "  }\n}\n");
    // Sets the file's time back to the clock's epoch. A rewrite, even with the same bytes, would
    // move it, so the time check below proves that nothing was written.
    stdfs::last_write_time(settings(), stdfs::file_time_type{});
    auto second = ensure_allow_rules_at(settings(), {"tool"});
    // rules holds what was asked for, and added holds what was new in the file; a second run tells
    // them apart.
    EXPECT_EQ(second.rules, (Names{"Bash(tool:*)"}));
    EXPECT_TRUE(second.added.empty());
    EXPECT_EQ(stdfs::last_write_time(settings()), stdfs::file_time_type{});
    EXPECT_FALSE(stdfs::exists(settings().string() + ".vorl-tmp"));
}

// Files whose shape this program does not own are refused, byte for byte
// untouched, with the path in the message.
TEST_F(AgentSettings, RefusesFilesItDoesNotUnderstand) {
    const std::string p = settings().string();
    // A null under permissions or allow counts as a wrong shape and not as a missing key, so it is
    // refused and not filled in.
    for (const auto& [content, message] : std::vector<std::pair<std::string, std::string>>{
             {"[1]", p + " is not a JSON object; refusing to modify it"},
             {R"({"permissions": []})", p + ": permissions is not an object; refusing to modify it"},
             {R"({"permissions": {"allow": "x"}})", p + ": permissions.allow is not an array; refusing to modify it"},
             {R"({"permissions": null})", p + ": permissions is not an object; refusing to modify it"},
             {R"({"permissions": {"allow": null}})", p + ": permissions.allow is not an array; refusing to modify it"},
             {"{\"permissions\": {", p + " is not valid JSON; refusing to modify it: "},
         }) {
        write_bytes(settings(), content);
        try {
            ensure_allow_rules_at(settings(), {"tool"});
            // Reached only if the call did not throw. ADD_FAILURE records that without leaving the
            // test, so the bytes are still compared and the remaining contents still run.
            ADD_FAILURE() << content;
        } catch (const Error& e) {
            // Compares the start of the text because the message for invalid JSON goes on with the
            // parser's own detail after the colon.
            EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
        }
        EXPECT_EQ(read_bytes(settings()), content);
    }
}

TEST_F(AgentSettings, SymlinkedFileStaysALinkAndKeepsItsMode) {
    const stdfs::path real = dir_.path() / "dotfiles" / "settings.json";
    // The list holds a number and the same rule twice, so that removal is tested with an entry
    // that is no rule and with duplicates. The mode 0600 is narrower than a newly created file
    // would usually get, so losing it would show.
    write_bytes(real, R"j({"model": "x", "permissions": {"allow": [1, "Bash(tool:*)", "Bash(tool:*)"]}})j", 0600);
    // write_bytes made the dotfiles directory; the one for the link has to exist before the link
    // can be created.
    stdfs::create_directories(settings().parent_path());
    stdfs::create_symlink(real, settings());

    // Renaming a temporary over the link's own path would put a plain file in its place and leave
    // the real one stale, so the write has to end up at the link's target.
    ensure_allow_rules_at(settings(), {"new"});
    EXPECT_TRUE(stdfs::is_symlink(settings()));
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The result has one entry for each element taken out, so the duplicated rule is returned
    // twice, and a rule that was not in the list is not returned.
    EXPECT_EQ(remove_allow_rules_at(settings(), {"Bash(tool:*)", "Bash(absent:*)"}),
              (Names{"Bash(tool:*)", "Bash(tool:*)"}));
    EXPECT_TRUE(stdfs::is_symlink(settings()));
    // The number 1 and the "model" key survive both the adding and the removing.
    EXPECT_EQ(json::parse(read_bytes(real)),
              json::parse(R"j({"model": "x", "permissions": {"allow": [1, "Bash(new:*)"]}})j"));

    // Missing or unparseable files are left alone without an error.
    EXPECT_TRUE(remove_allow_rules_at(dir_.path() / "absent.json", {"Bash(new:*)"}).empty());
    // ensure_allow_rules_at throws on text like this, while the removal reports no rules removed
    // and leaves the bytes as they are.
    write_bytes(real, "not json");
    EXPECT_TRUE(remove_allow_rules_at(settings(), {"Bash(new:*)"}).empty());
    EXPECT_EQ(read_bytes(real), "not json");
}

// The settings are written through a fresh temporary of their own, never a
// fixed name: a symbolic or hard link left at the name an earlier version
// wrote through is neither written through nor touched, and no temporary
// stays.
TEST_F(AgentSettings, ALinkAtTheSiblingIsNotFollowed) {
    const stdfs::path sibling = settings().string() + ".vorl-tmp";
    for (const bool hard : {false, true}) {
        const stdfs::path victim = dir_.path() / (hard ? "hard-victim" : "victim");
        write_bytes(victim, "keep me");
        stdfs::create_directories(settings().parent_path());
        // Without this the second pass would find the rule already present and write nothing, so
        // the hard link would go untested. Removing a file that is not there, as in the first
        // pass, is no error.
        stdfs::remove(settings());
        if (hard)
            stdfs::create_hard_link(victim, sibling);
        else
            stdfs::create_symlink(victim, sibling);
        ensure_allow_rules_at(settings(), {"tool"});
        // A hard link shares its contents with the victim, so writing in place through it would
        // change these bytes even though it is no symbolic link.
        EXPECT_EQ(read_bytes(victim), "keep me") << hard;
        EXPECT_EQ(json::parse(read_bytes(settings()))["permissions"]["allow"], Json({"Bash(tool:*)"}));
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(settings().parent_path()))
            names.push_back(e.path().filename().string());
        // directory_iterator promises no order. The two names expected are the settings and the
        // link placed by the test, so a leftover temporary under another name would fail the
        // comparison.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.vorl-tmp"}));
        // The next pass creates its link at this same name, which fails while something is there.
        stdfs::remove(sibling);
    }
}

TEST_F(AgentSettings, BinRegistrationHints) {
    const stdfs::path mod = dir_.path() / "mod";
    // bin_derived is what adds "derived from the page's install binary" to the message below. Of
    // the two names, "bad/x" is rejected for its slash, so one rule is registered.
    write_bytes(mod / "package.json", R"({"bin": ["tool", "bad/x"], "bin_derived": true})");
    hints::Hints hints;
    EXPECT_EQ(register_bin(mod, hints), (Names{"Bash(tool:*)"}));
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[0].code, "BIN_REJECTED");
    EXPECT_EQ(hints[1].message,
              "acme/tool: registered 1 auto-mode allow rule(s) (derived from the page's install binary) in "
              "~/.claude/settings.json so Claude Code's classifier cannot stall this CLI: Bash(tool:*)");

    hints.clear();
    // The rule is returned again although the file already has it, so the result lists the rules
    // the package has and not just the new ones. The registration hint appears when something was
    // added.
    EXPECT_EQ(register_bin(mod, hints), (Names{"Bash(tool:*)"}));
    EXPECT_EQ(hints.size(), 1u);  // only the rejection again

    // An array at the top makes ensure_allow_rules_at throw. register_bin turns that error into a
    // hint and an empty result, so the caller does not have to catch anything and records no
    // rules.
    write_bytes(settings(), "[]");
    hints.clear();
    EXPECT_TRUE(register_bin(mod, hints).empty());
    EXPECT_EQ(hints.back().code, "PERMISSIONS_SETTINGS_UNTOUCHED");
    EXPECT_EQ(hints.back().message, "acme/tool: could not register allow rules: " + settings().string() +
                                        " is not a JSON object; refusing to modify it");
}

// Uninstalling one package keeps the rules another installed package still
// lists. The user's own record is believed for the rules it names; from one
// an earlier version left group-writable, every rule its manifest did not
// ask for stays, each named: a rule of the user's named in the record, and
// one of the posture cached in that same record, which vouches for nothing.
TEST_F(AgentSettings, UninstallKeepsRulesOtherPackagesOwnAndRulesNoManifestAskedFor) {
    // Both packages record Bash(shared:*), while the manifest of a/one below asks for shared and
    // solo alone. That leaves git, the Read rule and the posture rule with nothing but the record
    // to speak for them.
    const Json installed = {{"a/one",
                             {{"registered_permissions",
                               {"Bash(shared:*)", "Bash(solo:*)", "Bash(git:*)", "Read(~/.ssh/**)", "Bash(posture:*)"}},
                              {"agent_permissions", {{"allow_bash", {"posture"}}}}}},
                            {"b/two", {{"registered_permissions", {"Bash(shared:*)"}}}}};
    const core::deliveries::Manifests manifests = {{"/nowhere", {{"bin", {"shared", "solo"}}}}};
    struct Case {
        bool others_could_write;
        Names removed;
        Json left;
        std::vector<std::string> named;
    };
    // In the first case solo, git and posture go, and shared stays because b/two lists it. In the
    // second only solo goes, as the manifest backs it. The hints follow the order of the record,
    // and the Read rule gets one although the settings do not contain it; shared stays without a
    // hint.
    for (const Case& c : {Case{false, {"Bash(solo:*)", "Bash(git:*)", "Bash(posture:*)"}, Json({"Bash(shared:*)"}), {}},
                          Case{true,
                               {"Bash(solo:*)"},
                               Json({"Bash(shared:*)", "Bash(git:*)", "Bash(posture:*)"}),
                               {"the allow rule Bash(git:*) was left", "Read(~/.ssh/**)", "Bash(posture:*)"}}}) {
        SCOPED_TRACE(c.others_could_write);
        // Puts in the four Bash rules. The Read rule is left out, so it is not among the removed
        // rules in either case.
        ensure_allow_rules_at(settings(), {"shared", "solo", "git", "posture"});
        hints::Hints hints;
        test::RecordedChange change("a/one");
        EXPECT_EQ(
            commands::pkg::install::remove_package_allow_rules(
                core::state::InstalledState(installed, c.others_could_write), "a/one", manifests, hints, change.txn()),
            c.removed);
        change.commit();
        EXPECT_EQ(json::parse(read_bytes(settings()))["permissions"]["allow"], c.left);
        // Fatal, because the loop uses the index of a hint to read c.named.
        ASSERT_EQ(hints.size(), c.named.size());
        for (std::size_t i = 0; i < hints.size(); ++i) {
            EXPECT_EQ(hints[i].code, "PERMISSIONS_LEFT");
            EXPECT_NE(hints[i].message.find(c.named[i]), std::string::npos) << hints[i].message;
        }
        // The second case must start without the file, so that the list is built afresh in the
        // order its expected remainder relies on.
        std::filesystem::remove(settings());
    }
}

}  // namespace
}  // namespace vorl_duvu::core::permissions
