/*
 * Checks where each setting comes from and how the JSON config file is read, written and rejected.
 * The tests put variables, files or stored values in place first, then ask a Config for the
 * effective result and, for tokens, for the name of its source. They run in a temporary home, and
 * the container key path, which is process-wide, is pointed into that home before each test. Rows
 * of one table share that home and environment, so the loops reset what the rows can change.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "support/client_fixtures.hpp"

namespace vorl_duvu::config {
namespace {

namespace stdfs = std::filesystem;

// Missing parent folders are created, so a test can name a deep path directly. The unnamed stream
// closes at the end of its statement, so the bytes are in the file before the next line runs.
void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A throw-away home with no token, registry or insecure setting anywhere,
// and the container key file moved under it.
class ConfigTest : public ::testing::Test {
protected:
    // The container key file lives in the throw-away home, absent at first.
    void SetUp() override { testing::set_container_key_path(key_file()); }

    stdfs::path key_file() const { return home.path() / "container" / "api-key"; }
    stdfs::path session() const { return home.path() / ".vorl" / "session.json"; }
    stdfs::path config_file() const { return home.path() / ".config" / "zuvu-zuzi" / "config.json"; }

    // This has to stay above the two references, which point into it.
    test::IsolatedClientEnv iso;
    test::EnvGuard& env = iso.env;
    const core::fs::TempDir& home = iso.home;
};

TEST_F(ConfigTest, TokenChainTakesFirstUsableSourceTrimmed) {
    // The five inputs stand in order of precedence: two variables, the stored value, the container
    // key file and the session file. Unset and empty are separate inputs, hence the optionals.
    struct Case {
        const char* name;
        std::optional<std::string> env1, env2, stored, container, session_json;
        std::optional<std::string> token;
        std::string source;
    };
    // A source that is blank after trimming is passed over like a missing one, and so is a file
    // that is not valid UTF-8, not JSON, or has a token of the wrong type. The container label is
    // fixed text: it names the usual path even though the key file is moved for these tests.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, {}, {}, {}, "none"},
        {"env wins over all", " a ", "b", "c", "d", R"({"session_token":"e"})", "a", "env:VORL_DUVU_TOKEN"},
        {"blank env1 falls to env2", "  \t", "  tok  ", "c", {}, {}, "tok", "env:VORLPKG_TOKEN"},
        {"stored token", {}, "", " c\n", "d", {}, "c", "config"},
        {"blank stored falls through", {}, {}, "   ", "d\n", {}, "d", "container:/var/run/vorl/api-key"},
        {"empty stored falls through", {}, {}, "", {}, R"({"session_token":" s "})", "s",
         "ambient:~/.vorl/session.json"},
        {"blank container skipped", {}, {}, {}, " \n", R"({"session_token":"s"})", "s",
         "ambient:~/.vorl/session.json"},
        {"session token a number", {}, {}, {}, {}, R"({"session_token":5})", {}, "none"},
        {"session token blank", {}, {}, {}, {}, R"({"session_token":"  "})", {}, "none"},
        {"session file not JSON", {}, {}, {}, {}, "session_token=x", {}, "none"},
        {"container not UTF-8", {}, {}, {}, "\xff\xfe", {}, {}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the row before would supply a token here. Removing one that does not
        // exist is no error.
        stdfs::remove(key_file());
        stdfs::remove(session());
        if (c.env1) env.set("VORL_DUVU_TOKEN", *c.env1); else env.unset("VORL_DUVU_TOKEN");
        if (c.env2) env.set("VORLPKG_TOKEN", *c.env2); else env.unset("VORLPKG_TOKEN");
        if (c.container) write(key_file(), *c.container);
        if (c.session_json) write(session(), *c.session_json);
        Config cfg;
        cfg.api_token = c.stored;
        EXPECT_EQ(cfg.effective_api_token(), c.token);
        EXPECT_EQ(cfg.token_source(), c.source);
    }
}

// Absent token files are the usual case and read without an exception; a
// folder, or a path through a plain file, must be skipped just as quietly.
TEST_F(ConfigTest, TokenFilesThatCannotBeReadAreSkippedQuietly) {
    const stdfs::path plain = home.path() / "plain";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> token;
        std::string source;
    };
    // The lambdas only describe the set-up; they run inside the loop, after the leftovers of the
    // previous row are gone.
    const std::vector<Case> cases = {
        {"key path a folder",
         [&] {
             stdfs::create_directories(key_file());
             write(session(), R"({"session_token":"s"})");
         },
         "s", "ambient:~/.vorl/session.json"},
        {"key path through a plain file",
         [&] {
             write(plain, "k");
             testing::set_container_key_path(plain / "api-key");
             write(session(), R"({"session_token":"s"})");
         },
         "s", "ambient:~/.vorl/session.json"},
        {"session path a folder", [&] { stdfs::create_directories(session()); }, {}, "none"},
        {"key and session absent", [] {}, {}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.unset("VORL_DUVU_TOKEN");
        env.unset("VORLPKG_TOKEN");
        // One row moves the key path below a plain file, so it is put back before each row is
        // arranged.
        testing::set_container_key_path(key_file());
        // remove_all is needed because a row may have left a folder where another expects a file.
        for (const auto& p : {key_file(), session(), plain}) stdfs::remove_all(p);
        c.arrange();
        Config cfg;
        EXPECT_EQ(cfg.effective_api_token(), c.token);
        EXPECT_EQ(cfg.token_source(), c.source);
    }
    // A path that runs through a plain file fails differently from a missing one, yet it must also
    // give no token.
    write(plain, "k");
    EXPECT_EQ(session_token_from(plain / "session.json"), std::nullopt);
}

TEST_F(ConfigTest, ContainerKeyPathDefaultsToFixedPath) {
    // Clearing the override brings back the built-in path. The next test's SetUp sets it again.
    testing::set_container_key_path(std::nullopt);
    EXPECT_EQ(container_key_path(), stdfs::path("/var/run/vorl/api-key"));
}

TEST_F(ConfigTest, SessionFileFollowsHome) {
    EXPECT_EQ(session_file(), session());
    EXPECT_EQ(session_token_from(home.path() / "missing.json"), std::nullopt);
}

TEST_F(ConfigTest, RegistryChain) {
    struct Case {
        const char* name;
        std::optional<std::string> env1, env2, stored;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"default", {}, {}, {}, std::string(kDefaultRegistry)},
        {"env1 untrimmed, slashes gone", " http://a.example//", "http://b", "http://c", " http://a.example"},
        {"blank env1 unset env2 uses stored", "  ", {}, "http://c///", "http://c"},
        {"blank env1 and no stored uses default", " ", {}, {}, std::string(kDefaultRegistry)},
        {"env2", "", "http://b/", "http://c", "http://b"},
        {"empty stored is used as is", {}, {}, "", ""},
        {"blank stored keeps its slashes", {}, {}, "http://c/ ", "http://c/ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env1) env.set("VORL_DUVU_REGISTRY", *c.env1); else env.unset("VORL_DUVU_REGISTRY");
        if (c.env2) env.set("VORLPKG_REGISTRY", *c.env2); else env.unset("VORLPKG_REGISTRY");
        Config cfg;
        cfg.registry_url = c.stored;
        EXPECT_EQ(cfg.registry_base_url(), c.base);
    }
}

TEST_F(ConfigTest, InsecureSwitch) {
    struct Case {
        std::optional<bool> stored;
        std::optional<std::string> env_value;
        bool insecure;
    };
    // Either side can switch it on, so a stored false does not hold back a variable set to "1".
    // The variable counts only as exactly "1" or "true"; other letter case, a leading space or
    // "yes" leaves it off.
    const std::vector<Case> cases = {
        {{}, {}, false},        {true, {}, true},       {false, "1", true},    {{}, "true", true},
        {{}, "yes", false},     {{}, "TRUE", false},    {false, "0", false},   {{}, " 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env_value.value_or("<unset>"));
        if (c.env_value) env.set("VORL_DUVU_INSECURE", *c.env_value); else env.unset("VORL_DUVU_INSECURE");
        Config cfg;
        cfg.insecure = c.stored;
        EXPECT_EQ(cfg.effective_insecure(), c.insecure);
    }
}

// A relative folder is ignored, as it would make the config file depend on the current directory.
TEST_F(ConfigTest, PathUsesAbsoluteXdgOnly) {
    EXPECT_EQ(Config::path(), config_file());
    env.set("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(Config::path(), config_file());
    env.set("XDG_CONFIG_HOME", (home.path() / "xdg").string());
    EXPECT_EQ(Config::path(), home.path() / "xdg" / "zuvu-zuzi" / "config.json");
}

// Loading must leave the disk alone: not even the config folder may appear.
TEST_F(ConfigTest, MissingFileLoadsEmptyAndCreatesNothing) {
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_FALSE(stdfs::exists(config_file().parent_path()));
}

// Unset values are written as null, but an absent alias map is left out altogether. The expected
// text also fixes the two-space indent and the missing final newline.
TEST_F(ConfigTest, EmptyObjectSavesThreeNullsWithoutAliases) {
    write(config_file(), "{}");
    Config cfg = Config::load();
    EXPECT_EQ(cfg, Config{});
    cfg.save();
    EXPECT_EQ(read(config_file()), "{\n  \"registry_url\": null,\n  \"api_token\": null,\n  \"insecure\": null\n}");
}

TEST_F(ConfigTest, SaveCreatesPrivateFileAndRoundTrips) {
    Config cfg;
    cfg.registry_url = "http://r.example/";
    // An empty token must survive as an empty string, distinct from the null written for an unset
    // one.
    cfg.api_token = "";
    cfg.insecure = false;
    cfg.set_alias("zz", "pkg install zz");
    cfg.set_alias("aa", "page view");
    // Setting the same name again replaces the command. The file lists "aa" before "zz" although
    // it was added later, because the map is ordered by key.
    cfg.set_alias("zz", "pkg install zz2");
    cfg.save();
    struct stat st {};
    ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
    // The mask drops the file type bits. The file can hold a token, so a new one is readable and
    // writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(config_file()),
              "{\n  \"registry_url\": \"http://r.example/\",\n  \"api_token\": \"\",\n  \"insecure\": false,\n"
              "  \"aliases\": {\n    \"aa\": \"page view\",\n    \"zz\": \"pkg install zz2\"\n  }\n}");
    EXPECT_EQ(Config::load(), cfg);

    // An existing file keeps the mode its owner gave it.
    ::chmod(config_file().c_str(), 0640);
    // An empty map is not the same as no map: it is written as an empty object, while an absent
    // one leaves the key out.
    cfg.aliases = std::map<std::string, std::string>{};
    cfg.save();
    ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(read(config_file()).find("\"aliases\": {}"), std::string::npos);
}

TEST_F(ConfigTest, SaveFailuresAreTheBareSystemError) {
    // A folder in the file's place: the write fails.
    stdfs::create_directories(config_file());
    try {
        Config{}.save();
        ADD_FAILURE() << "saved over a directory";
    } catch (const Error& e) {
        // The whole text is the system's own message, so no context was put in front of it.
        EXPECT_EQ(std::string(e.what()), "Is a directory");
    }
    // A file in the folder's place: creating the folder fails.
    stdfs::remove_all(config_file().parent_path());
    write(config_file().parent_path(), "not a folder");
    try {
        Config{}.save();
        ADD_FAILURE() << "saved under a file";
    } catch (const Error& e) {
        // Here only the lack of context is checked, not the wording.
        EXPECT_TRUE(e.chain().empty()) << e.what();
    }
}

TEST_F(ConfigTest, SetAliasCreatesMap) {
    write(config_file(), R"({"registry_url": null, "unknown": [1, 2]})");
    Config cfg = Config::load();
    // The unknown key is tolerated, and the map stays absent until the first alias is set.
    EXPECT_FALSE(cfg.aliases);
    cfg.set_alias("x", "y");
    EXPECT_EQ(cfg.aliases, (std::map<std::string, std::string>{{"x", "y"}}));
}

TEST_F(ConfigTest, MalformedFilesAreErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::string words;
    };
    // Each row holds a fragment that the message must contain. Duplicate keys are errors at both
    // levels, where a lenient reader would keep just one of the values. A wrongly typed alias is
    // named by its path, "aliases.a". The last row, 200 arrays deep, must be reported for its
    // depth, although it is not an object either.
    const std::vector<Case> cases = {
        {"duplicate aliases", R"({"aliases": {}, "aliases": {"a": "b"}})", "duplicate key \"aliases\""},
        {"duplicate inside aliases", R"({"aliases": {"a": "b", "a": "c"}})", "duplicate key \"a\""},
        {"registry not text", R"({"registry_url": 5})", "registry_url"},
        {"insecure as text", R"({"insecure": "true"})", "insecure"},
        {"alias value not text", R"({"aliases": {"a": 1}})", "aliases.a"},
        {"trailing characters", "{} x", "parse error"},
        {"not an object", "[]", "expected a JSON object"},
        {"nested too deep", std::string(200, '[') + std::string(200, ']'), "nested deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(config_file(), c.text);
        try {
            Config::load();
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            // That context belongs to files that cannot be read; text that was read but is
            // malformed must not carry it.
            EXPECT_EQ(std::string(e.what()).find("Failed to read config"), std::string::npos);
        }
    }
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorNotAnEmptyConfig) {
    // A directory in the file's place, and bytes that are not UTF-8.
    stdfs::create_directories(config_file());
    try {
        Config::load();
        ADD_FAILURE() << "loaded a directory";
    } catch (const Error& e) {
        // The outermost context names the file, so a user can tell which path failed.
        EXPECT_EQ(e.chain().front(), "Failed to read config at " + config_file().string());
    }
    // The empty folder has to go first, or the write below could not create a file in its place.
    stdfs::remove(config_file());
    write(config_file(), "{\"api_token\": \"\xff\"}");
    try {
        Config::load();
        ADD_FAILURE() << "loaded invalid UTF-8";
    } catch (const Error& e) {
        // Invalid UTF-8 is reported as a failed read, with the same context as the folder case,
        // and not as malformed JSON.
        EXPECT_EQ(e.chain().front(), "Failed to read config at " + config_file().string());
    }
}

}  // namespace
}  // namespace vorl_duvu::config
