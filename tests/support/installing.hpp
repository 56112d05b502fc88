#pragma once
// A fake registry that serves signed packages, for the end-to-end tests of
// the verbs that install, replay or remove them, and the paths of the
// package prefix under the runner's home.
//
//   Installing t;
//   t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"install.sh", "echo hi\n"}})}));
//   auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
//   EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/package_builder.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {

inline constexpr const char* kPrefix = "project/vorl_modules";
inline const std::string kInstalled = std::string(kPrefix) + "/.installed.json";
inline const std::string kLock = std::string(kPrefix) + "/.lock.json";

// The keys of a JSON object, in order.
std::vector<std::string> keys_of(const Json& object);
// "METHOD target" of every request the registry received, in order.
std::vector<std::string> targets(const FakeRegistry& reg);
// Entries of a folder under the home, sorted; empty when it does not exist.
std::vector<std::string> entries(const CliRunner& cli, const std::string& rel);

// The record of intent in the prefix `prefix` as JSON: the latest whole
// slot of this version's record file, or else an earlier version's record;
// null when neither names an operation under way (or neither is there).
Json pending_record(const std::filesystem::path& prefix);
// The record of intent in the runner's prefix (pending_record).
Json pending_record(const CliRunner& cli);

// Writes `bytes` as the next record of the record file in `prefix` (over
// its older slot, as the program would; empty: no operation under way),
// making the file when there is none. `torn`: only the first half of the
// slot's header and bytes, as a power cut in the middle of the write
// leaves it.
void write_record(const std::filesystem::path& prefix, const std::string& bytes, bool torn = false);
// Plants `record` as an earlier version wrote it (.operation.json), this
// version's record file saying that no operation is under way.
void plant_earlier_record(const std::filesystem::path& prefix, const Json& record);

// The parsed .installed.json under the runner's home.
Json installed_of(const CliRunner& cli);

// {"name": name, "version": version}
std::string manifest_json(std::string_view name, std::string_view version);

// The pkg verbs that write the installed state: those whose handler in the
// dispatcher (src/commands/pkg/mod.cpp) takes the install lock and recovers
// first through `locked()`, by the name of their record. A table of such
// verbs checks itself against this list, so a new verb fails there until it
// has its row.
std::vector<std::string> state_writing_verbs();

// A registry that serves a signing key, packages published through
// `publish`, and no agent posture for any of them.
struct Installing : RegistryCli {
    SigningKey key;

    Installing();

    // Serves the tarball of `files` (a package.json naming the package is
    // added when missing) and returns its signed resolved record.
    Json publish(const std::string& owner, const std::string& slug, const std::string& version,
                 std::map<std::string, std::string> files, const std::map<std::string, std::string>& links = {});

    // Every resolve request is answered with these records.
    void resolve_to(const Json& resolved);

    // installed_of(cli)
    Json installed() const;
};

}  // namespace vorl_duvu::test
