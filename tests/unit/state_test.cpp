#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "core/package_state.hpp"
#include "core/record_slots.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"
#include "support/mounts.hpp"

namespace manifest = vorl_duvu::core::manifest;
namespace state = vorl_duvu::core::state;
namespace stdfs = std::filesystem;
using vorl_duvu::Json;
using namespace std::chrono;

// The state files' writers take a key only the package transaction makes;
// these tests of the documents alone write them through this door.
namespace vorl_duvu::test {
struct StateFileDoor {
    static state::SaveKey key() { return {}; }
};
}  // namespace vorl_duvu::test

namespace {

state::SaveKey door() { return vorl_duvu::test::StateFileDoor::key(); }

// Nothing else can make the key: a state write outside the transaction does
// not compile.
static_assert(!std::is_default_constructible_v<state::SaveKey>);

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const stdfs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

namespace slots = vorl_duvu::core::slots;

// A record file as this version makes it, `bytes` in its first slot.
void put_record(std::string_view bytes) { put(state::intent_path(), slots::image(slots::kFirstSlotSize, 1, bytes)); }

// The latest whole record of the record file, as JSON.
Json record_json() {
    const std::string file = slurp(state::intent_path());
    const auto latest = slots::latest(file);
    return latest ? vorl_duvu::core::json::parse(std::string(latest->slot.bytes)) : Json();
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    void set(const char* value) { ::setenv(name_, value, 1); }
    void unset() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh prefix under a temporary folder, named by VORLPKG_PREFIX.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefix_ = tmp_.path() / "prefix";
        env_.set(prefix_.c_str());
    }
    void TearDown() override { state::set_clock({}); }

    vorl_duvu::core::fs::TempDir tmp_{"zuvu-state-"};
    EnvGuard env_{"VORLPKG_PREFIX"};
    stdfs::path prefix_;
    // One run's reader and writer of the record, as a transaction holds one.
    state::RecordWriter record_;
};

system_clock::time_point at(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(StatePrefix, Resolution) {
    EnvGuard a("VORLPKG_PREFIX"), b("VORL_DUVU_PREFIX"), home("HOME");
    a.set("/p/one");
    b.set("/p/two");
    EXPECT_EQ(state::prefix(), "/p/one");
    // A relative spelling, the empty one included, is made absolute against
    // the current folder when it is read: scripts run in another folder.
    const stdfs::path here = stdfs::current_path();
    a.set("");  // set but empty still wins
    EXPECT_EQ(state::prefix(), here);
    a.set("rel/mods");
    EXPECT_EQ(state::prefix(), here / "rel/mods");
    a.set("/p/\xff");  // not valid UTF-8: skipped
    EXPECT_EQ(state::prefix(), "/p/two");
    a.unset();
    b.set("../up");
    EXPECT_EQ(state::prefix(), here / "../up");
    b.unset();
    home.set("/home/someone");
    EXPECT_EQ(state::prefix(), "/home/someone/project/vorl_modules");
    home.set("rel-home");
    EXPECT_EQ(state::prefix(), here / "rel-home/project/vorl_modules");
}

TEST_F(StateTest, ModuleAndTarballPaths) {
    EXPECT_EQ(state::module_dir_for("acme", "tool"), prefix_ / "acme" / "tool");
    EXPECT_EQ(state::module_dir_for("", "tool"), prefix_ / "tool");
    EXPECT_EQ(state::module_dir_for(std::nullopt, "tool"), prefix_ / "tool");
    EXPECT_EQ(state::cached_tarball_path("acme", "tool", "1.2.3"), prefix_ / ".cache" / "acme__tool-1.2.3.tgz");
    EXPECT_EQ(state::cached_tarball_path(std::nullopt, "tool", "1.2.3"), prefix_ / ".cache" / "tool-1.2.3.tgz");

    // Names from the registry never become more than one path component.
    struct Row {
        std::optional<std::string> owner;
        std::string slug, version;
    };
    const Row bad[] = {{"..", "tool", "1.0.0"}, {"acme", "..", "1.0.0"}, {"acme", "a/b", "1.0.0"},
                       {"a/b", "tool", "1.0.0"}, {"acme", "", "1.0.0"}, {"acme", "tool", "../../x"},
                       {"acme", "tool", std::string("1\0", 2)}, {std::nullopt, ".", "1"}};
    for (const auto& r : bad) {
        EXPECT_THROW(state::cached_tarball_path(r.owner, r.slug, r.version), vorl_duvu::Error)
            << r.slug << " " << r.version;
    }
    EXPECT_THROW(state::module_dir_for("..", "tool"), vorl_duvu::Error);
    EXPECT_THROW(state::module_dir_for("acme", "../../etc"), vorl_duvu::Error);
    try {
        state::module_dir_for("acme", "../x");
    } catch (const vorl_duvu::Error& e) {
        EXPECT_STREQ(e.what(), "refusing unsafe package slug \"../x\": it must be a single path component");
    }
}

TEST_F(StateTest, SaveWritesExactBytesAndLoadsBack) {
    Json installed = Json::object();
    installed["acme/tool"] = {{"version", "1.0.0"}, {"owner", nullptr}, {"dependencies", Json::object()}};
    installed["b"] = Json::array();
    state::save_installed(installed);
    EXPECT_TRUE(stdfs::is_directory(prefix_ / ".cache"));
    EXPECT_EQ(slurp(prefix_ / ".installed.json"),
              "{\n  \"acme/tool\": {\n    \"version\": \"1.0.0\",\n    \"owner\": null,\n"
              "    \"dependencies\": {}\n  },\n  \"b\": []\n}");
    EXPECT_EQ(state::load_installed(), installed);

    Json lock = {{"resolved", Json::array()}, {"order", {"a"}}, {"packages", Json::object()},
                 {"generatedAt", "2026-03-07T09:05:02.041Z"}};
    state::save_lock(lock);
    EXPECT_EQ(slurp(prefix_ / ".lock.json"),
              "{\n  \"resolved\": [],\n  \"order\": [\n    \"a\"\n  ],\n  \"packages\": {},\n"
              "  \"generatedAt\": \"2026-03-07T09:05:02.041Z\"\n}");
    EXPECT_EQ(state::load_lock(), lock);
}

TEST_F(StateTest, LoadTolerance) {
    EXPECT_EQ(state::load_installed(), Json::object());  // no prefix at all
    EXPECT_EQ(state::load_lock(), std::nullopt);
    state::ensure_prefix();
    put(prefix_ / ".installed.json", "[]");
    EXPECT_EQ(state::load_installed(), Json::array());
    EXPECT_TRUE(state::dependents_of(state::load_installed(), "x").empty());
    put(prefix_ / ".installed.json", "{\"a\": \xff}");
    EXPECT_EQ(state::load_installed(), Json::object());
    put(prefix_ / ".lock.json", "{not json");
    EXPECT_EQ(state::load_lock(), std::nullopt);
    put(prefix_ / ".lock.json", "7");
    EXPECT_EQ(state::load_lock(), Json(7));
}

TEST_F(StateTest, CorruptFileIsMovedAsideBeforeSaving) {
    state::ensure_prefix();
    state::set_clock([] { return at(1772874302041); });  // 2026-03-07T09:05:02.041Z
    const std::string broken = "{\"acme/tool\": {\"version\": \"1.0.0\"";
    put(prefix_ / ".installed.json", broken);
    EXPECT_EQ(state::load_installed(), Json::object());
    EXPECT_EQ(slurp(prefix_ / ".installed.json"), broken);  // reading never touches it

    testing::internal::CaptureStderr();
    state::save_installed(Json::object());
    const std::string err = testing::internal::GetCapturedStderr();
    const auto aside = prefix_ / ".installed.json.corrupt-20260307T090502.041Z";
    EXPECT_EQ(slurp(aside), broken);
    EXPECT_EQ(slurp(prefix_ / ".installed.json"), "{}");
    EXPECT_EQ(err, "warning: " + (prefix_ / ".installed.json").string() +
                       " could not be parsed; moved it aside to " + aside.string() + "\n");

    // A second corrupt file in the same millisecond does not replace the first.
    put(prefix_ / ".installed.json", "oops");
    testing::internal::CaptureStderr();
    state::save_installed(Json::object());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(aside), broken);
    EXPECT_EQ(slurp(prefix_ / ".installed.json.corrupt-20260307T090502.041Z-1"), "oops");

    // A valid file is simply replaced, with no warning.
    testing::internal::CaptureStderr();
    state::save_installed(Json::array());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StateTest, SaveErrorsNameTheFile) {
    put(tmp_.path() / "file", "x");
    EnvGuard env("VORLPKG_PREFIX");
    env.set((tmp_.path() / "file" / "prefix").c_str());
    try {
        state::save_lock(Json::object());
        FAIL();
    } catch (const vorl_duvu::Error& e) {
        EXPECT_STREQ(e.what(), "Not a directory");  // creating the prefix: plain OS text
    }
    env.set(prefix_.c_str());
    state::ensure_prefix();
    // Something that is not a file where the lock file belongs is kept, not replaced blindly.
    stdfs::create_directories(prefix_ / ".lock.json" / "sub");
    state::set_clock([] { return at(0); });
    testing::internal::CaptureStderr();
    state::save_lock(Json::object());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stdfs::is_directory(prefix_ / ".lock.json.corrupt-19700101T000000.000Z" / "sub"));
    EXPECT_EQ(slurp(prefix_ / ".lock.json"), "{}");
    if (::geteuid() == 0) return;  // root may write anywhere
    ::chmod(prefix_.c_str(), 0500);
    try {
        state::save_lock(Json::array());
        ADD_FAILURE() << "no error";
    } catch (const vorl_duvu::Error& e) {
        EXPECT_EQ(std::string(e.what()), "writing .lock.json: Permission denied");
    }
    ::chmod(prefix_.c_str(), 0700);
}

TEST(StateClock, Iso8601) {
    const struct {
        std::int64_t ms;
        const char* want;
    } rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1970-01-01T00:00:00.000Z"},
        {-86400000LL * 400, "1970-01-01T00:00:00.000Z"},
        {1772874302041, "2026-03-07T09:05:02.041Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {7258118399999, "2199-12-31T23:59:59.999Z"},
    };
    for (const auto& r : rows) EXPECT_EQ(state::iso8601(at(r.ms)), r.want) << r.ms;
    // Sub-millisecond parts are truncated, not rounded.
    EXPECT_EQ(state::iso8601(system_clock::time_point(nanoseconds(1999999))), "1970-01-01T00:00:00.001Z");

    state::set_clock([] { return at(1772874302041); });
    EXPECT_EQ(state::now_iso8601(), "2026-03-07T09:05:02.041Z");
    state::set_clock({});
    EXPECT_EQ(state::now_iso8601().size(), 24u);
}

TEST(StateOps, DependentsOf) {
    const Json installed = Json::parse(R"({
        "acme/app": {"dependencies": {"acme/tool": "^1"}},
        "acme/tool": {"dependencies": {"acme/tool": "^1"}},
        "acme/lib": {"dependencies": ["acme/tool"]},
        "acme/cli": {"dependencies": {"other": "1", "acme/tool": "2"}},
        "acme/odd": "not a record"
    })",
                                       nullptr, true, false);
    using state::dependents_of;
    EXPECT_EQ(dependents_of(installed, "acme/tool"), (std::vector<std::string>{"acme/app", "acme/cli"}));
    EXPECT_TRUE(dependents_of(installed, "other/tool").empty());
    EXPECT_TRUE(dependents_of(Json::array(), "acme/tool").empty());
}

TEST(StateOps, ResolveInstalledName) {
    using state::resolve_installed_name;
    const Json two = Json::parse(R"({"acme/tool": {"slug": "tool"}, "other/tool": {"slug": "tool"},
                                     "acme/lib": {"slug": "lib"}, "x/odd": {"slug": 5}, "tool": {"slug": "zzz"}})");
    struct Row {
        Json installed;
        const char* ref;
        const char* name;
    };
    const Row rows[] = {
        {two, "acme/tool", "acme/tool"},  // a key as typed
        {two, "lib", "acme/lib"},         // the one record of that slug
        {two, "tool", "tool"},            // a key wins over slug matches
        {two, "zzz", "tool"},             // the slug, not the key, is compared
        {Json::parse(R"({"acme/tool": {"slug": "tool"}, "other/tool": {"slug": "tool"}})"), "tool", "tool"},
        {two, "other/lib", "other/lib"},  // names with an owner are never looked up
        {two, "5", "5"},
        {Json::array({"lib"}), "lib", "lib"},
    };
    for (const auto& r : rows) EXPECT_EQ(resolve_installed_name(r.installed, r.ref), r.name) << r.ref;
}

TEST(StateOps, PruneFromLock) {
    using state::prune_from_lock;
    using vorl_duvu::core::json::to_compact;
    struct Row {
        const char* lock;
        const char* name;
        bool removed;
        const char* after;
    };
    const Row rows[] = {
        // Swap-remove: the last key takes the removed key's place.
        {R"({"packages":{"a":1,"b":2,"c":3}})", "a", true, R"({"packages":{"c":3,"b":2}})"},
        {R"({"packages":{"a":1,"b":2,"c":3}})", "c", true, R"({"packages":{"a":1,"b":2}})"},
        {R"({"order":["x","a","y","a"]})", "a", true, R"({"order":["x","y"]})"},
        {R"({"resolved":[{"name":"a"},{"name":"b"},{"slug":"a"},{"name":"a","v":2}],"order":[]})", "a", true,
         R"({"resolved":[{"name":"b"},{"slug":"a"}],"order":[]})"},
        {R"({"resolved":{"name":"a"},"order":"a","packages":["a"]})", "a", false,
         R"({"resolved":{"name":"a"},"order":"a","packages":["a"]})"},
        {R"({"packages":{"b":1}})", "a", false, R"({"packages":{"b":1}})"},
        {R"([1,2])", "a", false, R"([1,2])"},
    };
    for (const auto& r : rows) {
        Json lock = Json::parse(r.lock);
        EXPECT_EQ(prune_from_lock(lock, r.name), r.removed) << r.lock;
        EXPECT_EQ(to_compact(lock), r.after) << r.lock;
    }
}

// What is written to it, kept, and passed on down a pipe at each flush.
struct PassedOn : std::stringbuf {
    explicit PassedOn(int to) : fd(to) {}
    int sync() override {
        const std::string s = str();
        if (s.size() > sent) (void)!::write(fd, s.data() + sent, s.size() - sent);
        sent = s.size();
        return 0;
    }
    int fd;
    std::size_t sent = 0;
};

// A second process holds the lock; this one prints the waiting line once and
// gets the lock only once the other has let it go. No clock decides it: the
// other holds the lock until this one has said it waits, and says it lets go
// before its exit releases the lock, so a loaded machine pausing either
// process changes nothing.
TEST_F(StateTest, InstallLockWaitsForAnotherProcess) {
    state::ensure_prefix();
    const auto lock_path = prefix_ / ".install.lock";
    int ready[2];
    int waiting[2];
    int letting_go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(waiting), 0);
    ASSERT_EQ(::pipe2(letting_go, O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(waiting[1]);
        const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        (void)!::write(ready[1], "x", 1);
        // Held until the waiting line is out; a lock_file that never prints
        // it fails on its output rather than hanging here.
        pollfd said{waiting[0], POLLIN, 0};
        (void)::poll(&said, 1, 10'000);
        // Time for a lock_file that does not wait to come back first.
        ::usleep(200 * 1000);
        (void)!::write(letting_go[1], "x", 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(letting_go[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // The read end stays open until lock_file is back: a line flushed after
    // the other's exit must not raise SIGPIPE.
    PassedOn passed(waiting[1]);
    std::ostream err(&passed);
    const int fd = state::detail::lock_file(lock_path, err);
    const bool let_go_first = ::read(letting_go[0], &c, 1) == 1;
    ::close(letting_go[0]);
    ::close(waiting[0]);
    ::close(waiting[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(let_go_first) << "the lock was taken while the other process still held it";
    EXPECT_EQ(passed.str(), "waiting for another zuvu-zuzi install to finish...\n");

    // While we hold it, another open file description cannot take it.
    const int other = ::open(lock_path.c_str(), O_WRONLY);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    ::close(fd);
}

TEST_F(StateTest, InstallLockWarnsAndContinues) {
    std::ostringstream err;
    const auto path = tmp_.path() / "missing" / ".install.lock";
    EXPECT_EQ(state::detail::lock_file(path, err), -1);
    EXPECT_EQ(err.str(), "warning: could not open the install lock (" + path.string() +
                             "): No such file or directory. Continuing without it; concurrent installs "
                             "may interleave.\n");
}

TEST_F(StateTest, AcquireInstallLockOncePerProcess) {
    state::acquire_install_lock();
    EXPECT_TRUE(stdfs::is_directory(prefix_ / ".cache"));
    EXPECT_TRUE(stdfs::exists(prefix_ / ".install.lock"));
    const int other = ::open((prefix_ / ".install.lock").c_str(), O_WRONLY);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    testing::internal::CaptureStderr();
    state::acquire_install_lock();  // no-op: no waiting line for our own lock
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

// Today's state files, odd ones included, come back byte for byte: unknown
// keys and their order stay, a non-object file passes through.
TEST_F(StateTest, RoundTripKeepsTheBytes) {
    const std::vector<std::string> files = {
        "{\n  \"zeta/last\": {\n    \"version\": \"1.0.0\",\n    \"custom\": [\n      1,\n      \"x\"\n    ]\n  },\n"
        "  \"acme/tool\": {\n    \"linked\": true,\n    \"version\": \"linked\"\n  }\n}",
        "[\n  1,\n  2\n]",
        "\"just text\"",
        "{}",
    };
    for (const auto& bytes : files) {
        SCOPED_TRACE(bytes);
        stdfs::create_directories(prefix_);
        put(prefix_ / ".installed.json", bytes);
        put(prefix_ / ".lock.json", bytes);
        state::save_installed(state::load_installed());
        state::save_lock(*state::load_lock());
        EXPECT_EQ(slurp(prefix_ / ".installed.json"), bytes);
        EXPECT_EQ(slurp(prefix_ / ".lock.json"), bytes);
        // The typed owner wraps the same documents: reading every field
        // through it changes nothing on the way back.
        const auto installed = state::InstalledState::load();
        for (const auto& [name, record] : installed.entries()) {
            (void)record.version();
            (void)record.linked();
            (void)record.dependencies();
            (void)record.delivered_skills();
        }
        auto lock = state::LockState::load();
        (void)lock.resolved();
        (void)lock.package("acme/tool").version();
        EXPECT_FALSE(lock.prune("nobody"));
        installed.save(door());
        lock.save(door());
        EXPECT_EQ(slurp(prefix_ / ".installed.json"), bytes);
        EXPECT_EQ(slurp(prefix_ / ".lock.json"), bytes);
    }
}

TEST_F(StateTest, OwnerRoundTripOfAFullInstallIsByteIdentical) {
    // Every key an install, a link and the posture cache write, plus keys
    // this program does not know, in an order it would not choose.
    const std::string installed =
        "{\n  \"acme/tool\": {\n    \"version\": \"1.2.0\",\n    \"type\": \"skill\",\n    \"owner\": \"acme\",\n"
        "    \"slug\": \"tool\",\n    \"dependencies\": {\n      \"acme/lib\": \"^1.0.0\"\n    },\n"
        "    \"needs_sudo\": false,\n    \"installedAt\": \"2026-03-07T09:05:02.041Z\",\n"
        "    \"integrity\": \"sha256-00\",\n    \"org_id\": null,\n    \"org_name\": null,\n    \"dev\": false,\n"
        "    \"optional\": false,\n    \"delivered_skills\": [\n      \"tool\"\n    ],\n"
        "    \"registered_permissions\": [],\n    \"placed_files\": {\n      \"a.md\": \"sha256-11\"\n    },\n"
        "    \"agent_permissions\": null,\n    \"x-future\": 1.5\n  },\n"
        "  \"me/dev\": {\n    \"version\": \"linked\",\n    \"owner\": \"me\",\n    \"slug\": \"dev\",\n"
        "    \"linked\": true,\n    \"linked_path\": \"/src/dev\",\n    \"installedAt\": \"2026-03-07T09:05:02.041Z\"\n  }\n}";
    const std::string lock =
        "{\n  \"generatedAt\": \"2026-03-07T09:05:02.041Z\",\n  \"resolved\": [\n    {\n      \"name\": \"acme/tool\",\n"
        "      \"extra\": [\n        1,\n        2\n      ]\n    }\n  ],\n  \"order\": [\n    \"acme/tool\"\n  ],\n"
        "  \"packages\": {\n    \"acme/tool\": {\n      \"version\": \"1.2.0\"\n    }\n  },\n  \"mine\": true\n}";
    stdfs::create_directories(prefix_);
    put(prefix_ / ".installed.json", installed);
    put(prefix_ / ".lock.json", lock);
    auto state_now = state::InstalledState::load();
    auto lock_now = state::LockState::load();
    // Storing a record under its own name again keeps its place.
    ASSERT_TRUE(state_now.set("acme/tool", state::copy_of(state_now.record("acme/tool"))));
    state_now.save(door());
    lock_now.save(door());
    EXPECT_EQ(slurp(prefix_ / ".installed.json"), installed);
    EXPECT_EQ(slurp(prefix_ / ".lock.json"), lock);
}

// A run that would save the installed state knows from the bytes it read
// whether saving changes the file: only a document that would be written
// back as those very bytes holds as read. A record stored again unchanged
// does; any change, bytes written another way than the program writes them
// and a document not read from the file do not.
TEST_F(StateTest, InstalledStateHoldsAsReadOnlyWhenSavingWritesTheSameBytes) {
    const std::string pretty = "{\n  \"acme/tool\": {\n    \"version\": \"1.0.0\"\n  }\n}";
    struct Row {
        const char* name;
        std::string bytes;
        std::function<void(state::InstalledState&)> change;
        bool holds;
    };
    const std::vector<Row> rows = {
        {"as read", pretty, [](state::InstalledState&) {}, true},
        {"a record stored again", pretty,
         [](state::InstalledState& s) { ASSERT_TRUE(s.set("acme/tool", state::copy_of(s.record("acme/tool")))); },
         true},
        {"a field changed", pretty,
         [](state::InstalledState& s) { s.edit("acme/tool").set_delivered_skills({"tool"}); }, false},
        {"a record gone", pretty, [](state::InstalledState& s) { ASSERT_TRUE(s.erase("acme/tool")); }, false},
        {"written compact", R"({"acme/tool":{"version":"1.0.0"}})", [](state::InstalledState&) {}, false},
        // What the program writes, and more or spelled otherwise.
        {"with a final line feed", pretty + "\n", [](state::InstalledState&) {}, false},
        {"a name spelled with an escape", "{\n  \"acme\\/tool\": {\n    \"version\": \"1.0.0\"\n  }\n}",
         [](state::InstalledState&) {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stdfs::create_directories(prefix_);
        put(prefix_ / ".installed.json", row.bytes);
        auto loaded = state::InstalledState::load();
        row.change(loaded);
        EXPECT_EQ(loaded.holds_as_read(), row.holds);
        stdfs::remove(prefix_ / ".installed.json");
    }
    // Missing, or made in memory: nothing was read to hold.
    EXPECT_FALSE(state::InstalledState::load().holds_as_read());
    EXPECT_FALSE(state::InstalledState(Json::object()).holds_as_read());
}

// Records built fresh by an install and a link, then filled in by the
// delivery steps, reach the files key by key in the order they always had; a
// mistyped flag reads false, a missing dependencies map is empty and copied
// values pass through whatever their type.
TEST_F(StateTest, FreshRecordsAndLockEntryHaveTheirBytes) {
    state::set_clock([] { return at(1772874302041); });  // 2026-03-07T09:05:02.041Z
    const Json resolved = Json::parse(R"j({"name": "acme/tool", "owner": "acme", "slug": "tool", "version": "1.2.0",
        "type": "skill", "tarball": "/t/tool-1.2.0.tgz", "integrity": "sha256-00", "org_id": 7,
        "needs_sudo": "yes", "dev": true, "signature": "s"})j");
    const state::InstalledFields fields = state::resolved_fields(resolved);
    state::InstalledState installed;
    ASSERT_TRUE(installed.set("acme/tool", state::installed_record(fields, {"old"}, {"Bash(tool:*)"})));
    ASSERT_TRUE(installed.set("dev", state::linked_record({"linked", std::nullopt, "dev", "/src/dev"})));
    auto record = installed.edit("acme/tool");
    record.set_placed_files(Json{{"a.md", "11"}});
    record.set_delivered_skills({"tool"});  // in its place
    record.set_agent_permissions(nullptr);
    installed.edit("missing").set_delivered_skills({"x"});  // nothing to edit
    installed.save(door());
    // clang-format off
    EXPECT_EQ(slurp(prefix_ / ".installed.json"), R"j({
  "acme/tool": {
    "version": "1.2.0",
    "type": "skill",
    "owner": "acme",
    "slug": "tool",
    "dependencies": {},
    "needs_sudo": false,
    "installedAt": "2026-03-07T09:05:02.041Z",
    "integrity": "sha256-00",
    "org_id": 7,
    "org_name": null,
    "dev": true,
    "optional": false,
    "delivered_skills": [
      "tool"
    ],
    "registered_permissions": [
      "Bash(tool:*)"
    ],
    "placed_files": {
      "a.md": "11"
    },
    "agent_permissions": null
  },
  "dev": {
    "version": "linked",
    "owner": null,
    "slug": "dev",
    "linked": true,
    "linked_path": "/src/dev",
    "installedAt": "2026-03-07T09:05:02.041Z"
  }
})j");
    // clang-format on
    state::LockState::of(Json::array({resolved}), Json::array({"acme/tool"}),
                         Json{{"acme/tool", state::lock_entry(fields)}}, state::now_iso8601())
        .save(door());
    // clang-format off
    EXPECT_EQ(slurp(prefix_ / ".lock.json"), R"j({
  "resolved": [
    {
      "name": "acme/tool",
      "owner": "acme",
      "slug": "tool",
      "version": "1.2.0",
      "type": "skill",
      "tarball": "/t/tool-1.2.0.tgz",
      "integrity": "sha256-00",
      "org_id": 7,
      "needs_sudo": "yes",
      "dev": true,
      "signature": "s"
    }
  ],
  "order": [
    "acme/tool"
  ],
  "packages": {
    "acme/tool": {
      "version": "1.2.0",
      "type": "skill",
      "owner": "acme",
      "slug": "tool",
      "integrity": "sha256-00",
      "dependencies": {},
      "tarball": "/t/tool-1.2.0.tgz",
      "org_id": 7,
      "dev": true,
      "optional": false
    }
  },
  "generatedAt": "2026-03-07T09:05:02.041Z"
})j");
    // clang-format on
}

TEST_F(StateTest, RecordFieldsOfTheWrongTypeReadAsLacking) {
    const Json installed = Json::parse(R"J({
        "good": {"version": "1.0.0", "owner": "acme", "slug": "good", "integrity": "sha256-aa", "linked": true,
                 "linked_path": "/src", "dependencies": {"x": "*"}, "delivered_skills": ["s", 3, "t"],
                 "registered_permissions": ["Bash(x:*)"], "placed_files": {"f": "h"}},
        "odd": {"version": 2, "owner": null, "slug": ["s"], "integrity": {}, "linked": "true",
                "linked_path": 7, "dependencies": ["x"], "delivered_skills": "s",
                "registered_permissions": {"a": 1}, "placed_files": []},
        "bare": {},
        "scalar": "1.0.0"
    })J");
    const state::InstalledState st(installed);
    const auto good = st.record("good");
    EXPECT_EQ(good.version(), "1.0.0");
    EXPECT_EQ(good.owner(), "acme");
    EXPECT_EQ(good.slug(), "good");
    EXPECT_EQ(good.integrity(), "sha256-aa");
    EXPECT_TRUE(good.linked());
    EXPECT_EQ(good.linked_path(), "/src");
    ASSERT_NE(good.dependencies(), nullptr);
    EXPECT_TRUE(good.dependencies()->contains("x"));
    EXPECT_EQ(good.delivered_skills(), (std::vector<std::string>{"s", "t"}));
    EXPECT_EQ(good.registered_permissions(), (std::vector<std::string>{"Bash(x:*)"}));
    EXPECT_NE(good.placed_files(), nullptr);
    for (const char* name : {"odd", "bare", "scalar", "missing"}) {
        SCOPED_TRACE(name);
        const auto r = st.record(name);
        EXPECT_EQ(r.exists(), std::string_view(name) != "missing");
        EXPECT_EQ(r.version(), std::nullopt);
        EXPECT_EQ(r.owner(), std::nullopt);
        EXPECT_EQ(r.slug(), std::nullopt);
        EXPECT_EQ(r.integrity(), std::nullopt);
        EXPECT_FALSE(r.linked());
        EXPECT_EQ(r.linked_path(), std::nullopt);
        EXPECT_EQ(r.dependencies(), nullptr);
        EXPECT_TRUE(r.delivered_skills().empty());
        EXPECT_TRUE(r.registered_permissions().empty());
        EXPECT_EQ(r.placed_files(), nullptr);
    }
    // A record without a dependencies object depends on nothing.
    EXPECT_EQ(st.dependents_of("x"), (std::vector<std::string>{"good"}));
}

TEST_F(StateTest, OwnerChangesKeepKeyOrderAndPassOtherValuesThrough) {
    state::InstalledState st(Json::parse(R"({"a": {"v": 1}, "b": {}, "c": {}})"));
    const auto linked = [](const char* version) { return state::linked_record({version, std::nullopt, "x", "/x"}); };
    EXPECT_TRUE(st.set("b", linked("2.0.0")));  // replaced in place
    EXPECT_TRUE(st.set("d", linked("1.0.0")));  // new keys go last
    EXPECT_TRUE(st.erase("a"));                 // the last key takes its place
    EXPECT_FALSE(st.erase("a"));
    EXPECT_EQ(st.names(), (std::vector<std::string>{"d", "b", "c"}));
    EXPECT_EQ(st.record("b").version(), "2.0.0");

    // A file that holds no object has no packages and is never turned into one.
    state::InstalledState list(Json::array({1, 2}));
    EXPECT_FALSE(list.holds_packages());
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.set("a", linked("1.0.0")));
    EXPECT_FALSE(list.erase("a"));
    EXPECT_FALSE(list.edit("a").exists());
    EXPECT_EQ(list.json(), Json::array({1, 2}));

    // A lock that is absent writes nothing; one that holds no object is
    // left as it is.
    stdfs::create_directories(prefix_);
    state::LockState().save(door());
    EXPECT_FALSE(stdfs::exists(prefix_ / ".lock.json"));
    state::LockState odd(Json("text"));
    EXPECT_FALSE(odd.prune("a"));
    odd.set_packages(Json::object());
    EXPECT_EQ(odd.json(), Json("text"));
    EXPECT_EQ(odd.packages(), nullptr);
    EXPECT_EQ(odd.resolved(), nullptr);

    state::LockState lock(Json::parse(R"({"resolved": [{"name": "a"}], "order": ["a", "b"],
                                          "packages": {"a": {"version": "1"}, "b": {}, "c": {}}, "generatedAt": "t"})"));
    EXPECT_EQ(lock.package("a").version(), "1");
    EXPECT_TRUE(lock.prune("a"));
    EXPECT_EQ(lock.json()->at("order"), Json::array({"b"}));
    EXPECT_TRUE(lock.json()->at("resolved").empty());
    Json keys = Json::array();
    for (const auto& [k, v] : lock.packages()->items()) keys.push_back(k);
    EXPECT_EQ(keys, Json::array({"c", "b"}));
}

// The record file is made once and then written in place, each record into
// the older of its two slots: a slot cut short leaves the other standing,
// the file never shrinks to nothing, and a record larger than a slot makes
// it anew once.
TEST_F(StateTest, IntentRecordIsWrittenInPlaceIntoTheOlderSlot) {
    const auto record_of = [](const char* op, std::size_t files = 0) {
        state::Intent intent;
        intent.op = op;
        intent.pid = 42;
        // Files of a committed change need no manifest's word.
        intent.mark = state::Intent::Mark::committed;
        state::IntentEntry entry{"acme/tool", std::nullopt, "1.0.0", {}, {}, {}};
        for (std::size_t i = 0; i < files; ++i) {
            state::IntentEntry::File file;
            file.path = "placed/f" + std::to_string(i) + ".txt";
            file.after = std::string(40, 'a');
            entry.files.push_back(std::move(file));
        }
        intent.entries.push_back(std::move(entry));
        return intent;
    };
    const auto id = [](const stdfs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return std::pair{st.st_ino, st.st_size};
    };
    record_.save(record_of("install"));
    const auto made = id(state::intent_path());
    EXPECT_EQ(made.second, static_cast<off_t>(2 * slots::kFirstSlotSize));
    struct stat st {};
    ASSERT_EQ(::stat(state::intent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    record_.save(record_of("upgrade"));
    EXPECT_EQ(id(state::intent_path()), made) << "the second record was not written in place";
    EXPECT_EQ(record_.load()->op, "upgrade");

    // The newer slot cut at half: the record before it stands. A third
    // record then goes over the slot cut short, never over the whole one.
    const auto latest = slots::latest(slurp(state::intent_path()));
    ASSERT_TRUE(latest.has_value());
    {
        const std::string next = R"({"op":"remove","entries":[]})";
        const std::string slot = slots::encode(latest->slot.sequence + 1, next);
        const std::size_t half = (slots::kHeaderSize + next.size()) / 2;
        const vorl_duvu::core::fs::Fd fd(::open(state::intent_path().c_str(), O_WRONLY));
        const off_t older = static_cast<off_t>((1 - latest->index) * slots::kFirstSlotSize);
        ASSERT_EQ(::pwrite(fd.get(), slot.data(), half, older), static_cast<ssize_t>(half));
    }
    EXPECT_EQ(record_.load()->op, "upgrade");
    record_.save(record_of("link"));
    EXPECT_EQ(slots::latest(slurp(state::intent_path()))->index, 1 - latest->index);
    EXPECT_EQ(record_.load()->op, "link");

    // Ended: the file stays and says nothing is under way.
    record_.remove();
    EXPECT_EQ(id(state::intent_path()), made);
    EXPECT_FALSE(record_.load().has_value());

    // Larger than a slot: made anew once, larger; the next one in place.
    record_.save(record_of("install", 1000));
    const auto grown = id(state::intent_path());
    EXPECT_GT(grown.second, made.second);
    EXPECT_EQ(record_.load()->entries.at(0).files.size(), 1000u);
    record_.save(record_of("install", 999));
    EXPECT_EQ(id(state::intent_path()), grown);
    EXPECT_EQ(record_.load()->entries.at(0).files.size(), 999u);

    // Neither slot whole, a size not of this layout, a file others may
    // write: nothing is decided from it.
    const std::string good = slurp(state::intent_path());
    std::string broken = good;
    for (const std::size_t at : {std::size_t{0}, good.size() / 2}) broken[at + slots::kHeaderSize] ^= 1;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"neither slot whole", broken},
        {"cut short", good.substr(0, good.size() / 2 + slots::kPage)},
        {"grown by a byte", good + "x"},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        put(state::intent_path(), bytes);
        EXPECT_THROW(record_.load(), vorl_duvu::Error);
    }
    put(state::intent_path(), good);
    ::chmod(state::intent_path().c_str(), 0666);
    EXPECT_THROW(record_.load(), vorl_duvu::Error);
    // Written over, it is made anew as the user's own.
    record_.save(record_of("install"));
    EXPECT_EQ(record_.load()->op, "install");

    // A first file a power cut caught while it was made (the name on disk,
    // its bytes or size not all): its record never began anything, and a
    // record is then made anew over it.
    for (const std::string& cut : {std::string(), std::string(2 * slots::kFirstSlotSize, '\0'),
                                   slots::image(slots::kFirstSlotSize, 1, R"({"op":"install"})").substr(0, 100)}) {
        SCOPED_TRACE(cut.size());
        put(state::intent_path(), cut);
        EXPECT_FALSE(record_.load().has_value());
        record_.save(record_of("link"));
        EXPECT_EQ(record_.load()->op, "link");
    }
}

// The record of an earlier version (one JSON file) is read and finished as
// this version's, and goes once this version's record says what it said;
// where both name an operation, the later is the one that names the other,
// and when neither does, nothing says.
TEST_F(StateTest, IntentRecordOfAnEarlierVersionIsReadAndReplaced) {
    state::ensure_prefix();
    const std::string earlier = R"({"op":"uninstall","pid":7,"entries":[{"package":"acme/tool","before":"1.0.0"}]})";
    put(state::earlier_intent_path(), earlier);
    auto back = record_.load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->op, "uninstall");
    EXPECT_EQ(back->mark, state::Intent::Mark::none);
    back->mark = state::Intent::Mark::committed;
    record_.save(*back);
    EXPECT_FALSE(stdfs::exists(state::earlier_intent_path()));
    EXPECT_EQ(record_.load()->mark, state::Intent::Mark::committed);

    // Ended while it stands: both say nothing is under way.
    record_.remove();
    put(state::earlier_intent_path(), earlier);
    ASSERT_TRUE(record_.load().has_value());
    record_.remove();
    EXPECT_FALSE(stdfs::exists(state::earlier_intent_path()));
    EXPECT_FALSE(record_.load().has_value());

    // Cut short between this version's record and the earlier one's
    // removal: the record written over it names it, and stands.
    put(state::earlier_intent_path(), earlier);
    back = record_.load();
    ASSERT_TRUE(back.has_value());
    back->mark = state::Intent::Mark::committed;
    record_.save(*back);
    put(state::earlier_intent_path(), earlier);
    back = record_.load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->mark, state::Intent::Mark::committed);
    record_.remove();
    EXPECT_FALSE(stdfs::exists(state::earlier_intent_path()));

    // An earlier record that came after this version's (or another than
    // the one it names): which is the later, nothing says.
    record_.save(*back);
    put(state::earlier_intent_path(), earlier);
    try {
        record_.load();
        ADD_FAILURE() << "two records were read as one";
    } catch (const vorl_duvu::Error& e) {
        EXPECT_NE(std::string(e.what()).find(".operation.record"), std::string::npos) << e.what();
    }
}

// A record larger than the reader takes back (a package of very many
// files, each named with its digest) is never written: the change it would
// name stops there, and the record before it stands, to be read.
TEST_F(StateTest, IntentRecordTooLargeToReadBackIsNotWritten) {
    state::Intent intent;
    intent.op = "install";
    intent.entries.push_back({"gone", "0.1.0", std::nullopt, {}, {}, {}, true});
    record_.save(intent);
    state::IntentEntry::File skill;
    skill.base = state::IntentEntry::File::Base::home;
    skill.path = ".claude/skills/use-tool";
    skill.after = std::string(40, 'a');
    skill.folder = true;
    skill.after_files = {{std::string(state::kStateFileLimit, 'f'), std::string(40, 'b')}};
    state::Intent larger = intent;
    larger.entries[0].files.push_back(skill);
    EXPECT_THROW(record_.save(larger), vorl_duvu::Error);
    const auto back = record_.load();
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->entries.size(), 1u);
    EXPECT_TRUE(back->entries[0].files.empty());
}

TEST_F(StateTest, IntentRecordRoundTripAndRefusals) {
    EXPECT_FALSE(record_.load().has_value());
    state::Intent intent;
    intent.op = "install";
    intent.pid = 42;
    intent.installed_before = prefix_ / "..installed.json.before-42";
    intent.writes_lock = true;
    intent.entries.push_back({"acme/tool",
                              "1.0.0",
                              "2.0.0",
                              {prefix_ / "acme/tool.tmp-42"},
                              {prefix_ / "acme/tool"},
                              {{prefix_ / "acme/tool", prefix_ / "acme/tool.old-42"}}});
    intent.entries.push_back({"gone", "0.1.0", std::nullopt, {}, {}, {}, true});
    // A delivered folder keeps each of its files' digests.
    state::IntentEntry::File skill;
    skill.base = state::IntentEntry::File::Base::home;
    skill.path = ".claude/skills/use-tool";
    skill.after = std::string(40, 'a');
    skill.folder = true;
    skill.after_files = {{"SKILL.md", std::string(40, 'b')}, {"ref/a.md", std::string(40, 'c')}};
    intent.entries[1].files.push_back(skill);
    record_.save(intent);
    const auto back = record_.load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->op, "install");
    EXPECT_EQ(back->pid, 42);
    EXPECT_EQ(back->installed_before, prefix_ / "..installed.json.before-42");
    EXPECT_EQ(back->lock_before, std::nullopt);
    EXPECT_TRUE(back->writes_lock);
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].before, "1.0.0");
    EXPECT_EQ(back->entries[0].work, std::vector<stdfs::path>{prefix_ / "acme/tool.tmp-42"});
    EXPECT_EQ(back->entries[0].set_aside.at(0).to, prefix_ / "acme/tool.old-42");
    EXPECT_EQ(back->entries[1].after, std::nullopt);
    EXPECT_FALSE(back->entries[0].finished);
    EXPECT_TRUE(back->entries[1].finished);
    ASSERT_EQ(back->entries[1].files.size(), 1u);
    EXPECT_EQ(back->entries[1].files[0].after_files, skill.after_files);
    record_.remove();
    EXPECT_FALSE(record_.load().has_value());
    record_.remove();  // nothing there: no error

    // A record nothing can be decided from stops the run instead of guiding it.
    const std::string outside = R"({"op":"install","entries":[{"package":"a","work":["/etc"]}]})";
    const std::string climbing = R"({"op":"install","entries":[{"package":"a","work":[")" +
                                 (prefix_ / "a/../../x").string() + R"("]}]})";
    // The kept state files: only their own names, directly in the prefix.
    const auto kept_as = [&](const char* key, const stdfs::path& path) {
        return Json{{"op", "install"}, {key, path.string()}, {"entries", Json::array()}}.dump();
    };
    // The digests of a delivered folder's files: only of a folder, each one.
    // SHA-256 in this version's records; SHA-1 in an earlier version's.
    const std::string sha256(64, 'a'), sha1(40, 'a');
    const auto folder_files = [](bool folder, Json files, const std::string& after = std::string(40, 'a')) {
        Json file{{"base", "home"}, {"path", ".claude/skills/s"}, {"after", after}};
        if (!files.is_null()) file["after_files"] = std::move(files);
        if (folder) file["folder"] = true;
        // Finished: a skill folder is then judged by where it lies.
        return Json{{"op", "install"}, {"entries", {{{"package", "a"}, {"finished", true}, {"files", {file}}}}}}.dump();
    };
    std::vector<std::string> refused = {
        std::string("{not json"),
        std::string("[]"),
        outside,
        climbing,
        std::string(R"({"op":"x","entries":[{"package":"a","places":[")") + prefix_.string() + "\"]}]}",
        // A record of the earlier format, which held the files' text.
        R"({"op":"install","installed_before":"{}","entries":[]})",
        kept_as("installed_before", "/etc/passwd"),
        kept_as("installed_before", prefix_ / "acme/..installed.json.before-1"),
        kept_as("installed_before", prefix_ / "..installed.json.before-1x"),
        kept_as("installed_before", prefix_ / "..installed.json.before-"),
        kept_as("installed_before", prefix_ / "..lock.json.before-1"),
        kept_as("lock_before", prefix_ / "..installed.json.before-1"),
        kept_as("lock_before", prefix_ / "sub/../..lock.json.before-1"),
        folder_files(false, {{"f", std::string(40, 'b')}}),
        folder_files(true, {{"f", "not a digest"}}),
        folder_files(true, {{"f", 1}}),
        folder_files(true, Json::array({"f"})),
        // A folder's digests taken with two hashes, and a file's (a ledger's
        // SHA-1) with SHA-256.
        folder_files(true, {{"f", sha256}}, sha1),
        folder_files(true, {{"f", sha1}}, sha256),
        folder_files(false, nullptr, sha256),
        folder_files(true, {{"f", std::string(63, 'b')}}, std::string(63, 'a')),
    };
    // The same with a folder's digests as they should be is read, of either hash.
    for (const auto& digest : {sha1, sha256}) {
        put_record(folder_files(true, {{"f", digest}}, digest));
        const auto back = record_.load();
        EXPECT_EQ(back->entries.at(0).files.at(0).after_files.at("f"), digest);
        EXPECT_EQ(back->entries.at(0).files.at(0).after, digest);
    }
    put_record(folder_files(false, nullptr, sha1));
    EXPECT_NO_THROW(record_.load());
    // Each in this version's record file and in an earlier version's.
    for (const std::string& bytes : refused) {
        SCOPED_TRACE(bytes);
        put_record(bytes);
        EXPECT_THROW(record_.load(), vorl_duvu::Error);
        put_record("");
        put(state::earlier_intent_path(), bytes);
        EXPECT_THROW(record_.load(), vorl_duvu::Error);
        stdfs::remove(state::earlier_intent_path());
    }
}

// The record's text is written straight from the record: the compact text
// of the value read back, with every member set and names that need escapes.
TEST_F(StateTest, ARecordsTextIsTheCompactTextOfItsValue) {
    EnvGuard config("XDG_CONFIG_HOME");
    config.set((tmp_.path() / "config").c_str());
    const stdfs::path kept = prefix_ / "acme/tool.old-7";
    stdfs::create_directories(kept);
    state::IntentEntry entry{"acme/tool",
                             "1.0.0",
                             std::nullopt,
                             {prefix_ / "acme/tool.tmp-7"},
                             {prefix_ / "acme/tool"},
                             {{prefix_ / "acme/tool", kept}}};
    entry.made.push_back(*state::made_record(kept));
    entry.made.push_back({prefix_ / "acme/tool.tmp-7", {7, 9}, std::nullopt});
    state::IntentEntry::File placed;
    placed.path = "placed/a \"b\"\t\x01\xff.txt";
    placed.before = std::string(40, 'b');
    placed.after = std::string(40, 'a');
    placed.kept = state::kept_name_of(stdfs::path(placed.path).filename().string());
    placed.new_folders = 1;
    placed.before_bytes = 0;
    placed.after_bytes = std::uint64_t{1} << 40;
    state::IntentEntry::File skill;
    skill.base = state::IntentEntry::File::Base::home;
    skill.path = ".claude/skills/s";
    skill.after = std::string(40, 'c');
    skill.folder = true;
    skill.after_files = {{"SKILL.md", std::string(40, 'd')}, {"q\"\\\n\xc3(", std::string(40, 'e')}};
    entry.files = {placed, skill};
    entry.owner_made = true;
    entry.folders_made = {{state::IntentEntry::File::Base::home, ".codex/skills", 2}};
    state::IntentEntry finished{"gone", "0.1.0", std::nullopt, {}, {}, {}, true};
    for (const auto mark : {state::Intent::Mark::open, state::Intent::Mark::committed, state::Intent::Mark::none}) {
        SCOPED_TRACE(static_cast<int>(mark));
        state::Intent intent;
        intent.op = "install";
        intent.pid = 7;
        intent.installed_before = prefix_ / "..installed.json.before-7";
        intent.lock_before = prefix_ / "..lock.json.before-7";
        intent.writes_lock = true;
        intent.mark = mark;
        intent.entries = {entry, finished};
        record_.save(intent);
        const std::string file = slurp(state::intent_path());
        const auto latest = slots::latest(file);
        ASSERT_TRUE(latest.has_value());
        const std::string text(latest->slot.bytes);
        EXPECT_EQ(vorl_duvu::core::json::to_compact(vorl_duvu::core::json::parse(text)), text);
        EXPECT_NE(text.find(",\"mark\":\""), std::string::npos);
        // Read back as the program's own (a committed change's files need
        // no manifest's word).
        if (mark != state::Intent::Mark::committed) continue;
        const auto back = record_.load();
        ASSERT_TRUE(back.has_value());
        // Bytes that are not UTF-8 are written replaced, as the writer of
        // every JSON text does.
        EXPECT_EQ(back->entries.at(0).files.at(0).path, vorl_duvu::core::text::lossy_utf8(placed.path));
        EXPECT_EQ(back->entries.at(0).files.at(1).after_files.size(), 2u);
        // The sizes beside the digests; none where none was known.
        EXPECT_EQ(back->entries.at(0).files.at(0).before_bytes, placed.before_bytes);
        EXPECT_EQ(back->entries.at(0).files.at(0).after_bytes, placed.after_bytes);
        EXPECT_EQ(back->entries.at(0).files.at(1).after_bytes, std::nullopt);
        EXPECT_EQ(back->entries.at(0).made.at(0).proof, entry.made.at(0).proof);
        EXPECT_TRUE(back->entries.at(0).owner_made);
        ASSERT_EQ(back->entries.at(0).folders_made.size(), 1u);
        EXPECT_EQ(back->entries.at(0).folders_made.at(0).path, ".codex/skills");
        EXPECT_EQ(back->entries.at(0).folders_made.at(0).missing, 2u);
    }
}

// A record is the program's own by the very bytes its keyed mark was taken
// over. Two names of a delivered folder that differ only in bytes that are
// not UTF-8 are written alike and read back as one, yet the record stays its
// own; a byte changed, or the mark taken off, and it is no one's: the
// files of a change under way then need a manifest's word, which this
// module folder lacks.
TEST_F(StateTest, ARecordIsItsOwnByTheBytesItsMarkWasTakenOver) {
    EnvGuard config("XDG_CONFIG_HOME");
    config.set((tmp_.path() / "config").c_str());
    state::IntentEntry entry{"acme/tool", "1.0.0", std::nullopt, {}, {}, {}};
    state::IntentEntry::File skill;
    skill.base = state::IntentEntry::File::Base::home;
    skill.path = ".claude/skills/s";
    skill.after = std::string(40, 'c');
    skill.folder = true;
    skill.after_files = {{"a\xfe", std::string(40, 'd')}, {"a\xff", std::string(40, 'e')}};
    entry.files = {skill};
    state::Intent intent;
    intent.op = "install";
    intent.pid = 7;
    intent.mark = state::Intent::Mark::open;
    intent.entries = {entry};
    record_.save(intent);
    const auto back = record_.load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->entries.at(0).files.at(0).after_files.size(), 1u);

    const std::string file = slurp(state::intent_path());
    const auto latest = slots::latest(file);
    ASSERT_TRUE(latest.has_value());
    const std::string text(latest->slot.bytes);
    const auto mark = text.rfind(",\"mark\":\"");
    ASSERT_NE(mark, std::string::npos);
    std::string changed = text;
    changed.replace(changed.find("\"pid\":7"), 7, "\"pid\":8");
    std::string unmarked = text.substr(0, mark) + "}";
    // Written back as it stands, the same way, it is still its own.
    put(state::intent_path(), slots::image(slots::slot_size_for(text.size()), latest->slot.sequence + 1, text));
    EXPECT_NO_THROW(record_.load());
    for (const std::string& bytes : {changed, unmarked}) {
        SCOPED_TRACE(bytes.substr(0, 60));
        put(state::intent_path(), slots::image(slots::slot_size_for(bytes.size()), latest->slot.sequence + 1, bytes));
        EXPECT_THROW(record_.load(), vorl_duvu::Error);
    }
}

// What a record knows it made is known again by its inode number once its
// file system has another device number (mounted again after a reboot),
// never by the inode number alone: by the birth time recorded where the
// file system keeps one, which needs no secret, else by its keyed proof; a
// proof whose secret is lost since tells nothing, and is said to be why
// (unknown_without_secret). A record of an earlier version, without a
// proof, takes only the user's own.
TEST_F(StateTest, AMadeFolderIsKnownAgainUnderAnotherDeviceNumberByItsProof) {
    EnvGuard config("XDG_CONFIG_HOME");
    config.set((tmp_.path() / "config").c_str());
    const stdfs::path old_copy = prefix_ / "acme/tool.old-1";
    stdfs::create_directories(old_copy);
    const auto made = state::made_record(old_copy);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->proof.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(old_copy.c_str(), &st), 0);
    const vorl_duvu::core::fs::FileId now{st.st_dev, st.st_ino};
    const dev_t other_device = st.st_dev + 1;
    const vorl_duvu::core::fs::FileId elsewhere{other_device, st.st_ino};
    const std::optional<std::string> none;
    const struct {
        const char* name;
        vorl_duvu::core::fs::FileId id;
        std::optional<std::string> proof;
        std::optional<std::string> born;
        bool proof_lost;
        bool another_user;  // the folder is given to another user (as root only)
        bool known;
        bool unknowable = false;  // only the lost secret could tell
        bool needs_birth_time = false;
    } rows[] = {
        {"the numbers it was made with", now, made->proof, made->born, false, false, true},
        {"the numbers it was made with, the secret lost", now, made->proof, none, true, false, true},
        // Its inode number given again to another folder made at its name.
        {"the numbers it was made with, another's proof", now, std::string("proof 00\n"), none, false, false, false},
        {"the numbers it was made with, another's proof, the secret lost", now, std::string("proof 00\n"), none, true,
         false, true},
        {"the numbers it was made with, an earlier record", now, none, none, false, false, true},
        {"another device number, its proof", elsewhere, made->proof, none, false, false, true},
        {"another device number, another's proof", elsewhere, std::string("proof 00\n"), none, false, false, false},
        {"another device number, its birth time, the secret lost", elsewhere, made->proof, made->born, true, false,
         true, false, true},
        {"another device number, another birth time, its proof", elsewhere, made->proof, std::string("1.2"), false,
         false, false, false, true},
        {"another device number, the secret lost, no birth time", elsewhere, made->proof, none, true, false, false,
         true},
        {"another inode number", {st.st_dev, st.st_ino + 1}, made->proof, made->born, false, false, false},
        {"an earlier record, the user's own", elsewhere, none, none, false, false, true},
        {"an earlier record, another user's folder", elsewhere, none, none, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.another_user && ::geteuid() != 0) continue;
        if (row.needs_birth_time && !made->born) continue;
        const uid_t owner = row.another_user ? 65534 : ::geteuid();
        ASSERT_EQ(::lchown(old_copy.c_str(), owner, static_cast<gid_t>(-1)), 0);
        state::IntentEntry entry;
        entry.made.push_back({old_copy, row.id, row.proof, row.born, row.proof_lost});
        const auto found = entry.made_there(old_copy, old_copy);
        EXPECT_EQ(found.has_value(), row.known);
        if (found) {
            EXPECT_EQ(*found, now);
        }
        EXPECT_EQ(entry.unknown_without_secret(old_copy, old_copy), row.unknowable);
        // Nothing at another name is it.
        EXPECT_FALSE(entry.made_there(old_copy, prefix_ / "acme/nothing").has_value());
    }
}

// Where a file system's inode numbers do not stay, a folder the record
// knows it made or set aside is known by the mark the run wrote into it,
// whatever its numbers now: the user's own folder, which others may not
// write into, holding the user's own mark with the token the record keeps.
// A mark with another token, one of another user's, a link to the mark, a
// mark with a second name, or a folder others may write into is not the
// run's. The mark goes only with its own token. Where the numbers stay, no
// mark is written (they decide there).
TEST_F(StateTest, AFolderIsKnownByItsMarkWhereNumbersDoNotStay) {
    const stdfs::path folder = prefix_ / "acme/tool.old-1";
    const stdfs::path other = prefix_ / "acme/other";
    stdfs::create_directories(folder);
    stdfs::create_directories(other);
    stdfs::permissions(folder, stdfs::perms(0755));
    const std::string mark(state::kMadeMark);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    if (vorl_duvu::core::fs::inode_numbers_stay(st.st_dev)) {
        const vorl_duvu::core::fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
        EXPECT_FALSE(state::mark_made(fd.get()).has_value());
        EXPECT_FALSE(stdfs::exists(folder / mark));
    }
    // Marked by a child that saw this file system's numbers move: this
    // process keeps believing them.
    const auto marked = [](const stdfs::path& at) -> std::string {
        int out[2];
        if (::pipe(out) != 0) return "";
        const pid_t child = ::fork();
        if (child == 0) {
            const vorl_duvu::core::fs::Fd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY));
            struct stat held {};
            if (::fstat(fd.get(), &held) != 0) ::_exit(1);
            vorl_duvu::core::fs::numbers_seen_moving(held.st_dev);
            const auto token = state::mark_made(fd.get());
            if (!token || ::write(out[1], token->data(), token->size()) != static_cast<ssize_t>(token->size()))
                ::_exit(1);
            ::_exit(0);
        }
        ::close(out[1]);
        char got[64] = {};
        const ssize_t n = ::read(out[0], got, sizeof got);
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return n > 0 ? std::string(got, static_cast<std::size_t>(n)) : "";
    };
    const std::string token = marked(folder);
    const std::string others = marked(other);
    ASSERT_FALSE(token.empty());
    ASSERT_NE(token, others);
    // None is written where others may write: it would never be believed,
    // and would stay there for good.
    stdfs::permissions(other, stdfs::perms::group_write, stdfs::perm_options::add);
    EXPECT_EQ(marked(other), "");
    stdfs::permissions(other, stdfs::perms::group_write, stdfs::perm_options::remove);
    // Marked again, a folder's earlier mark gives way to a fresh one.
    const std::string before = marked(other);
    ASSERT_FALSE(before.empty());
    EXPECT_NE(before, others);

    // The numbers it was made with are not those it shows now.
    state::IntentEntry entry;
    entry.made.push_back({folder, {st.st_dev, st.st_ino + 1000}, std::nullopt, std::nullopt, false, token});
    // Kept by the record.
    {
        state::Intent intent;
        intent.op = "uninstall";
        intent.pid = 7;
        intent.entries = {entry};
        intent.entries[0].package = "acme/tool";
        intent.entries[0].before = "1.0.0";
        intent.entries[0].set_aside = {{prefix_ / "acme/tool", folder}};
        record_.save(intent);
        const auto back = record_.load();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->entries.at(0).made.at(0).token, token);
    }
    const auto known = [&](const stdfs::path& at) { return entry.made_there(folder, at).has_value(); };
    EXPECT_TRUE(known(folder));
    EXPECT_EQ(entry.made_there(folder, folder), (vorl_duvu::core::fs::FileId{st.st_dev, st.st_ino}));
    EXPECT_FALSE(known(other));  // its own mark, another token

    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void()> change;  // what is done to `folder`, undone by `undo`
        std::function<void()> undo;
        bool needs_root = false;
    } rows[] = {
        {"others may write into it",
         [&] { stdfs::permissions(folder, stdfs::perms::others_write, stdfs::perm_options::add); },
         [&] { stdfs::permissions(folder, stdfs::perms::others_write, stdfs::perm_options::remove); }},
        {"the mark has a second name", [&] { stdfs::create_hard_link(folder / mark, prefix_ / "second"); },
         [&] { stdfs::remove(prefix_ / "second"); }},
        {"the mark is a link to the mark",
         [&] {
             stdfs::rename(folder / mark, prefix_ / "held");
             stdfs::create_symlink(prefix_ / "held", folder / mark);
         },
         [&] {
             stdfs::remove(folder / mark);
             stdfs::rename(prefix_ / "held", folder / mark);
         }},
        {"the folder is another user's", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(folder.c_str(), st.st_uid, st.st_gid), 0); }, true},
        {"the mark is another user's", [&] { ASSERT_EQ(::chown((folder / mark).c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown((folder / mark).c_str(), st.st_uid, st.st_gid), 0); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && !root) continue;
        row.change();
        EXPECT_FALSE(known(folder));
        row.undo();
        EXPECT_TRUE(known(folder));
    }

    // Only its own token takes the mark away.
    state::IntentEntry another;
    another.made.push_back({folder, {st.st_dev, st.st_ino}, std::nullopt, std::nullopt, false, others});
    another.drop_mark(folder, folder);
    EXPECT_TRUE(stdfs::exists(folder / mark));
    entry.drop_mark(folder, folder);
    EXPECT_FALSE(stdfs::exists(folder / mark));
    EXPECT_FALSE(known(folder));

    // A folder holding nothing but the user's own mark (a run cut before
    // its record kept the token) gives it up, so that an rmdir takes the
    // folder; one holding anything more, one others may write into, or
    // another file at the mark's name keeps what it holds.
    const struct {
        const char* name;
        std::function<void(const stdfs::path&)> change;
        bool taken;
    } lone[] = {
        {"nothing but the mark", [](const stdfs::path&) {}, true},
        {"another file beside it", [](const stdfs::path& at) { put(at / "kept", "someone's"); }, false},
        {"others may write into it",
         [](const stdfs::path& at) { stdfs::permissions(at, stdfs::perms::others_write, stdfs::perm_options::add); },
         false},
        {"no mark at its name", [&](const stdfs::path& at) { put(at / mark, "someone's"); }, false},
    };
    const vorl_duvu::core::fs::Fd parent(::open((prefix_ / "acme").c_str(), O_RDONLY | O_DIRECTORY));
    for (const auto& row : lone) {
        SCOPED_TRACE(row.name);
        const stdfs::path at = prefix_ / "acme" / ("tool.tmp-" + std::string(row.name));
        stdfs::create_directories(at);
        stdfs::permissions(at, stdfs::perms(0700));
        ASSERT_FALSE(marked(at).empty());
        row.change(at);
        EXPECT_EQ(state::empty_but_for_mark(parent.get(), at.filename().string()), row.taken);
        EXPECT_EQ(stdfs::exists(at / mark), !row.taken);
    }
}

TEST_F(StateTest, ManifestIsReadOnlyFromARegularFile) {
    const auto dir = prefix_ / "m";
    stdfs::create_directories(dir);
    EXPECT_FALSE(manifest::read_manifest(dir).has_value());  // missing
    put(dir / "real.json", R"({"version":"1.0.0"})");
    stdfs::create_symlink("real.json", dir / "package.json");
    EXPECT_FALSE(manifest::read_manifest(dir).has_value());  // a link, even to a good file
    // A linked checkout's reader follows the link to a regular file...
    EXPECT_EQ(manifest::read_manifest(dir, state::FollowLink::yes)->at("version"), "1.0.0");
    stdfs::remove(dir / "package.json");
    stdfs::create_symlink("/dev/zero", dir / "package.json");
    EXPECT_FALSE(manifest::read_manifest(dir).has_value());
    // ...and never to anything else.
    EXPECT_FALSE(manifest::read_manifest(dir, state::FollowLink::yes).has_value());
    stdfs::remove(dir / "package.json");
    ASSERT_EQ(::mkfifo((dir / "package.json").c_str(), 0600), 0);
    EXPECT_FALSE(manifest::read_manifest(dir).has_value());  // returns at once, no writer needed
    stdfs::remove(dir / "package.json");
    put(dir / "package.json", R"({"version":"1.0.0"})");
    EXPECT_EQ(manifest::read_manifest(dir)->at("version"), "1.0.0");
    put(dir / "package.json", "\"" + std::string(5 << 20, 'x') + "\"");
    EXPECT_FALSE(manifest::read_manifest(dir).has_value());  // beyond the bound
}

// Only the exact names an atomic write makes are temporary copies; anything
// else, and any folder, stays.
TEST_F(StateTest, TemporaryCopiesAreRemovedByExactName) {
    stdfs::create_directories(prefix_ / ".cache");
    const std::vector<std::string> ours = {
        "..installed.json.tmp-a1B2c3", "..lock.json.tmp-ZZZZZZ", "..operation.json.tmp-000000",
        ".cache/.registry-keys.json.tmp-abcdef", ".cache/.acme__tool-1.0.0.tgz.tmp-Q1w2E3",
        // a kept copy's own, killed while the kept copy was written
        "...installed.json.before-123.tmp-a1B2c3", "...lock.json.before-9-2.tmp-ZZZZZZ"};
    const std::vector<std::string> theirs = {"..installed.json.tmp-abc",
                                             "..installed.json.tmp-abcdefg",
                                             "..installed.json.tmp-ab.def",
                                             ".installed.json.tmp-abcdef",
                                             "..notes.json.tmp-abcdef",
                                             ".cache/.registry-keys.json.tmp-abc",
                                             ".cache/.tgz.tmp-abcdef",
                                             ".cache/registry-keys.json.tmp-abcdef",
                                             "...installed.json.before-12a.tmp-abcdef",
                                             "...notes.json.before-1.tmp-abcdef",
                                             "...installed.json.before-1.tmp-abc"};
    for (const auto& name : ours) put(prefix_ / name, "x");
    for (const auto& name : theirs) put(prefix_ / name, "x");
    stdfs::create_directories(prefix_ / "..lock.json.tmp-folder");
    auto removed = state::remove_temporary_copies();
    EXPECT_EQ(removed.size(), ours.size());
    for (const auto& name : ours) EXPECT_FALSE(stdfs::exists(prefix_ / name)) << name;
    for (const auto& name : theirs) EXPECT_TRUE(stdfs::exists(prefix_ / name)) << name;
    EXPECT_TRUE(stdfs::exists(prefix_ / "..lock.json.tmp-folder"));
}

// The sweep never takes a temporary file a live run is writing (a key pin
// being written beside the sweep of another verb): only one whose writer's
// lock is free goes.
TEST_F(StateTest, ATemporaryALiveRunIsWritingStays) {
    stdfs::create_directories(prefix_ / ".cache");
    namespace fs = vorl_duvu::core::fs;
    const fs::Fd cache(::open((prefix_ / ".cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::Fd writing(fs::create_temporary(cache.get(), ".registry-keys.json.tmp-Wr1t3s", O_RDWR, 0600));
    ASSERT_TRUE(writing.valid());
    put(prefix_ / ".cache" / ".registry-keys.json.tmp-L3ft00", "left by a kill");
    EXPECT_EQ(state::remove_temporary_copies(), std::vector<std::string>{".registry-keys.json.tmp-L3ft00"});
    EXPECT_TRUE(stdfs::exists(prefix_ / ".cache" / ".registry-keys.json.tmp-Wr1t3s"));
}

// A kept state file goes when no record names it; the one a record names is
// what an undo puts back, and stays. Other names, links and folders stay.
TEST_F(StateTest, KeptStateFilesAreRemovedOnlyWhenNoRecordNamesThem) {
    stdfs::create_directories(prefix_ / "acme");
    const std::vector<std::string> stale = {"..installed.json.before-123", "..lock.json.before-9"};
    const std::vector<std::string> theirs = {"..installed.json.before-", "..installed.json.before-12a",
                                             ".notes.json.before-1", "installed.json.before-1",
                                             "acme/..lock.json.before-1", "..lock.json.before-1.bak",
                                             // a backup a user made by hand
                                             ".installed.json.before-20241213", ".lock.json.before-1"};
    for (const auto& name : stale) put(prefix_ / name, "x");
    for (const auto& name : theirs) put(prefix_ / name, "x");
    put(prefix_ / "..lock.json.before-77", "named");
    stdfs::create_symlink("/etc/passwd", prefix_ / "..installed.json.before-5");
    stdfs::create_directories(prefix_ / "..lock.json.before-6");
    state::Intent intent;
    intent.op = "uninstall";
    intent.lock_before = prefix_ / "..lock.json.before-77";
    record_.save(intent);

    auto removed = state::remove_temporary_copies();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, stale);
    for (const auto& name : theirs) EXPECT_TRUE(stdfs::exists(prefix_ / name)) << name;
    EXPECT_EQ(slurp(prefix_ / "..lock.json.before-77"), "named");
    EXPECT_TRUE(stdfs::is_symlink(prefix_ / "..installed.json.before-5"));
    EXPECT_TRUE(stdfs::is_directory(prefix_ / "..lock.json.before-6"));

    // A record that cannot be read spares every kept file.
    put(prefix_ / "..installed.json.before-124", "x");
    put_record("{not json");
    EXPECT_EQ(state::remove_temporary_copies(), std::vector<std::string>{});
    EXPECT_TRUE(stdfs::exists(prefix_ / "..installed.json.before-124"));
}

// A state file is kept as it is, byte for byte, as a copy of the user's own
// that no one else may write and that has no other name (never a second
// name of the state file, which may be set aside or be another's), and put
// back by one rename.
TEST_F(StateTest, KeptStateFileIsPutBackExactly) {
    stdfs::create_directories(prefix_);
    const stdfs::path installed = prefix_ / ".installed.json";
    // Not UTF-8: JSON text could not carry these bytes.
    const std::string before = "{\"acme/tool\":{\"version\":\"1.0.0\",\"note\":\"\xff\xfe\x80\"}}\n";
    put(installed, before);
    const auto kept = state::keep_state_file(installed);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, prefix_ / ("..installed.json.before-" + std::to_string(::getpid())));
    struct stat a {
    }, b{};
    ASSERT_EQ(::lstat(installed.c_str(), &a), 0);
    ASSERT_EQ(::lstat(kept->c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_nlink, 1u);
    EXPECT_EQ(b.st_mode & 022, 0u);
    EXPECT_EQ(state::read_kept_bytes(*kept), before);

    // Replaced by a rename, as every state file is written; then put back.
    vorl_duvu::core::fs::atomic_write(installed, "{}");
    EXPECT_EQ(state::read_kept_bytes(*kept), before);
    state::restore_state_file(installed, kept);
    EXPECT_EQ(slurp(installed), before);
    EXPECT_FALSE(stdfs::exists(*kept));
    state::restore_state_file(installed, kept);  // put back already: nothing to do
    EXPECT_EQ(slurp(installed), before);

    // Never written by the run: the file keeps its bytes, the copy goes.
    const auto again = state::keep_state_file(installed);
    ASSERT_TRUE(again.has_value());
    state::restore_state_file(installed, again);
    EXPECT_EQ(slurp(installed), before);
    EXPECT_FALSE(stdfs::exists(*again));

    // A file that did not exist is kept as nothing, and put back by removal.
    const stdfs::path lock = prefix_ / ".lock.json";
    EXPECT_EQ(state::keep_state_file(lock), std::nullopt);
    put(lock, "{}");
    state::restore_state_file(lock, std::nullopt);
    EXPECT_FALSE(stdfs::exists(lock));

    // A state file that is a link is kept as a copy of what it reads; a kept
    // name that is not a regular file is never read or renamed.
    put(prefix_ / "elsewhere.json", before);
    stdfs::create_symlink("elsewhere.json", lock);
    const auto copied = state::keep_state_file(lock);
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(stdfs::is_symlink(*copied));
    EXPECT_EQ(slurp(*copied), before);
    // Written through the link, as every state write is, and put back
    // through it: the link stays and its target gets the old bytes.
    vorl_duvu::core::fs::atomic_write(lock, "{\"new\":true}");
    state::restore_state_file(lock, copied);
    EXPECT_TRUE(stdfs::is_symlink(lock));
    EXPECT_EQ(slurp(prefix_ / "elsewhere.json"), before);
    EXPECT_FALSE(stdfs::exists(*copied));
    ASSERT_EQ(state::keep_state_file(lock), copied);
    stdfs::remove(*copied);
    stdfs::create_symlink("elsewhere.json", *copied);
    EXPECT_THROW(state::read_kept_bytes(*copied), vorl_duvu::Error);
    EXPECT_THROW(state::restore_state_file(installed, *copied), vorl_duvu::Error);
    EXPECT_EQ(slurp(installed), before);
}

// A state file that is there but cannot be read is neither taken for an
// empty one nor set aside as unparsable: every load and the re-read before a
// write fail at once with an error naming it, and nothing is rewritten. The
// same bounded read serves the record and the kept files.
TEST_F(StateTest, StateFileThatCannotBeReadStopsInsteadOfReadingEmpty) {
    struct Row {
        std::string name;
        std::function<void(const stdfs::path&)> plant;
        std::string error;  // a part of the message
    };
    const std::vector<Row> rows = {
        {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"a link to /dev/zero", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); },
         "is not a regular file"},
        {"a file over the bound",
         [](const stdfs::path& p) {
             put(p, "{}");
             stdfs::resize_file(p, state::kStateFileLimit + 1);  // sparse: costs no disk
         },
         "is larger than"},
    };
    state::ensure_prefix();
    for (const auto& row : rows) {
        for (const char* file : {".installed.json", ".lock.json", ".operation.json", ".operation.record"}) {
            SCOPED_TRACE(row.name + " at " + file);
            const stdfs::path path = prefix_ / file;
            stdfs::remove(path);
            row.plant(path);
            const auto type = stdfs::symlink_status(path).type();
            const auto started = steady_clock::now();
            try {
                if (std::string(file) == ".installed.json") state::load_installed();
                if (std::string(file) == ".lock.json") state::load_lock();
                if (std::string(file).starts_with(".operation.")) record_.load();
                ADD_FAILURE() << "read without an error";
            } catch (const vorl_duvu::Error& e) {
                EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
                if (!std::string(file).starts_with(".operation.")) {
                    EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
                }
            }
            if (std::string(file) == ".installed.json") {
                EXPECT_THROW(state::save_installed(Json::object()), vorl_duvu::Error);
            }
            if (std::string(file) == ".lock.json") {
                EXPECT_THROW(state::save_lock(Json::object()), vorl_duvu::Error);
            }
            EXPECT_LT(steady_clock::now() - started, seconds(1));
            EXPECT_EQ(stdfs::symlink_status(path).type(), type);
            for (const auto& entry : stdfs::directory_iterator(prefix_))
                EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
            stdfs::remove(path);
        }
    }
    // A kept file is read with the same bound, and never through a link.
    const stdfs::path kept = prefix_ / "..installed.json.before-7";
    put(kept, "{}");
    stdfs::resize_file(kept, state::kStateFileLimit + 1);
    EXPECT_THROW(state::read_kept_bytes(kept), vorl_duvu::Error);
    // Missing still reads as empty, and a file read whole that is not JSON
    // is still set aside (CorruptFileIsMovedAsideBeforeSaving).
    EXPECT_EQ(state::load_installed(), Json::object());
    EXPECT_EQ(state::load_lock(), std::nullopt);
}

// A file that cannot be opened (EACCES, as for a user without read
// permission) stops the read with the system's text; run in a child that
// gives up root, where the test runs as root.
TEST_F(StateTest, StateFileWithoutReadPermissionStopsWithTheSystemsText) {
    state::ensure_prefix();
    const stdfs::path installed = prefix_ / ".installed.json";
    put(installed, R"({"acme/tool":{"version":"1.0.0"},"acme/lib":{"version":"1.0.0"}})");
    const std::string before = slurp(installed);
    ::chmod(installed.c_str(), 0200);
    ::chmod(tmp_.path().c_str(), 0777);
    ::chmod(prefix_.c_str(), 0777);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        int code = 0;
        try {
            state::load_installed();
            code = 1;
        } catch (const vorl_duvu::Error& e) {
            if (std::string(e.what()).find("Permission denied") == std::string::npos) code = 2;
        }
        try {
            state::save_installed(Json::object());
            code = code ? code : 4;
        } catch (const vorl_duvu::Error&) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read as empty, 2: another error, 4: written over";
    ::chmod(installed.c_str(), 0600);
    EXPECT_EQ(slurp(installed), before);
}

// The record stores its paths relative to its prefix, so the prefix reached
// by another spelling reads them there; a record of the previous version
// (absolute paths) is taken only under the spelling it names.
TEST_F(StateTest, RecordPathsResolveInThePrefixTheyLieIn) {
    stdfs::create_directories(prefix_ / "acme");
    state::Intent intent;
    intent.op = "install";
    intent.pid = 42;
    intent.installed_before = prefix_ / "..installed.json.before-42";
    intent.entries.push_back({"acme/tool",
                              "1.0.0",
                              "2.0.0",
                              {prefix_ / "acme/tool.tmp-42"},
                              {prefix_ / "acme/tool"},
                              {{prefix_ / "acme/tool", prefix_ / "acme/tool.old-42"}}});
    record_.save(intent);
    const Json stored = record_json();
    EXPECT_EQ(stored["installed_before"], "..installed.json.before-42");
    EXPECT_EQ(stored["entries"][0]["work"][0], "acme/tool.tmp-42");
    EXPECT_EQ(stored["entries"][0]["set_aside"][0]["to"], "acme/tool.old-42");
    EXPECT_EQ(stored["committed"], false);

    stdfs::create_directory_symlink(tmp_.path(), tmp_.path() / "alias");
    const std::string old_record = [&] {
        Json old = stored;
        old.erase("committed");
        old["installed_before"] = (prefix_ / "..installed.json.before-42").string();
        old["entries"][0]["places"][0] = (prefix_ / "acme/tool").string();
        return old.dump();
    }();
    struct Row {
        std::string name;
        stdfs::path prefix;  // VORLPKG_PREFIX
        stdfs::path cwd;
        std::string record;  // empty: as written
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"through a link", tmp_.path() / "alias" / "prefix", "/", "", true},
        {"relative", "prefix", tmp_.path(), "", true},
        {"moved", tmp_.path() / "moved", "/", "", true},
        {"previous version, same spelling", prefix_, "/", old_record, true},
        {"previous version, relative spelling", "prefix", tmp_.path(), old_record, true},
        {"previous version, another spelling", tmp_.path() / "alias" / "prefix", "/", old_record, false},
    };
    const stdfs::path start = stdfs::current_path();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.name == "moved") stdfs::rename(prefix_, row.prefix);
        env_.set(row.prefix.c_str());
        stdfs::current_path(row.cwd);
        // A record of the previous version is in its own file.
        if (!row.record.empty()) {
            record_.remove();
            put(state::earlier_intent_path(), row.record);
        }
        if (row.accepted) {
            const auto back = record_.load();
            ASSERT_TRUE(back.has_value());
            // A relative prefix is read as the absolute path it names.
            const stdfs::path prefix = row.prefix.is_absolute() ? row.prefix : row.cwd / row.prefix;
            EXPECT_EQ(back->installed_before, prefix / "..installed.json.before-42");
            EXPECT_EQ(back->entries.at(0).places.at(0), prefix / "acme/tool");
            EXPECT_EQ(back->entries.at(0).work.at(0), prefix / "acme/tool.tmp-42");
            EXPECT_EQ(back->mark != state::Intent::Mark::none, row.record.empty());
        } else {
            EXPECT_THROW(record_.load(), vorl_duvu::Error);
        }
        stdfs::current_path(start);
        if (row.name == "moved") stdfs::rename(row.prefix, prefix_);
        env_.set(prefix_.c_str());
        if (!row.record.empty()) record_.save(intent);
    }
}

// The one judge of what the program reads for the user: a file (or folder)
// of the owner's, that no one else may write, of one name, each unless the
// reader allows it; and the words the record's judge adds to it.
TEST_F(StateTest, TheJudgeOfTheUsersFilesByTheirStatus) {
    const stdfs::path file = tmp_.path() / "judged";
    put(file, "x");
    struct stat real {};
    ASSERT_EQ(::stat(file.c_str(), &real), 0);
    const uid_t me = ::geteuid();
    struct Row {
        const char* name;
        mode_t mode;  // with its kind
        uid_t uid;
        nlink_t links;
        state::Belief belief;
        const char* words;  // a part of the doubt; "" when it is believed
    };
    const uid_t other = me + 4242;
    const std::vector<Row> rows = {
        {"the owner's file", S_IFREG | 0600, me, 1, {.owner = me}, ""},
        {"readable by all", S_IFREG | 0644, me, 1, {.owner = me}, ""},
        {"writable by the group",
         S_IFREG | 0664,
         me,
         1,
         {.owner = me},
         "may be written by others than its owner (mode 0664)"},
        {"writable by the group, allowed", S_IFREG | 0664, me, 1, {.owner = me, .group_write = true}, ""},
        {"writable by all, the group allowed",
         S_IFREG | 0666,
         me,
         1,
         {.owner = me, .group_write = true},
         "(mode 0666)"},
        {"writable by others alone", S_IFREG | 0602, me, 1, {.owner = me}, "(mode 0602)"},
        {"another user's", S_IFREG | 0600, other, 1, {.owner = me}, "belongs to another user (uid "},
        {"the owner given is another", S_IFREG | 0600, other, 1, {.owner = other}, ""},
        {"two names", S_IFREG | 0600, me, 2, {.owner = me}, "has 2 names"},
        {"two names, allowed", S_IFREG | 0600, me, 2, {.owner = me, .second_name = true}, ""},
        {"a FIFO", S_IFIFO | 0600, me, 1, {.owner = me}, "is not a regular file"},
        {"the owner's folder", S_IFDIR | 0700, me, 3, {.owner = me, .folder = true}, ""},
        {"a folder as an earlier version made it",
         S_IFDIR | 02775,
         me,
         2,
         {.owner = me, .folder = true},
         "(mode 2775)"},
        {"that folder, the group allowed",
         S_IFDIR | 02775,
         me,
         2,
         {.owner = me, .group_write = true, .folder = true},
         ""},
        {"a folder anyone may add to",
         S_IFDIR | 0777,
         me,
         2,
         {.owner = me, .group_write = true, .folder = true},
         "(mode 0777)"},
        {"a file where a folder is asked", S_IFREG | 0700, me, 1, {.owner = me, .folder = true}, "is not a folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat st = real;
        st.st_mode = row.mode;
        st.st_uid = row.uid;
        st.st_nlink = row.links;
        const auto why = state::not_believed(st, row.belief);
        if (std::string_view(row.words).empty()) {
            EXPECT_FALSE(why) << *why;
            continue;
        }
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(row.words), std::string::npos) << *why;
    }

    // A state file allows the group write bit and a second name on the
    // user's own; a record allows neither, and says why the program did not
    // make it.
    struct stat st = real;
    st.st_mode = S_IFREG | 0664;
    st.st_nlink = 2;
    st.st_uid = me;
    EXPECT_FALSE(state::not_own_state_file(st));
    EXPECT_EQ(state::not_own_copy(st).value_or(""),
              "may be written by others than its owner (mode 0664), which this program never allows");
    st.st_uid = other;
    EXPECT_EQ(state::not_own_state_file(st).value_or(""),
              "belongs to another user (uid " + std::to_string(other) + ")");
    EXPECT_EQ(state::not_own_copy(st).value_or(""),
              "belongs to another user (uid " + std::to_string(other) + "), so this program did not make it");
}

// A removal cut once it moved a folder of the change's into its private
// folder beside the folder's name leaves it there: the undo brings it back
// to that name when it holds the run's mark, judged inside that private
// folder. Anything else stays where it is, and so does the folder when its
// rename back is refused (a read-only view of the folder beside it): that is
// said, never taken for nothing to bring back.
TEST(IntentBringBack, AFolderACutRemovalTookComesBackOnlyAsItsMarkSays) {
    using Back = state::IntentEntry::BroughtBack;
    const std::string token(32, 'a');
    const auto marked = [](const stdfs::path& folder, const std::string& mark) {
        stdfs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        put(folder / std::string(state::kMadeMark), "zuvu-zuzi made " + mark + "\n");
        ::chmod((folder / std::string(state::kMadeMark)).c_str(), 0600);
    };
    const struct {
        const char* name;
        std::function<void(const stdfs::path& place)> fill;  // the private folder
        mode_t place_mode;
        Back said;
    } rows[] = {
        {"its own folder, marked", [&](const stdfs::path& p) { marked(p / "entry-1", token); }, 0700, Back::back},
        {"a folder marked by another run", [&](const stdfs::path& p) { marked(p / "entry-1", std::string(32, 'b')); },
         0700, Back::none},
        {"beside another entry",
         [&](const stdfs::path& p) {
             marked(p / "entry-1", token);
             put(p / "other", "");
         },
         0700, Back::none},
        {"in a folder others may read", [&](const stdfs::path& p) { marked(p / "entry-1", token); }, 0755, Back::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vorl_duvu::core::fs::TempDir tmp("zuvu-bring-");
        const stdfs::path holder = tmp.path() / "acme";
        const stdfs::path place = holder / ".zuvu-zuzi-gone-999999-1";
        stdfs::create_directories(place);
        row.fill(place);
        ::chmod(place.c_str(), row.place_mode);
        state::IntentEntry entry{"acme/tool", "1.0.0", std::nullopt, {holder / "tool.tmp-7"}, {}, {}};
        entry.made.push_back({holder / "tool.tmp-7", {}, std::nullopt, std::nullopt, false, token});
        EXPECT_EQ(entry.bring_back_removed(holder / "tool.tmp-7"), row.said);
        const bool back = row.said == Back::back;
        EXPECT_EQ(stdfs::exists(holder / "tool.tmp-7" / std::string(state::kMadeMark)), back);
        EXPECT_EQ(stdfs::exists(place), !back);
    }

    // The rename back refused.
    vorl_duvu::core::fs::TempDir tmp("zuvu-bring-");
    const stdfs::path holder = tmp.path() / "acme";
    const stdfs::path place = holder / ".zuvu-zuzi-gone-999999-1";
    marked(place / "entry-1", token);
    ::chmod(place.c_str(), 0700);
    const auto read_only = vorl_duvu::test::Mount::read_only(holder);
    if (!read_only) GTEST_SKIP() << vorl_duvu::test::Mount::why_not();
    state::IntentEntry entry{"acme/tool", "1.0.0", std::nullopt, {holder / "tool.tmp-7"}, {}, {}};
    entry.made.push_back({holder / "tool.tmp-7", {}, std::nullopt, std::nullopt, false, token});
    EXPECT_EQ(entry.bring_back_removed(holder / "tool.tmp-7"), Back::stayed);
    EXPECT_TRUE(stdfs::exists(place / "entry-1" / std::string(state::kMadeMark)));
}
