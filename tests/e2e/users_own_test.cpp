// What the program believes and makes when a second user shares the
// user's folders (a group of two, umask 002): the configuration that says
// where the token goes, the modes of the folders and files it makes, a
// prefix whose state is another user's, and deliveries without a home.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "support/delivering.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/other_users.hpp"
#include "support/tracing.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// The user: an unprivileged uid without an account. The second user is
// uid 65534, whose group (65534) the user shares.
constexpr uid_t kUser = 65533;
constexpr uid_t kOther = 65534;
constexpr gid_t kShared = 65534;

// `top` and everything below it made `owner`'s, in `group`.
void give_tree_to(const stdfs::path& top, uid_t owner, gid_t group) {
    ASSERT_EQ(::lchown(top.c_str(), owner, group), 0) << top;
    for (const auto& e : stdfs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), owner, group), 0) << e.path();
}

// The runner's home (and its temporary folder) made the user's, and the
// folders above it passable for both users.
void give_home_to_the_user(const CliRunner& cli) {
    for (const auto& top : {cli.home(), cli.tmp_dir()}) give_tree_to(top, kUser, kUser);
    for (stdfs::path up = cli.root(); up != up.root_path(); up = up.parent_path()) ::chmod(up.c_str(), 0755);
}

// The program run as the user, in the shared group, under `umask`.
RunResult run_as_user(const CliRunner& cli, const Strings& args, const std::string& umask, RunOptions options = {}) {
    return run_as(cli, {.uid = kUser, .gid = kUser, .groups = {kShared}, .umask = umask}, args, std::move(options));
}

// `script` run by /bin/sh as the second user, with `args` as $0, $1...
void as_the_other_user(const CliRunner& cli, const std::string& script, const Strings& args, std::string input = {}) {
    Strings line = {"--reuid=" + std::to_string(kOther),
                    "--regid=" + std::to_string(kShared),
                    "--clear-groups",
                    "/bin/sh",
                    "-c",
                    "umask 002 && " + script};
    line.insert(line.end(), args.begin(), args.end());
    const auto done = cli.run(line, {.stdin_bytes = std::move(input), .program = kSetpriv});
    ASSERT_EQ(done.exit_code, 0) << done.describe();
}

// acme/tool 1.0.0 resolved by a registry the configuration alone names.
void resolve_from_configuration(Installing& t) {
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    t.cli.unset_env("VORL_DUVU_REGISTRY");
}

mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// With a group-writable configuration of an earlier version, or one a
// second user made, the user's token never leaves for the registry that
// user names: the verb stops before any request, naming the file or folder
// and the fix. The user's own, as the program makes it, is believed.
TEST(UsersOwn, AConfigurationAnotherUserCouldHaveWrittenSendsNoRequest) {
    if (!can_act_as_others()) GTEST_SKIP() << "acting as two other users needs root and setpriv";
    struct Row {
        std::string name;
        // Lays out the configuration folder and file (the user's own,
        // naming the user's registry, is there when this runs).
        std::function<void(const CliRunner&, const std::string& theirs)> plant;
        Strings verb;
        std::string named;  // "file" or "folder": the one the message names; empty: the verb succeeds
        std::string fix;    // a part of the message
    };
    const auto folder_of = [](const CliRunner& cli) { return cli.config_file().parent_path(); };
    const std::vector<Row> rows = {
        {"the user's own folder and file",
         [](const CliRunner&, const std::string&) {},
         {"pkg", "install", "acme/tool", "--json"},
         "",
         ""},
        {"the second user's file renamed into the user's group-writable folder",
         [&](const CliRunner& cli, const std::string& theirs) {
             ASSERT_EQ(::chown(folder_of(cli).c_str(), kUser, kShared), 0);
             ASSERT_EQ(::chmod(folder_of(cli).c_str(), 02775), 0);
             as_the_other_user(cli, "cat > \"$0.x\" && mv -f \"$0.x\" \"$0\"", {cli.config_file().string()},
                               Json{{"registry_url", theirs}}.dump());
         },
         {"pkg", "install", "acme/tool", "--json"},
         "file",
         "chown"},
        {"a folder the second user made 0777 first, holding their file",
         [&](const CliRunner& cli, const std::string& theirs) {
             stdfs::remove_all(folder_of(cli));
             ASSERT_EQ(::chmod(cli.config_home().c_str(), 0777), 0);
             as_the_other_user(cli, "mkdir -m 0777 \"$0\" && cat > \"$0/config.json\"", {folder_of(cli).string()},
                               Json{{"registry_url", theirs}}.dump());
         },
         {"pkg", "install", "acme/tool", "--json"},
         "file",
         "chown"},
        {"a folder the second user made 0777 first, empty, written by the user",
         [&](const CliRunner& cli, const std::string&) {
             stdfs::remove_all(folder_of(cli));
             ASSERT_EQ(::chmod(cli.config_home().c_str(), 0777), 0);
             as_the_other_user(cli, "mkdir -m 0777 \"$0\"", {folder_of(cli).string()});
         },
         {"config", "set-registry", "https://mine.example", "--json"},
         "folder",
         "chown"},
        {"the user's file writable by the shared group",
         [](const CliRunner& cli, const std::string&) {
             ASSERT_EQ(::chown(cli.config_file().c_str(), kUser, kShared), 0);
             ASSERT_EQ(::chmod(cli.config_file().c_str(), 0664), 0);
         },
         {"pkg", "install", "acme/tool", "--json"},
         "file",
         "chmod 600"},
        {"the user's folder writable by the shared group",
         [&](const CliRunner& cli, const std::string&) {
             ASSERT_EQ(::chown(folder_of(cli).c_str(), kUser, kShared), 0);
             ASSERT_EQ(::chmod(folder_of(cli).c_str(), 02775), 0);
         },
         {"pkg", "install", "acme/tool", "--json"},
         "folder",
         "chmod 700"},
        {"a link at the file's name to the user's own copy",
         [](const CliRunner& cli, const std::string&) {
             const stdfs::path copy = cli.home() / "copy.json";
             stdfs::copy_file(cli.config_file(), copy);
             ASSERT_EQ(::lchown(copy.c_str(), kUser, kUser), 0);
             stdfs::remove(cli.config_file());
             stdfs::create_symlink(copy, cli.config_file());
             ASSERT_EQ(::lchown(cli.config_file().c_str(), kUser, kUser), 0);
         },
         {"pkg", "install", "acme/tool", "--json"},
         "file",
         "symbolic link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        FakeRegistry theirs;
        // The token from the user's login file.
        resolve_from_configuration(t);
        t.cli.write_config({{"registry_url", t.reg.base_url()}});
        ASSERT_EQ(::chmod(t.cli.config_file().parent_path().c_str(), 0700), 0);
        t.cli.write_file(".vorl/session.json", Json{{"session_token", "the-users-secret"}}.dump(), 0600);
        give_home_to_the_user(t.cli);
        row.plant(t.cli, theirs.base_url());
        t.reg.clear_requests();

        const auto r = run_as_user(t.cli, row.verb, "002");
        for (const auto& request : theirs.requests())
            ADD_FAILURE() << "the second user's registry got " << request.method << " " << request.target;
        if (row.named.empty()) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            const auto sent = t.reg.requests();
            EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const RecordedRequest& request) {
                return request.header("Authorization") == "Bearer the-users-secret";
            })) << "the user's own configuration is believed";
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(t.reg.requests().empty()) << "nothing is sent once the configuration is refused";
        const stdfs::path named = row.named == "file" ? t.cli.config_file() : t.cli.config_file().parent_path();
        const std::string error = r.json_err()["data"]["error"].get<std::string>();
        EXPECT_NE(error.find(named.string() + " "), std::string::npos) << error;
        EXPECT_NE(error.find(row.fix), std::string::npos) << error;
        EXPECT_FALSE(t.cli.exists(kInstalled)) << "nothing was installed";
    }
}

// Whether a registry got a request carrying `token`.
bool carries(const FakeRegistry& reg, const std::string& token) {
    const auto sent = reg.requests();
    return std::any_of(sent.begin(), sent.end(), [&](const RecordedRequest& request) {
        return request.header("Authorization") == "Bearer " + token;
    });
}

// Run as root (sudo -E, root in a container) with XDG_CONFIG_HOME in a
// folder anyone may add entries to, the configuration folder is believed
// only when it is root's: one another user made there, naming their
// registry, stops the verb before any request, named, even when SUDO_UID
// names that user (the folder is not in their home).
TEST(UsersOwn, RunAsRootAConfigurationFolderOfAnotherUserSendsNoRequest) {
    if (!can_act_as_others()) GTEST_SKIP() << "acting as root and another user needs root and setpriv";
    struct Row {
        std::string name;
        bool theirs;  // the second user made the folder and its file
        std::optional<std::string> sudo_uid;
    };
    const std::vector<Row> rows = {{"root's own folder", false, std::nullopt},
                                   {"a folder another user made", true, std::nullopt},
                                   {"a folder of the user SUDO_UID names, outside their home", true, "65534"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        FakeRegistry theirs;
        resolve_from_configuration(t);
        t.cli.set_env("VORL_DUVU_TOKEN", "roots-secret");
        const stdfs::path open = t.cli.root() / "open";
        stdfs::create_directories(open);
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(t.cli.root().c_str(), 0755), 0);
        const stdfs::path folder = open / "zuvu-zuzi";
        if (row.theirs) {
            as_the_other_user(t.cli, "mkdir -m 0700 \"$0\" && umask 077 && cat > \"$0/config.json\"", {folder.string()},
                              Json{{"registry_url", theirs.base_url()}}.dump());
        } else {
            t.cli.write_file(folder / "config.json", Json{{"registry_url", t.reg.base_url()}}.dump(), 0600);
            ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        }
        RunOptions options{.env = {{"XDG_CONFIG_HOME", open.string()}}};
        if (row.sudo_uid) options.env["SUDO_UID"] = *row.sudo_uid;

        const auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"}, options);
        EXPECT_TRUE(theirs.requests().empty()) << "the second user's registry was asked";
        if (!row.theirs) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_TRUE(carries(t.reg, "roots-secret")) << "root's own configuration is believed";
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"].get<std::string>();
        for (const std::string& words : {folder.string() + "/", std::string("belongs to another user (uid 65534)"),
                                         std::string("nothing was sent"), std::string("SUDO_UID")})
            EXPECT_NE(error.find(words), std::string::npos) << error;
    }
}

// Under sudo keeping the home, the configuration of the user who ran sudo
// is theirs when it lies in the home the user database gives them: the
// verb sends the token where it says. The same folder is refused once the
// database gives that user no such home.
TEST(UsersOwn, UnderSudoTheInvokingUsersConfigurationInTheirHomeIsBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as root needs root";
    const auto unshare = system_program("unshare");
    if (!unshare) GTEST_SKIP() << "unshare is not installed: no user database of the test's own";
    {
        const CliRunner probe;
        const auto bound = probe.run({"--mount", "/bin/sh", "-c", "mount --bind /etc/passwd /etc/passwd"},
                                     {.program = *unshare});
        if (bound.exit_code != 0) GTEST_SKIP() << "no mount namespace of the test's own here: " << bound.describe();
    }
    for (const bool in_database : {true, false}) {
        SCOPED_TRACE(in_database ? "the database gives the user this home" : "the database knows no such user");
        Installing t;
        resolve_from_configuration(t);
        t.cli.set_env("VORL_DUVU_TOKEN", "the-users-secret");
        t.cli.write_config({{"registry_url", t.reg.base_url()}});
        for (const auto& p : {t.cli.config_file(), t.cli.config_file().parent_path()})
            ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
        // A user database of this run's own: the system's, and the user with
        // the runner's home, bound over /etc/passwd in a mount namespace.
        std::string database = core::fs::read_file("/etc/passwd");
        if (in_database) database += "sudoer:x:65533:65533::" + t.cli.home().string() + ":/bin/sh\n";
        const stdfs::path passwd = t.cli.write_file(t.cli.root() / "passwd", database);
        RunOptions options{.env = {{"SUDO_UID", std::to_string(kUser)}}, .program = *unshare};
        const auto r = t.cli.run({"--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"",
                                  passwd.string(), ZUVU_EXE, "pkg", "install", "acme/tool", "--json"},
                                 options);
        if (in_database) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_TRUE(carries(t.reg, "the-users-secret"));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(t.reg.requests().empty()) << r.describe();
        EXPECT_NE(r.describe().find(t.cli.config_file().string() + " belongs to another user (uid 65533)"),
                  std::string::npos)
            << r.describe();
    }
}

// The program another user runs is one they reach wherever the build lies:
// with the build's folder out of their reach (as a project cloned under a
// private home is), the copy the tests run as them still runs, and the
// build's own does not.
TEST(UsersOwn, AnotherUserRunsTheProgramWhereverTheBuildLies) {
    if (!can_act_as_others()) GTEST_SKIP() << "acting as another user needs root and setpriv";
    const auto unshare = system_program("unshare");
    if (!unshare) GTEST_SKIP() << "unshare is not installed: no mount namespace to hide the build in";
    Installing t;
    const std::string build = stdfs::path(ZUVU_EXE).parent_path().string();
    // In a mount namespace of its own, the build's folder hidden under an
    // empty one only root may enter.
    const auto hidden = [&](const Strings& line) {
        Strings all = {"--mount", "/bin/sh", "-c", "mount -t tmpfs -o mode=0700 none \"$0\" && exec \"$@\"", build};
        all.insert(all.end(), line.begin(), line.end());
        return t.cli.run(all, {.program = *unshare});
    };
    const auto as_other = [&](const std::string& program) {
        Strings line = {kSetpriv};
        for (auto& arg : setpriv_as({.uid = kOther, .gid = kOther})) line.push_back(std::move(arg));
        line.insert(line.end(), {program, "--version"});
        return hidden(line);
    };
    if (const auto probe = hidden({"/bin/true"}); probe.exit_code != 0)
        GTEST_SKIP() << "no mount namespace of the test's own here: " << probe.describe();
    const auto reached = as_other(program_others_reach().string());
    EXPECT_EQ(reached.exit_code, 0) << reached.describe();
    EXPECT_NE(reached.out.find("zuvu-zuzi"), std::string::npos) << reached.describe();
    EXPECT_NE(as_other(ZUVU_EXE).exit_code, 0);
}

// Under umask 002 and 000 alike, the folders the program makes for the
// configuration and in the prefix, and the files it makes there, give no
// one else write (the configuration: no one else anything).
TEST(UsersOwn, WhatTheProgramMakesHasNoWriteForOthersWhateverTheUmask) {
    if (!can_act_as_others()) GTEST_SKIP() << "acting as another user needs root and setpriv";
    for (const std::string umask : {"002", "000"}) {
        SCOPED_TRACE("umask " + umask);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        stdfs::remove_all(t.cli.config_file().parent_path());
        t.cli.set_env("VORL_DUVU_TOKEN", "t0k");
        // A shared project: the group's, setgid, as a team sets one up.
        ASSERT_EQ(::mkdir((t.cli.home() / "project").c_str(), 0), 0);
        give_home_to_the_user(t.cli);
        ASSERT_EQ(::chown((t.cli.home() / "project").c_str(), kUser, kShared), 0);
        ASSERT_EQ(::chmod((t.cli.home() / "project").c_str(), 02775), 0);

        const auto set = run_as_user(t.cli, {"config", "set-registry", t.reg.base_url(), "--json"}, umask);
        ASSERT_EQ(set.exit_code, 0) << set.describe();
        const auto install = run_as_user(t.cli, {"pkg", "install", "acme/tool", "--json"}, umask);
        ASSERT_EQ(install.exit_code, 0) << install.describe();

        EXPECT_EQ(mode_of(t.cli.config_file().parent_path()), 0700u);
        EXPECT_EQ(mode_of(t.cli.config_file()), 0600u);
        const stdfs::path prefix = t.cli.home() / kPrefix;
        for (const auto& folder : {prefix, prefix / "acme", prefix / ".cache"})
            EXPECT_EQ(mode_of(folder) & 0777, 0755u) << folder;
        EXPECT_EQ(mode_of(prefix / ".install.lock"), 0644u);
        EXPECT_EQ(mode_of(prefix / ".installed.json") & 022, 0u);
    }
}

// A prefix whose state is another user's is theirs: a verb that would act
// on it stops, saying whose it is and what to do, and changes nothing;
// `pkg list` shows its packages with the same words.
TEST(UsersOwn, AnotherUsersPrefixIsRefusedInTrueWordsAndListedWithThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root";
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    const stdfs::path state = t.cli.home() / kInstalled;
    ASSERT_EQ(::lchown(state.c_str(), kOther, kShared), 0);
    const std::string before = t.cli.read_file(kInstalled);
    const std::string kept = "this prefix's state belongs to uid 65534";

    const auto list = t.cli.run({"pkg", "list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.describe();
    const Json out = list.json_out();
    EXPECT_EQ(out["data"]["packages"][0]["name"], "acme/tool") << list.describe();
    ASSERT_EQ(out["hints"].size(), 1u) << list.describe();
    EXPECT_EQ(out["hints"][0]["code"], "PREFIX_KEPT_BY_ANOTHER_USER");
    const std::string warning = out["hints"][0]["message"].get<std::string>();
    for (const auto& words : {kept, std::string("kept by one user"), std::string("VORLPKG_PREFIX")})
        EXPECT_NE(warning.find(words), std::string::npos) << warning;

    for (const Strings& verb : {Strings{"pkg", "uninstall", "acme/tool", "--json"},
                                Strings{"pkg", "install", "acme/tool", "--json"}, Strings{"pkg", "why", "acme/tool"}}) {
        SCOPED_TRACE(verb[1]);
        const auto r = t.cli.run(verb);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        for (const auto& words : {state.string(), kept, std::string("kept by one user"),
                                  std::string("Run this as that user"), std::string("VORLPKG_PREFIX")})
            EXPECT_NE(r.describe().find(words), std::string::npos) << r.describe();
        EXPECT_EQ(r.describe().find("did not make"), std::string::npos) << r.describe();
        EXPECT_EQ(t.cli.read_file(kInstalled), before);
        EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "one");
    }
}

// Without a home, a package's skills have nowhere to go: the install fails
// saying so, and nothing lands below the working folder.
TEST(UsersOwn, WithoutAHomeSkillsAreDeliveredNowhereElse) {
    if (!can_act_as_others()) GTEST_SKIP() << "a user without an account needs root and setpriv";
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"skills/s/SKILL.md", "a skill"}})}));
    give_home_to_the_user(t.cli);
    const auto r = run_as_user(
        t.cli, {"pkg", "install", "acme/tool", "--json"}, "022",
        {.env = {{"HOME", std::nullopt}, {"VORLPKG_PREFIX", (t.cli.home() / kPrefix).string()}}});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.describe().find("Could not determine home directory"), std::string::npos) << r.describe();
    EXPECT_FALSE(t.cli.exists(".claude"));
    EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/.claude"));
}

// The messages of `code` in the envelope `env`, joined.
std::string hint_messages(const Json& env, const std::string& code) {
    std::string out;
    for (const auto& hint : env.value("hints", Json::array()))
        if (hint.value("code", "") == code) out += hint.value("message", "") + "\n";
    return out;
}

// A second user who may write the user's state file (an earlier version's
// group write bit, for a group they share) names in the record, as placed
// files, the user's edit of a placed file and a file the user made where
// the package places: the user's uninstall leaves both, naming each, and
// takes the files that still are the package's own copies. So it does once
// another install rewrote the state file with the program's mode.
TEST(UsersOwn, ASumAnotherUserWroteIntoTheRecordRemovesNoFileOfTheUsers) {
    if (!can_act_as_others()) GTEST_SKIP() << "acting as two other users needs root and setpriv";
    for (const bool install_between : {false, true}) {
        SCOPED_TRACE(install_between ? "an install between" : "nothing between");
        Installing t;
        const Json other = t.publish("acme", "other", "1.0.0", {{"v.txt", "other"}});
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        give_home_to_the_user(t.cli);
        const auto installed = run_as_user(t.cli, {"pkg", "install", "acme/tool", "--json"}, "002");
        ASSERT_EQ(installed.exit_code, 0) << installed.describe();
        const stdfs::path placed = t.cli.home() / "project/placed";
        for (const auto& [name, bytes] :
             {std::pair<std::string, std::string>{"f1.txt", "mine 1"}, {"mine.txt", "mine"}}) {
            t.cli.write_file("project/placed/" + name, bytes);
            ASSERT_EQ(::lchown((placed / name).c_str(), kUser, kUser), 0);
        }
        const stdfs::path state = t.cli.home() / kInstalled;
        ASSERT_EQ(::chown(state.c_str(), kUser, kShared), 0);
        ASSERT_EQ(::chmod(state.c_str(), 0664), 0);
        Json record = t.installed();
        record["acme/tool"]["placed_files"]["placed/f1.txt"] = core::integrity::sha1_hex("mine 1");
        record["acme/tool"]["placed_files"]["placed/mine.txt"] = core::integrity::sha1_hex("mine");
        as_the_other_user(t.cli, "cat > \"$0\"", {state.string()}, core::json::to_pretty(record));
        if (install_between) {
            t.resolve_to(Json::array({other}));
            const auto r = run_as_user(t.cli, {"pkg", "install", "acme/other", "--json"}, "002");
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            ASSERT_EQ(mode_of(state) & 022, 0u);
        }

        const auto r = run_as_user(t.cli, {"pkg", "uninstall", "acme/tool", "--json"}, "002");
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "mine 1");
        EXPECT_EQ(t.cli.read_file("project/placed/mine.txt"), "mine");
        for (const char* gone : {"f2.txt", "f3.txt"}) EXPECT_FALSE(stdfs::exists(placed / gone)) << gone;
        const std::string left = hint_messages(r.json_out(), "PLACED_FILE_LEFT");
        for (const char* name : {"f1.txt", "mine.txt"})
            EXPECT_NE(left.find((placed / name).string()), std::string::npos) << name << ": " << r.out;
        EXPECT_EQ(left.find("f2.txt"), std::string::npos) << r.out;
    }
}

// A state file group-writable only for the user's own group (umask 002 on
// a group no one else is in) is the user's: the uninstall of a record an
// earlier version wrote there (no tree sum) takes its skill, its placed
// files and its allow rule without a word. For a group others are in, the
// record is doubted and they stay, named.
TEST(UsersOwn, AStateFileWritableOnlyByTheUsersOwnGroupIsTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another group needs root";
    if (!core::state::group_of_user_alone(0, 0)) GTEST_SKIP() << "root's group has other members here";
    for (const gid_t group : {gid_t{0}, kShared}) {
        SCOPED_TRACE(group);
        Installing t;
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
        Json record = t.installed();
        record["acme/tool"].erase("module_digest");
        t.cli.write_file(kInstalled, core::json::to_pretty(record));
        const stdfs::path state = t.cli.home() / kInstalled;
        ASSERT_EQ(::chown(state.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(state.c_str(), 0664), 0);

        const auto r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const bool own = group == 0;
        for (const char* code : {"PLACED_FILE_LEFT", "SKILL_LEFT", "PERMISSIONS_LEFT"})
            EXPECT_EQ(find_hint(env, code) == nullptr, own) << code << ": " << r.out;
        EXPECT_EQ(t.cli.exists("project/placed/f1.txt"), !own);
        EXPECT_EQ(t.cli.exists(".claude/skills/use-tool/SKILL.md"), !own);
        const std::string settings = t.cli.read_file(".claude/settings.json");
        EXPECT_EQ(settings.find("tool-one") == std::string::npos, own) << settings;
    }
}

// A lock file others could write (its group write bit, for a group others
// are in) lists, beside the user's package, another of a second user's
// with a postinstall script: pkg ci installs only what the project's own
// package.json asks for, runs no script of the other, and names it; also
// once an install of another package has written the lock file anew as the
// user's alone, carrying the other's entry.
TEST(UsersOwn, ALockFileOthersCouldWriteReplaysOnlyWhatTheProjectAsksFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another group needs root";
    Installing t;
    const Json tool = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
    const Json two = t.publish("acme", "two", "1.0.0", {{"v.txt", "two"}});
    Json theirs = t.publish("bee", "extra", "1.0.0", {{"post.sh", "echo ran >> \"$HOME/ran.txt\"\n"}});
    theirs["scripts"]["postinstall"] = "./post.sh";
    t.resolve_to(Json::array({tool}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    t.cli.write_file("project/package.json", R"({"name": "mine", "dependencies": {"acme/tool": "^1.0.0"}})");
    Json lock = core::json::parse(t.cli.read_file(kLock));
    lock["resolved"].push_back(theirs);
    lock["order"].push_back("bee/extra");
    const stdfs::path lock_path = t.cli.home() / kLock;
    struct Row {
        mode_t mode;
        bool rewritten_first;
    };
    for (const Row row : {Row{0664, false}, Row{0664, true}, Row{0644, false}}) {
        SCOPED_TRACE(::testing::Message() << row.mode << (row.rewritten_first ? " rewritten first" : ""));
        t.cli.write_file(kLock, core::json::to_pretty(lock));
        ASSERT_EQ(::chown(lock_path.c_str(), 0, kShared), 0);
        ASSERT_EQ(::chmod(lock_path.c_str(), row.mode), 0);
        if (row.rewritten_first) {
            t.resolve_to(Json::array({two}));
            const auto installed = t.cli.run({"pkg", "install", "acme/two", "--json"});
            ASSERT_EQ(installed.exit_code, 0) << installed.describe();
            ASSERT_EQ(stdfs::status(lock_path).permissions() & stdfs::perms::group_write, stdfs::perms::none);
            ASSERT_NE(t.cli.read_file(kLock).find("bee/extra"), std::string::npos);
        }
        const auto r = t.cli.run({"pkg", "ci", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const bool doubted = row.mode == 0664;
        EXPECT_EQ(t.installed().contains("bee/extra"), !doubted) << t.installed().dump();
        EXPECT_EQ(t.cli.exists("ran.txt"), !doubted);
        EXPECT_TRUE(t.installed().contains("acme/tool"));
        const std::string left = hint_messages(r.json_out(), "LOCK_ENTRY_LEFT");
        EXPECT_EQ(left.find("bee/extra") != std::string::npos, doubted) << r.out;
        EXPECT_EQ(left.find("acme/tool"), std::string::npos) << r.out;
    }
}

// The record of package operations is made at a prefix's first change and
// kept. Another member's, in the prefix they made, is that member's state:
// every changing verb stops in the words another user's state file gets,
// never calling anything interrupted. The user's own that others may write
// stops them too, and says it names no operation under way when its latest
// slot names none.
TEST(UsersOwn, ARecordOfOperationsIsRefusedInTrueWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root";
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    const stdfs::path prefix = t.cli.home() / kPrefix;
    const stdfs::path record = prefix / ".operation.record";
    ASSERT_TRUE(stdfs::exists(record));
    struct Row {
        std::string name;
        uid_t owner;
        mode_t mode;
        std::vector<std::string> said;
    };
    const std::vector<Row> rows = {
        {"another member's, in the prefix they made",
         kOther,
         0644,
         {record.string(), "this prefix's state belongs to uid 65534", "Run this as that user", "VORLPKG_PREFIX"}},
        {"the user's own, group-writable",
         0,
         0664,
         {record.string(), "may be written by others", "names no operation under way"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        give_tree_to(prefix, row.owner, kShared);
        ASSERT_EQ(::chmod(record.c_str(), row.mode), 0);
        for (const Strings& verb :
             {Strings{"pkg", "uninstall", "acme/tool", "--json"}, Strings{"pkg", "install", "acme/tool", "--json"}}) {
            const auto r = t.cli.run(verb);
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            for (const auto& words : row.said) EXPECT_NE(r.describe().find(words), std::string::npos) << r.describe();
            EXPECT_EQ(r.describe().find("interrupted"), std::string::npos) << r.describe();
            EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "one");
        }
    }
    ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
    const auto r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

}  // namespace
}  // namespace vorl_duvu::test
