/*
 * Builds signed packages, serves them through the scripted registry, and reads or plants the state
 * files in the package prefix. A test calls publish for each package, gives the returned records
 * to resolve_to, runs the program and then reads what it recorded. The operation record lives in a
 * file of two slots; pending_record reads the latest whole one and write_record writes over the
 * other.
 */
#include "support/installing.hpp"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/record_slots.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

std::vector<std::string> targets(const FakeRegistry& reg) {
    std::vector<std::string> out;
    for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

std::vector<std::string> entries(const CliRunner& cli, const std::string& rel) {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors land in `ec` instead of being thrown, so one midway ends the walk with the names
    // found so far.
    for (stdfs::directory_iterator it(cli.home() / rel, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

Json pending_record(const std::filesystem::path& prefix) {
    // A latest slot without bytes does not end the search: the earlier version's file is still
    // looked at. plant_earlier_record relies on this.
    if (const auto file = core::fs::read_file_quietly(prefix / ".operation.record"))
        if (const auto latest = core::slots::latest(*file); latest && !latest->slot.bytes.empty())
            return core::json::parse(std::string(latest->slot.bytes));
    if (const auto earlier = core::fs::read_file_quietly(prefix / ".operation.json")) return core::json::parse(*earlier);
    return Json();
}

void write_record(const std::filesystem::path& prefix, const std::string& bytes, bool torn) {
    const std::filesystem::path path = prefix / ".operation.record";
    const auto file = core::fs::read_file_quietly(path);
    const auto latest = file ? core::slots::latest(*file) : std::nullopt;
    if (!latest) return core::fs::write_file(path, core::slots::image(core::slots::kFirstSlotSize, 1, bytes));
    std::string slot = core::slots::encode(latest->slot.sequence + 1, bytes);
    if (torn) slot.resize((core::slots::kHeaderSize + bytes.size()) / 2);
    const core::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // The slots halve the file, and the one without the latest record is written over: in a file
    // of 8192 bytes, latest index 0 gives offset 4096 and index 1 gives 0. A torn write thus
    // leaves the latest whole record in place.
    const auto at = static_cast<off_t>((1 - latest->index) * (file->size() / 2));
    if (!fd.valid() || ::pwrite(fd.get(), slot.data(), slot.size(), at) != static_cast<ssize_t>(slot.size()))
        throw std::system_error(errno, std::generic_category(), "writing " + path.string());
}

void plant_earlier_record(const std::filesystem::path& prefix, const Json& record) {
    // An operation still named in the record file would be found first and hide the planted one.
    if (std::filesystem::exists(prefix / ".operation.record")) write_record(prefix, "");
    core::fs::write_file(prefix / ".operation.json", record.dump());
}

Json pending_record(const CliRunner& cli) { return pending_record(cli.home() / kPrefix); }

Json installed_of(const CliRunner& cli) { return core::json::parse(cli.read_file(kInstalled)); }

std::string manifest_json(std::string_view name, std::string_view version) {
    return fmt::format(R"({{"name": "{}", "version": "{}"}})", name, version);
}

std::vector<std::string> state_writing_verbs() {
    const std::string mod = core::fs::read_file(stdfs::path(ZUVU_SOURCE_DIR) / "src/commands/pkg/mod.cpp");
    // Captures the type of a handler's const reference parameter. `[^}]*` stops at the first
    // closing brace, so the call must come before any inner block ends: `(const Install& a) { auto
    // l = locked();` gives "Install".
    const std::regex handler(R"(const (\w+)&[^)]*\)\s*\{[^}]*\b(?:locked|recovered)\(\))");
    std::vector<std::string> out;
    for (std::sregex_iterator it(mod.begin(), mod.end(), handler), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

Installing::Installing() {
    reg.on("GET", "/api/signing-key", Reply::json(200, {{"key_id", "k1"}, {"public_key", key.public_b64()}}));
    // A 404 route of its own, since a request that no route matches fails the test.
    reg.on_regex("GET", "/api/packages/.+/manifest", Reply::json(404, {{"error", "not found"}}));
}

Json Installing::publish(const std::string& owner, const std::string& slug, const std::string& version,
                         std::map<std::string, std::string> files, const std::map<std::string, std::string>& links) {
    // Added before the tarball is made, so the digest and the signature below cover it.
    if (!files.contains("package.json")) files["package.json"] = manifest_json(owner + "/" + slug, version);
    const std::string tgz = make_tgz(files, links);
    const std::string integrity = core::integrity::sha256_bytes(tgz);
    const std::string path = fmt::format("/dl/{}/{}-{}.tgz", owner, slug, version);
    reg.on("GET", path, Reply::bytes(200, tgz));
    Json record = Json::object();
    record["name"] = owner + "/" + slug;
    record["owner"] = owner;
    record["slug"] = slug;
    record["version"] = version;
    record["type"] = "app";
    record["tarball"] = path;
    record["integrity"] = integrity;
    record["signature"] = key.sign_b64(core::crypto::signature_message(owner, slug, version, integrity));
    record["signing_key_id"] = "k1";
    if (files.contains("install.sh")) record["scripts"] = {{"install", "./install.sh"}};
    return record;
}

void Installing::resolve_to(const Json& resolved) {
    // The route added last wins, so a later call replaces the records of an earlier one.
    reg.on("POST", "/api/packages/resolve", Reply::json(200, {{"resolved", resolved}}));
}

Json Installing::installed() const { return installed_of(cli); }

}  // namespace vorl_duvu::test
