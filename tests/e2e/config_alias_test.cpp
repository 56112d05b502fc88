// The config and alias commands and alias expansion, run for real against a
// throw-away configuration directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "support/other_users.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

// Runs the real program through its config, auth and alias verbs and judges each run by its exit
// code, its output and what it leaves on disk. A test builds its own CliRunner, seeds the
// configuration file where it needs one, runs a verb, then reads the answer from stdout or, for
// failures, from stderr. The helpers turn JSON into text for whole-value comparison, parse the
// stored file and read its mode bits. Runs on the same runner share one file, so their order
// inside a test matters: a later run sees what an earlier one wrote.
std::string compact(const Json& j) { return core::json::to_compact(j); }

// Reads the disk again at each call, so it shows what the latest run stored; a Json kept from an
// earlier call does not follow later runs.
Json config_json(const CliRunner& cli) { return core::json::parse(cli.read_file(cli.config_file())); }

// Masks off the file type, so a regular file with st_mode 0100600 gives 0600. If stat fails, the
// test is marked failed but goes on, and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// ---- config -----------------------------------------------------------------------

TEST(ConfigCommand, ShowWithNothingConfigured) {
    CliRunner cli;
    auto r = cli.run({"config", "show", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The whole object is compared, so a missing key or an additional one fails the test as surely
    // as a wrong value.
    const Json want = {{"registry", "https://vorl.dev"},
                       {"token_present", false},
                       {"token_source", "none"},
                       {"insecure_tls", false},
                       {"config_path", cli.config_file().string()}};
    EXPECT_EQ(compact(r.json_out()["data"]), compact(want));
    // With nothing to hint at, the key is absent altogether rather than an empty array.
    EXPECT_FALSE(r.json_out().contains("hints"));
    EXPECT_FALSE(cli.exists(cli.config_file())) << "show must not create the file";
}

TEST(ConfigCommand, ShowFollowsTheEnvironmentOverTheFile) {
    CliRunner cli;
    // The values are picked to differ from those the environment supplies further down, insecure
    // false against "1" included, so the second run cannot pass by reading the file.
    cli.write_config({{"registry_url", "https://file.example/"}, {"api_token", "file-token"}, {"insecure", false}});

    auto from_file = cli.run({"config", "show", "--json"});
    ASSERT_EQ(from_file.exit_code, 0) << from_file.describe();
    const Json d = from_file.json_out()["data"];
    EXPECT_EQ(d["registry"], "https://file.example");
    EXPECT_EQ(d["token_present"], true);
    EXPECT_EQ(d["token_source"], "config");
    EXPECT_EQ(d["insecure_tls"], false);
    // Searches all of stdout, not just the data object, so a token that slipped into a hint would
    // be caught too.
    EXPECT_EQ(from_file.out.find("file-token"), std::string::npos) << "the token is never printed";

    auto from_env = cli.run({"config", "show", "--json"}, {.env = {{"VORL_DUVU_REGISTRY", "http://env.example"},
                                                                   {"VORL_DUVU_TOKEN", "env-token"},
                                                                   {"VORL_DUVU_INSECURE", "1"}}});
    ASSERT_EQ(from_env.exit_code, 0) << from_env.describe();
    const Json e = from_env.json_out()["data"];
    EXPECT_EQ(e["registry"], "http://env.example");
    // A token from the environment is reported with the name of its variable after "env:", while
    // one from the file is just "config".
    EXPECT_EQ(e["token_source"], "env:VORL_DUVU_TOKEN");
    EXPECT_EQ(e["insecure_tls"], true);
    EXPECT_EQ(from_env.out.find("env-token"), std::string::npos);
}

TEST(ConfigCommand, SetRegistryStoresTheUrlAsGiven) {
    CliRunner cli;
    auto r = cli.run({"config", "set-registry", "https://staging.example/", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json out = r.json_out();
    EXPECT_EQ(compact(out["data"]), R"({"registry":"https://staging.example"})");
    // The literal also fixes the key order, level before code before message, because the
    // comparison is on text.
    EXPECT_EQ(compact(out["hints"]),
              R"([{"level":"info","code":"CONFIG_SAVED","message":"registry set to https://staging.example/"}])");
    EXPECT_EQ(config_json(cli)["registry_url"], "https://staging.example/");
    // No file existed before this run, so this is the mode a new file is created with, private
    // even though no token is stored.
    EXPECT_EQ(mode_of(cli.config_file()), 0600u);

    // With the environment naming a registry, the file changes but the data
    // shows the URL that applies.
    auto env = cli.run({"config", "set-registry", "https://other.example", "--json"},
                       {.env = {{"VORL_DUVU_REGISTRY", "http://env.example"}}});
    ASSERT_EQ(env.exit_code, 0) << env.describe();
    EXPECT_EQ(env.json_out()["data"]["registry"], "http://env.example");
    EXPECT_EQ(config_json(cli)["registry_url"], "https://other.example");
}

TEST(ConfigCommand, SetTokenKeepsOtherKeysAndNeverEchoes) {
    CliRunner cli;
    // Seeds two keys the verb has no business with; saving the token has to carry both over when
    // the file is written.
    cli.write_config({{"registry_url", "https://keep.example"}, {"aliases", {{"ls", "pkg list"}}}});
    // The spaces around the value show whether anything trims it on the way to the file.
    auto r = cli.run({"config", "set-token", " secret-value ", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]), R"({"token_present":true,"token_source":"config"})");
    EXPECT_EQ(r.json_out()["hints"][0]["message"], "token saved to config");
    EXPECT_EQ(r.out.find("secret-value"), std::string::npos);
    // Stderr is searched as well, since a message there would expose the token just as much.
    EXPECT_EQ(r.err.find("secret-value"), std::string::npos);

    const Json file = config_json(cli);
    EXPECT_EQ(file["api_token"], " secret-value ") << "stored exactly as given";
    EXPECT_EQ(file["registry_url"], "https://keep.example");
    EXPECT_EQ(file["aliases"]["ls"], "pkg list");
    EXPECT_EQ(mode_of(cli.config_file()), 0600u);

    // The set verb reports "config"; show names the variable that now wins.
    auto show = cli.run({"config", "show", "--json"}, {.env = {{"VORL_DUVU_TOKEN", "env"}}});
    EXPECT_EQ(show.json_out()["data"]["token_source"], "env:VORL_DUVU_TOKEN");
}

// The file holds the token once one is stored: a file others could read
// loses their bits; without a token its mode stays as the user set it.
TEST(ConfigCommand, StoringATokenTakesTheFileAwayFromOthers) {
    // One command, without its --json, with the mode the file has beforehand and the mode expected
    // afterwards.
    struct Case {
        std::vector<std::string> args;
        unsigned before, after;
    };
    // Where a token is stored, the result is the old mode masked with 0600: 0644 and 0664 become
    // 0600, and 0400 stays 0400 because bits are only taken away and the owner gains no write bit.
    // The last two rows store no token, so 0644 survives.
    const std::vector<Case> cases = {
        {{"config", "set-token", "secret-value"}, 0644, 0600},
        {{"auth", "token", "--set", "secret-value"}, 0664, 0600},
        {{"config", "set-token", "secret-value"}, 0400, 0400},
        {{"config", "set-registry", "https://r.example"}, 0644, 0644},
        {{"auth", "logout"}, 0644, 0644},
    };
    for (const auto& c : cases) {
        // The mode is printed in decimal here, so 0644 shows up in a failure trace as 420.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + std::to_string(c.before));
        // A new runner for each row, so neither the mode nor a token left by one row can affect
        // the next.
        CliRunner cli;
        cli.set_env("VORL_DUVU_REGISTRY", "https://vorl.dev");
        cli.write_config({{"registry_url", "https://keep.example"}});
        // The mode is set after the file is written because chmod needs it to exist; unlike a mode
        // given at creation, it is not filtered by the umask, so 0664 is really 0664.
        ASSERT_EQ(::chmod(cli.config_file().c_str(), c.before), 0);
        auto args = c.args;
        args.push_back("--json");
        auto r = cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(mode_of(cli.config_file()), c.after);
    }
}

TEST(ConfigCommand, SetInsecureStoresFalseAndEnvironmentStillWins) {
    CliRunner cli;
    // Stores true first, so the later false has to replace a value and cannot pass merely because
    // the key was never set.
    auto on = cli.run({"config", "set-insecure", "true", "--json"});
    ASSERT_EQ(on.exit_code, 0) << on.describe();
    EXPECT_EQ(config_json(cli)["insecure"], true);
    EXPECT_EQ(on.json_out()["hints"][0]["message"], "insecure TLS set to true");

    auto off = cli.run({"config", "set-insecure", "false", "--json"});
    ASSERT_EQ(off.exit_code, 0) << off.describe();
    EXPECT_EQ(compact(off.json_out()["data"]), R"({"insecure_tls":false})");
    EXPECT_EQ(off.json_out()["hints"][0]["message"], "insecure TLS set to false");
    const Json file = config_json(cli);
    // False must be stored as a value, not expressed by dropping the key. The lookup on the next
    // line also relies on the key being there.
    ASSERT_TRUE(file.contains("insecure"));
    EXPECT_EQ(file["insecure"], false);

    auto show = cli.run({"config", "show", "--json"}, {.env = {{"VORL_DUVU_INSECURE", "1"}}});
    EXPECT_EQ(show.json_out()["data"]["insecure_tls"], true);

    // Only a bad argument is at fault here, so the exit code is 2, unlike the 1 given when the
    // configuration cannot be read.
    auto bad = cli.run({"config", "set-insecure", "yes"});
    EXPECT_EQ(bad.exit_code, 2) << bad.describe();
    // The file held false before the refused run; had "yes" been taken as true, this would have
    // changed.
    EXPECT_EQ(config_json(cli)["insecure"], false);
}

TEST(ConfigCommand, PathWorksWithoutAndWithABrokenFile) {
    CliRunner cli;
    // Asking for the path needs no file, and as checked below it does not create one either.
    auto none = cli.run({"config", "path", "--json"});
    ASSERT_EQ(none.exit_code, 0) << none.describe();
    EXPECT_EQ(compact(none.json_out()["data"]), compact(Json{{"config_path", cli.config_file().string()}}));
    EXPECT_FALSE(cli.exists(cli.config_file()));

    // An object cut off after its key is invalid JSON, yet the path can still be reported because
    // it does not depend on the contents.
    cli.write_config_text("{\"registry_url\": ");
    auto broken = cli.run({"config", "path", "--json"});
    EXPECT_EQ(broken.exit_code, 0) << broken.describe();

    // Every verb that reads the file fails on it and writes nothing.
    for (const auto& args : {std::vector<std::string>{"config", "show", "--json"},
                             std::vector<std::string>{"config", "set-registry", "https://x.example", "--json"},
                             std::vector<std::string>{"config", "set-token", "t", "--json"},
                             std::vector<std::string>{"config", "set-insecure", "true", "--json"}}) {
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        // In JSON mode a failure goes to stderr as an object and leaves stdout empty, so a reader
        // of stdout never gets half an answer.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["status"], "error");
        // Checked after each verb, because all of them run on the same file: a set verb that
        // replaced the broken text would also give the next one a different starting point.
        EXPECT_EQ(cli.read_file(cli.config_file()), "{\"registry_url\": ");
    }
}

// The JSON reader ends its input at a NUL byte: a file holding one is no
// text, and the value before it is never taken for the whole file.
TEST(ConfigCommand, AFileWithANulByteIsUnreadable) {
    CliRunner cli;
    // The NUL is appended as a character because a plain literal would end there. What comes
    // before it is a complete, valid object, so a reader that stopped at the NUL would wrongly
    // succeed.
    const std::string bytes = std::string(R"({"registry_url": "https://r.example"})") + '\0' + "x";
    cli.write_config_text(bytes);
    for (const auto& args : {std::vector<std::string>{"config", "show", "--json"},
                             std::vector<std::string>{"config", "set-token", "t", "--json"}}) {
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "Failed to read config at " + cli.config_file().string() + ": the file contains a NUL byte");
        // The comparison covers the bytes from the NUL onwards too, so a set-token that saved only
        // the leading object would be noticed.
        EXPECT_EQ(cli.read_file(cli.config_file()), bytes);
    }
}

// Every command reads the file first: what is there instead of a file of
// text (a FIFO no one writes, an endless device, a file far too large, one
// this user may not read) fails at once with the file named, never a wait
// or all of memory.
TEST(ConfigCommand, AFileThatCannotBeReadWholeFailsAtOnceNamingIt) {
    // What to put at the config path and the words the error must contain; as_another_user stays
    // false unless a row needs a reader who is not the owner.
    struct Row {
        std::string name;
        std::function<void(const CliRunner&)> plant;  // puts it at the config path
        std::string reason;
        bool as_another_user = false;
    };
    const std::vector<Row> rows = {
        {"a FIFO", [](const CliRunner& cli) { ASSERT_EQ(::mkfifo(cli.config_file().c_str(), 0600), 0); },
         "is not a regular file"},
        {"a link to /dev/zero",
         [](const CliRunner& cli) { std::filesystem::create_symlink("/dev/zero", cli.config_file()); },
         "is not a regular file"},
        {"a file of 2 GiB",
         [](const CliRunner& cli) {
             cli.write_config_text("{}");
             // Grows the two-byte file to 2147483648 bytes, 2048 times the limit named in the
             // error. The shift is done in uintmax_t because 2 << 30 does not fit a 32-bit int.
             std::filesystem::resize_file(cli.config_file(), std::uintmax_t{2} << 30);
         },
         "is larger than 1048576 bytes"},
        {"a file only its owner reads, read by another user",
         [](const CliRunner& cli) {
             // The contents are valid, so only the permission can make the run fail. The loop
             // below climbs from the config folder up to and including the runner's root; a folder
             // closed to the other user would give the same "Permission denied" before the file
             // itself was reached.
             cli.write_config_text("{}");
             // The other user may pass through the folders, not read the file.
             for (auto dir = cli.config_file().parent_path(); dir != cli.root().parent_path(); dir = dir.parent_path())
                 std::filesystem::permissions(dir, std::filesystem::perms::others_exec,
                                              std::filesystem::perm_options::add);
         },
         "Permission denied", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.as_another_user && !can_act_as_others()) {
            // Prints a note and moves on instead of using GTEST_SKIP, which would leave the whole
            // test and report it as skipped although the other rows had run.
            std::cout << "[  SKIPPED ] " << row.name << ": needs root and setpriv to run as another user\n";
            continue;
        }
        CliRunner cli;
        // The folder has to exist first: neither mkfifo nor create_symlink makes missing parents.
        std::filesystem::create_directories(cli.config_file().parent_path());
        row.plant(cli);
        // Two limits work together: the 10 seconds end a run that hangs, so the test itself
        // cannot, and the 2 seconds checked below decide what counts as failing at once.
        const RunOptions options{.timeout = std::chrono::seconds(10)};
        const std::vector<std::string> args = {"config", "show", "--json"};
        auto r = row.as_another_user ? run_as(cli, {}, args, options) : cli.run(args, options);
        ASSERT_FALSE(r.timed_out) << r.describe();
        EXPECT_LT(r.elapsed, std::chrono::seconds(2)) << r.describe();
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"].get<std::string>();
        // The start of the message, path included, is matched exactly; the reason is only searched
        // for, so words around it may differ.
        EXPECT_TRUE(error.starts_with("Failed to read config at " + cli.config_file().string() + ": ")) << error;
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

TEST(ConfigCommand, PathFollowsXdgConfigHome) {
    CliRunner cli;
    // The folder is never created here; the path is derived from the variable alone, giving
    // <root>/xdg/zuvu-zuzi/config.json.
    const auto elsewhere = cli.root() / "xdg";
    auto r = cli.run({"config", "path", "--json"}, {.env = {{"XDG_CONFIG_HOME", elsewhere.string()}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["config_path"], (elsewhere / "zuvu-zuzi" / "config.json").string());
}

// ---- alias -------------------------------------------------------------------------

TEST(AliasCommand, SetListRemove) {
    CliRunner cli;
    // The final --json does two jobs: it switches this run to JSON output, and it is stored as
    // part of the alias, because all words after the name are joined with single spaces into the
    // expansion.
    auto set = cli.run({"alias", "set", "ls", "pkg", "list", "--all", "--json"});
    ASSERT_EQ(set.exit_code, 0) << set.describe();
    EXPECT_EQ(compact(set.json_out()["data"]), R"({"alias":"ls","expands_to":"pkg list --all --json"})");
    EXPECT_EQ(compact(set.json_out()["hints"]),
              R"([{"level":"info","code":"ALIAS_SET","message":"'ls' now runs `pkg list --all --json`",)"
              R"("cmd":"zuvu-zuzi ls"}])");

    // Replaced without notice.
    ASSERT_EQ(cli.run({"alias", "set", "ls", "pkg", "list"}).exit_code, 0);
    // Names are added in the order ls, b, a, while the listing below gives a, b, ls, so it is
    // sorted by name and not by age. These runs omit --json because it would end up in the stored
    // text.
    ASSERT_EQ(cli.run({"alias", "set", "b", "page", "get"}).exit_code, 0);
    ASSERT_EQ(cli.run({"alias", "set", "a", "release", "list"}).exit_code, 0);
    EXPECT_EQ(mode_of(cli.config_file()), 0600u);

    auto list = cli.run({"alias", "list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.describe();
    EXPECT_EQ(compact(list.json_out()["data"]),
              R"({"aliases":{"a":"release list","b":"page get","ls":"pkg list"}})");
    EXPECT_FALSE(list.json_out().contains("hints"));

    // Removes them one by one, so the last pass is the one that leaves the map empty.
    for (const std::string name : {"a", "b", "ls"}) {
        auto rm = cli.run({"alias", "rm", name, "--json"});
        ASSERT_EQ(rm.exit_code, 0) << rm.describe();
        EXPECT_EQ(compact(rm.json_out()["data"]), compact(Json{{"removed", name}}));
    }
    // The emptied map stays in the file.
    const Json file = config_json(cli);
    ASSERT_TRUE(file.contains("aliases"));
    EXPECT_EQ(compact(file["aliases"]), "{}");
    auto empty = cli.run({"alias", "list", "--json"});
    EXPECT_EQ(compact(empty.json_out()["data"]), R"({"aliases":{}})");
}

TEST(AliasCommand, ListWithoutConfiguration) {
    CliRunner cli;
    auto r = cli.run({"alias", "list", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]), R"({"aliases":{}})");
    // Listing is a pure read: with no file it answers with an empty map, the same answer as for an
    // emptied one, and creates nothing.
    EXPECT_FALSE(cli.exists(cli.config_file()));
}

TEST(AliasCommand, RefusedNamesWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The "--" in one row ends option parsing, so "-x" arrives as the alias name and is refused by
    // the alias rule and not as an unknown option. The last row shows that removing an unknown
    // name is an error as well.
    const std::vector<Case> cases = {
        {{"alias", "set", "pkg", "list"}, "'pkg' is a built-in command; choose a different alias name"},
        {{"alias", "set", "discussion", "x"}, "'discussion' is a built-in command; choose a different alias name"},
        {{"alias", "set", "help", "x"}, "'help' is a built-in command; choose a different alias name"},
        {{"alias", "set", "whoami", "x"}, "'whoami' is a built-in command; choose a different alias name"},
        {{"alias", "set", "alias", "x"}, "'alias' is a built-in command; choose a different alias name"},
        {{"alias", "set", "--", "-x", "pkg"}, "alias name must not start with '-'"},
        {{"alias", "rm", "nope"}, "no alias named 'nope'"},
    };
    // One runner serves all rows, since a refusal must not create the file; the check at the end
    // of each pass therefore starts from a folder without one.
    CliRunner cli;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto args = c.args;
        // Appended last, it would count as an expansion word in the set rows, yet it still turns
        // the error into JSON, even in the row where it follows "--".
        args.push_back("--json");
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        EXPECT_FALSE(cli.exists(cli.config_file()));
    }
    // Names are compared exactly.
    auto upper = cli.run({"alias", "set", "Pkg", "pkg", "list"});
    // "Pkg" is accepted although "pkg" is refused. This comes after the loop because a successful
    // set writes the file, which the rows above require to be absent.
    EXPECT_EQ(upper.exit_code, 0) << upper.describe();
}

TEST(AliasCommand, RemoveUnknownLeavesTheFileUntouched) {
    CliRunner cli;
    // Explicit nulls and no final newline: a file loaded and saved again could easily differ from
    // this text, so comparing bytes shows whether it was written at all. The nulls are accepted
    // too, as the error is about the alias and not about reading.
    const std::string text = "{\n  \"registry_url\": null,\n  \"api_token\": null,\n  \"insecure\": null\n}";
    cli.write_config_text(text);
    auto r = cli.run({"alias", "rm", "nope", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], "no alias named 'nope'");
    EXPECT_EQ(cli.read_file(cli.config_file()), text);
}

// ---- expansion ----------------------------------------------------------------------

TEST(AliasExpansion, ReplacesTheFirstWordOnly) {
    CliRunner cli;
    // Written straight to the file because "alias set" refuses a built-in name such as "pkg". The
    // double space and the tab in "cpj" check that the expansion is split on runs of blanks, and
    // "two" stops short so that the typed words must complete the command.
    cli.write_config({{"aliases",
                       {{"cp", "config path"},
                        {"cpj", "config  path\t--json"},
                        {"two", "config"},
                        {"hop", "cp"},
                        {"blank", "   "},
                        {"pkg", "config path --json"}}}});

    // Expanded words come first, the rest follows unchanged.
    auto plain = cli.run({"cp", "--json"});
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    EXPECT_EQ(plain.json_out()["data"]["config_path"], cli.config_file().string());

    // "--json" inside the expansion switches JSON mode on.
    auto json = cli.run({"cpj"});
    // The typed line has no --json of its own; the output is JSON only because the expansion
    // brings it.
    ASSERT_EQ(json.exit_code, 0) << json.describe();
    EXPECT_EQ(json.json_out()["status"], "ok");

    // "two path --json" becomes "config path --json": the expansion gives the command and the
    // typed word gives its verb.
    auto tail = cli.run({"two", "path", "--json"});
    EXPECT_EQ(tail.exit_code, 0) << tail.describe();

    // An option first prevents expansion; the word then reaches the help layer as typed.
    auto option_first = cli.run({"--json", "cp"});
    // With --json in first place, "cp" is no longer the first word, so it is taken as a command
    // name and fails as a usage error.
    EXPECT_EQ(option_first.exit_code, 2) << option_first.describe();
    EXPECT_EQ(option_first.json_err()["data"]["error"], "unknown command 'cp'");

    // One level only: an alias naming another alias is not looked up again.
    auto hop = cli.run({"hop"});
    EXPECT_EQ(hop.exit_code, 2) << hop.describe();
    // The message names "cp" and not "hop", which proves exactly one expansion took place. Only
    // the first line is compared, so any text after it is left open.
    EXPECT_EQ(hop.err.substr(0, hop.err.find('\n')), "error: 'cp' is not an zuvu-zuzi command");

    // A blank expansion leaves the line as typed.
    auto blank = cli.run({"blank"});
    // Three spaces split into no words at all; replacing the name with nothing would leave an
    // empty command line, so the error still names "blank".
    EXPECT_EQ(blank.exit_code, 2) << blank.describe();
    EXPECT_EQ(blank.err.substr(0, blank.err.find('\n')), "error: 'blank' is not an zuvu-zuzi command");

    // A hand-written alias shadows the command of that name, help included.
    auto shadow = cli.run({"pkg"});
    // No argument was typed, yet a config path comes back as JSON: the words of the alias ran in
    // place of the built-in command.
    EXPECT_EQ(shadow.exit_code, 0) << shadow.describe();
    EXPECT_EQ(shadow.json_out()["data"]["config_path"], cli.config_file().string());
}

TEST(AliasExpansion, QuotingDoesNotSurviveTheStoredForm) {
    CliRunner cli;
    ASSERT_EQ(cli.run({"alias", "set", "s", "config path"}).exit_code, 0);
    // A single argument containing a space is stored just as two separate words would be, so on
    // use it splits into "config" and "path" and runs as a normal command.
    EXPECT_EQ(config_json(cli)["aliases"]["s"], "config path");
    auto r = cli.run({"s", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["config_path"], cli.config_file().string());
}

TEST(AliasExpansion, MalformedConfigurationRunsUnexpanded) {
    CliRunner cli;
    // The outer object is never closed, so the text is invalid even though the alias itself can be
    // seen in it.
    cli.write_config_text("{\"aliases\": {\"cp\": \"config path\"}");
    auto r = cli.run({"cp"});
    // The exit code is 2 for an unknown command and not 1 for an unreadable configuration:
    // expansion passes over a file it cannot parse and leaves the typed word as it is.
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: 'cp' is not an zuvu-zuzi command");

    auto list = cli.run({"alias", "list", "--json"});
    // A verb that needs the aliases themselves cannot pass over the same file and reports the read
    // failure with exit code 1.
    EXPECT_EQ(list.exit_code, 1) << list.describe();
    EXPECT_EQ(list.json_err()["status"], "error");
}

}  // namespace
}  // namespace vorl_duvu::test
