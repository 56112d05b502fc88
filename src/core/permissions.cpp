/*
 * Reads, edits and rewrites the allow list of a JSON settings file. Adding and removing follow the
 * same path: read the whole file, change the parsed value in memory, then pass it to
 * write_settings only if the list changed. They differ on a malformed file: adding throws, because
 * it would have to replace the content, while removing returns an empty result. The remaining
 * functions build and take apart the "Bash(name:*)" texts which that list holds.
 */
#include "core/permissions.hpp"

#include <algorithm>
#include <system_error>

#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::permissions {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool holds_string(const Json& array, std::string_view text) {
    return std::any_of(array.begin(), array.end(),
                       [&](const Json& e) { return e.is_string() && e.get_ref<const std::string&>() == text; });
}

// The settings file's bytes, absent when there is none. A FIFO, a device or
// a file without end is an error at once, as one that cannot be read: the
// user's file is then never rewritten from nothing.
std::optional<std::string> settings_bytes(const stdfs::path& path) {
    // The link is followed, so a settings file that is a symlink is read through to its target.
    return state::read_regular_file(path, state::kStateFileLimit, state::FollowLink::yes);
}

}  // namespace

Json read_settings(const stdfs::path& path) {
    std::optional<std::string> text;
    try {
        text = settings_bytes(path);
    } catch (Error& e) {
        e.context(path.string() + " cannot be read; refusing to modify it");
        throw;
    }
    // Blank text is caught before the parser, which would otherwise reject it as invalid JSON and
    // block the first rule from being added.
    if (!text || text::trim(*text).empty()) return Json::object();
    Json value;
    try {
        value = json::parse(*text);
    } catch (Error& e) {
        e.context(path.string() + " is not valid JSON; refusing to modify it");
        throw;
    }
    if (!value.is_object()) throw Error(path.string() + " is not a JSON object; refusing to modify it");
    return value;
}

stdfs::path settings_path() { return deliveries::path_of(deliveries::Kind::agent_settings); }

bool is_safe_bin_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !is_ascii_alnum(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

BinNames bin_names(const Json& manifest) {
    std::vector<std::string> candidates;
    if (const Json* bin = json::read::member(manifest, "bin")) {
        if (bin->is_string())
            candidates.push_back(bin->get<std::string>());
        else if (bin->is_array())
            candidates = json::read::strings_of(bin);
    }
    BinNames out;
    for (auto& name : candidates) {
        // Repeats are dropped only among safe names: "a", "../x", "a", "../x" gives one safe "a"
        // and two rejected "../x".
        if (!is_safe_bin_name(name))
            out.rejected.push_back(std::move(name));
        else if (std::find(out.safe.begin(), out.safe.end(), name) == out.safe.end())
            out.safe.push_back(std::move(name));
    }
    return out;
}

std::string bin_rule(std::string_view name) { return "Bash(" + std::string(name) + ":*)"; }

std::vector<std::string> bin_rule_list(const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(bin_rule(name));
    return out;
}

void write_settings(const stdfs::path& path, const Json& value, const RecordedWrite& recorded) {
    const std::string bytes = json::to_pretty(value) + "\n";
    // The callback runs before the parent folder is created, so one that returns true must cope
    // with a missing folder itself. If it throws, nothing has been touched yet.
    if (recorded && recorded(path, bytes)) return;
    std::error_code ignored;
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), ignored);
    fs::atomic_write(path, bytes, fs::default_file_mode());
}

EnsureResult ensure_allow_rules_at(const stdfs::path& path, const std::vector<std::string>& names,
                                   const RecordedWrite& recorded) {
    EnsureResult out;
    if (names.empty()) return out;
    for (const auto& name : names) out.rules.push_back(bin_rule(name));

    Json settings = read_settings(path);
    // Only an absent key is created: a present null is a value of the wrong
    // type like any other, and the file is refused.
    if (!settings.contains("permissions")) settings["permissions"] = Json::object();
    Json& perms = settings["permissions"];
    if (!perms.is_object()) throw Error(path.string() + ": permissions is not an object; refusing to modify it");
    if (!perms.contains("allow")) perms["allow"] = Json::array();
    Json& allow = perms["allow"];
    if (!allow.is_array()) throw Error(path.string() + ": permissions.allow is not an array; refusing to modify it");

    // The search sees rules appended earlier in this loop, so a name given twice appears twice in
    // `rules` but is appended, and listed in `added`, once.
    for (const auto& rule : out.rules) {
        if (holds_string(allow, rule)) continue;
        allow.push_back(rule);
        out.added.push_back(rule);
    }
    if (!out.added.empty()) write_settings(path, settings, recorded);
    return out;
}

std::vector<std::string> remove_allow_rules_at(const stdfs::path& path, const std::vector<std::string>& rules,
                                               const RecordedWrite& recorded) {
    std::vector<std::string> removed;
    if (rules.empty()) return removed;
    const std::optional<std::string> text = settings_bytes(path);
    if (!text) return removed;
    // Unlike read_settings, a parse failure is not an error here: text that cannot be parsed
    // yields no rule to remove, and the file stays as it is.
    std::optional<Json> settings = json::try_parse(*text);
    if (!settings || !settings->is_object()) return removed;
    auto perms = settings->find("permissions");
    if (perms == settings->end() || !perms->is_object()) return removed;
    auto allow = perms->find("allow");
    if (allow == perms->end() || !allow->is_array()) return removed;

    // The array is rebuilt rather than erased from in place, which keeps the order of the
    // survivors. Elements that are not strings are carried over, and each duplicate of a listed
    // rule is removed and reported.
    Json kept = Json::array();
    for (auto& element : *allow) {
        if (element.is_string() &&
            std::find(rules.begin(), rules.end(), element.get_ref<const std::string&>()) != rules.end())
            removed.push_back(element.get<std::string>());
        else
            kept.push_back(std::move(element));
    }
    // By now the elements have been moved out of `settings`, which is harmless because this path
    // discards it without writing.
    if (removed.empty()) return removed;
    *allow = std::move(kept);
    // When the last rule goes, an empty "allow" array is written; the key itself stays.
    write_settings(path, *settings, recorded);
    return removed;
}

std::optional<std::string> managed_tool_of(std::string_view rule) {
    // "Bash(" takes 5 bytes and ":*)" takes 3, so the minimum of 8 keeps the length below from
    // wrapping. "Bash(git:*)" has 11 bytes, leaving 3 from offset 5: "git".
    if (rule.size() < 8 || !rule.starts_with("Bash(") || !rule.ends_with(":*)")) return std::nullopt;
    return std::string(rule.substr(5, rule.size() - 8));
}

bool is_subsumed_one_off(std::string_view rule, const std::set<std::string>& managed) {
    if (rule.size() <= 5 || !rule.starts_with("Bash(") || !rule.ends_with(")")) return false;
    // Drops the 5 bytes of "Bash(" and the closing parenthesis. "Bash()" leaves an empty text,
    // hence no words and a false result.
    const std::string_view inner = rule.substr(5, rule.size() - 6);
    const std::vector<std::string> words = text::split_white_space(inner);
    if (words.empty()) return false;
    std::string_view command = words.front();
    while (command.ends_with(":*")) command.remove_suffix(2);
    while (command.ends_with(":")) command.remove_suffix(1);
    // The first word is compared with its trailing ":*" and ":" stripped, so "git status", "git:*
    // status" and "git: status" all lead to "git".
    if (!managed.contains(std::string(command))) return false;
    // The wildcard rule itself also reduces to a managed name and must not count as a one-off:
    // "git:*" gives false, "git status" gives true.
    return inner != std::string(command) + ":*";
}

}  // namespace vorl_duvu::core::permissions
