#include "config/config.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::config {

namespace stdfs = std::filesystem;
namespace text = core::text;

namespace {

// An environment value that is set and valid UTF-8; anything else counts as unset.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

// Trimmed value when it is not blank.
std::optional<std::string> usable(std::optional<std::string> v) {
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Far above any real configuration or token file; it only stops one that
// never ends (a link to /dev/zero is refused before that: not a regular file).
constexpr std::size_t kFileLimit = std::size_t{1} << 20;

// Every command reads these files: a FIFO, a device or an endless file there
// must cost an error (or nothing) at once, never a wait or all memory.
std::optional<std::string> read_bounded(const stdfs::path& path) {
    return core::state::read_regular_file(path, kFileLimit, core::state::FollowLink::yes);
}

std::optional<std::string> read_text_quietly(const stdfs::path& path) {
    std::optional<std::string> bytes;
    try {
        bytes = read_bounded(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> container_token() {
    return usable(read_text_quietly(container_key_path()));
}

std::optional<std::string> ambient_token() {
    auto file = session_file();
    if (!file) return std::nullopt;
    return session_token_from(*file);
}

std::mutex g_key_path_mutex;
std::optional<stdfs::path> g_key_path_override;

// nlohmann keeps the last of two equal keys without a word; the file format
// treats a repeated key as an error, so it is found with a pass of its own.
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            duplicate = k;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    std::vector<std::set<std::string>> keys_;
};

std::string type_name(const Json& v) {
    return v.type_name();
}

[[noreturn]] void wrong_type(std::string_view key, const Json& v, std::string_view expected) {
    throw Error(fmt::format("invalid type for \"{}\": {}, expected {}", key, type_name(v), expected));
}

std::optional<std::string> optional_string(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrong_type(key, *it, "a string");
    return it->get<std::string>();
}

}  // namespace

stdfs::path container_key_path() {
    std::lock_guard lock(g_key_path_mutex);
    return g_key_path_override ? *g_key_path_override : stdfs::path(kContainerKeyPath);
}

void testing::set_container_key_path(std::optional<stdfs::path> path) {
    std::lock_guard lock(g_key_path_mutex);
    g_key_path_override = std::move(path);
}

stdfs::path Config::path() {
    const auto dir = core::fs::config_home();
    if (!dir) throw Error("Could not determine config directory");
    return *dir / "zuvu-zuzi" / "config.json";
}

Config Config::parse(std::string_view file_text) {
    Json doc = core::json::parse(file_text);
    DuplicateKeyCheck check;
    Json::sax_parse(file_text.begin(), file_text.end(), &check);
    if (check.duplicate) throw Error(fmt::format("duplicate key \"{}\" in the configuration", *check.duplicate));
    if (!doc.is_object()) throw Error(fmt::format("invalid type: {}, expected a JSON object", type_name(doc)));

    Config cfg;
    cfg.registry_url = optional_string(doc, "registry_url");
    cfg.api_token = optional_string(doc, "api_token");
    if (auto it = doc.find("insecure"); it != doc.end() && !it->is_null()) {
        if (!it->is_boolean()) wrong_type("insecure", *it, "a boolean");
        cfg.insecure = it->get<bool>();
    }
    if (auto it = doc.find("aliases"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) wrong_type("aliases", *it, "an object");
        std::map<std::string, std::string> aliases;
        for (auto& [name, expansion] : it->items()) {
            if (!expansion.is_string()) wrong_type(fmt::format("aliases.{}", name), expansion, "a string");
            aliases[name] = expansion.get<std::string>();
        }
        cfg.aliases = std::move(aliases);
    }
    return cfg;
}

std::string Config::to_file_text() const {
    Json doc = Json::object();
    doc["registry_url"] = registry_url ? Json(*registry_url) : Json(nullptr);
    doc["api_token"] = api_token ? Json(*api_token) : Json(nullptr);
    doc["insecure"] = insecure ? Json(*insecure) : Json(nullptr);
    if (aliases) {
        Json map = Json::object();
        for (const auto& [name, expansion] : *aliases) map[name] = expansion;
        doc["aliases"] = std::move(map);
    }
    return core::json::to_pretty(doc);
}

Config Config::load() {
    stdfs::path file = path();
    std::optional<std::string> bytes;
    try {
        // Only a missing file means "no configuration": a file that exists but
        // cannot be read must not be mistaken for an empty one, or the next
        // save would overwrite it.
        // Judged as the user's own before anything of it is believed: it
        // says where the token goes.
        bytes = core::state::read_users_file(file, kFileLimit);
    } catch (const Error& e) {
        Error err(e.message());
        err.context(fmt::format("Failed to read config at {}", file.string()));
        throw err;
    }
    if (!bytes) return Config{};
    // A NUL byte is no text: the JSON reader would stop there and take the
    // value before it for the whole file.
    const char* not_text = !text::is_valid_utf8(*bytes)             ? "stream did not contain valid UTF-8"
                           : bytes->find('\0') != std::string::npos ? "the file contains a NUL byte"
                                                                    : nullptr;
    if (not_text) {
        Error err(not_text);
        err.context(fmt::format("Failed to read config at {}", file.string()));
        throw err;
    }
    return parse(*bytes);
}

stdfs::path Config::make_folder() {
    const stdfs::path folder = path().parent_path();
    try {
        core::durable::Set made;
        core::durable::make_folders(folder, made, 0700);
        made.flush_or_throw();
    } catch (const Error& e) {
        throw Error(e.message());
    }
    // The file written there says where the token goes: only into a folder
    // no one else may add entries to.
    core::state::require_users_folder(folder);
    // A folder an earlier version made under the umask gets the mode the
    // program gives its own (never another user's, under sudo).
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(folder.c_str(), st.st_mode & 07700);
    return folder;
}

void Config::save() const {
    stdfs::path file = path();
    make_folder();
    // The file says where the token goes: a new one is readable and
    // writable by its owner only, whatever the umask; an existing one loses
    // the write bits of others (an earlier version's group write bit too),
    // and its group and other bits once a token is stored in it. A failure
    // reads as the bare system error, like the folder's above.
    const mode_t cleared = core::state::kOthersWriteBits | (api_token && !api_token->empty() ? 077 : 0);
    try {
        core::fs::atomic_write(file, to_file_text(), 0600, cleared);
    } catch (const Error& e) {
        throw Error(e.message());
    }
}

std::optional<std::string> Config::effective_api_token() const {
    if (auto v = usable(env_text("VORL_DUVU_TOKEN"))) return v;
    if (auto v = usable(env_text("VORLPKG_TOKEN"))) return v;
    if (auto v = usable(api_token)) return v;
    if (auto v = container_token()) return v;
    return ambient_token();
}

std::string Config::token_source() const {
    if (usable(env_text("VORL_DUVU_TOKEN"))) return "env:VORL_DUVU_TOKEN";
    if (usable(env_text("VORLPKG_TOKEN"))) return "env:VORLPKG_TOKEN";
    if (usable(api_token)) return "config";
    if (container_token()) return fmt::format("container:{}", kContainerKeyPath);
    if (ambient_token()) return "ambient:~/.vorl/session.json";
    return "none";
}

std::string Config::registry_base_url() const {
    std::string url;
    if (auto v = env_text("VORL_DUVU_REGISTRY"); v && !text::trim(*v).empty()) {
        url = *v;
    } else if (auto w = env_text("VORLPKG_REGISTRY"); w && !text::trim(*w).empty()) {
        url = *w;
    } else if (registry_url) {
        url = *registry_url;
    } else {
        url = kDefaultRegistry;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool Config::effective_insecure() const {
    if (insecure.value_or(false)) return true;
    auto v = env_text("VORL_DUVU_INSECURE");
    return v && (*v == "true" || *v == "1");
}

void Config::set_alias(std::string name, std::string expansion) {
    if (!aliases) aliases.emplace();
    (*aliases)[std::move(name)] = std::move(expansion);
}

std::optional<stdfs::path> session_file() {
    auto home = core::fs::home_dir();
    if (!home) return std::nullopt;
    return *home / ".vorl" / "session.json";
}

std::optional<std::string> session_token_from(const stdfs::path& path) {
    auto content = read_text_quietly(path);
    if (!content) return std::nullopt;
    auto doc = core::json::try_parse(*content);
    if (!doc) return std::nullopt;
    return usable(core::json::get_string(*doc, "session_token"));
}

}  // namespace vorl_duvu::config
