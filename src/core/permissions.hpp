#pragma once
// The coding agent's user settings file (~/.claude/settings.json) as far as
// this program touches it: the allow rules at permissions.allow, the
// safe-name rule for tool names, and the test for one-off shell rules that a
// managed wildcard rule already covers.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::core::permissions {

namespace stdfs = std::filesystem;

// ~/.claude/settings.json, where the table of deliveries keeps it. Throws
// Error when the home cannot be determined.
stdfs::path settings_path();

// Called with the file and the whole bytes about to replace it, in place of
// the plain rewrite of the settings: a caller that must be able to undo the
// rewrite keeps what stands there first and writes the bytes itself
// (returning true), or leaves the plain write to be done (false). An Error
// it throws stops the rewrite.
using RecordedWrite = std::function<bool(const stdfs::path& path, std::string_view bytes)>;

// 1 to 64 bytes; an ASCII letter or digit first, then letters, digits, ".", "_", "-".
bool is_safe_bin_name(std::string_view name);

struct BinNames {
    std::vector<std::string> safe;      // first occurrence of each safe name
    std::vector<std::string> rejected;  // every unsafe occurrence, in order
};
// The manifest's "bin": a string is one name, an array its string elements;
// anything else names nothing.
BinNames bin_names(const Json& manifest);

// "Bash(<name>:*)".
std::string bin_rule(std::string_view name);
// The rule of every name, in the set's order.
std::vector<std::string> bin_rule_list(const std::set<std::string>& names);

// The settings object to edit: an empty object for a missing file or one
// that is empty or white space only. A file that cannot be read, is not
// valid JSON or is not an object is an Error naming the path ("...; refusing
// to modify it").
Json read_settings(const stdfs::path& path);

struct EnsureResult {
    std::vector<std::string> rules;  // the rule of every name, in order
    std::vector<std::string> added;  // the rules appended now
};
// Makes sure the allow array of the file at `path` holds the rule of every
// name. A file that is not valid JSON, not an object, or whose permissions /
// permissions.allow has the wrong type is never modified: Error naming the
// path. Writes only when something was added.
EnsureResult ensure_allow_rules_at(const stdfs::path& path, const std::vector<std::string>& names,
                                   const RecordedWrite& recorded = {});

// Removes every string element equal to one of `rules` from the file's allow
// array; the removed texts in array order. A missing or unparseable file is
// left alone (empty result). Throws Error when an existing file cannot be
// read or the rewrite fails.
std::vector<std::string> remove_allow_rules_at(const stdfs::path& path, const std::vector<std::string>& rules,
                                               const RecordedWrite& recorded = {});

// Whether `rule` is a one-off shell rule for a tool in `managed` that the
// tool's wildcard rule already covers: Bash(git status) with git managed.
bool is_subsumed_one_off(std::string_view rule, const std::set<std::string>& managed);

// The tool name of a managed wildcard rule "Bash(<name>:*)" (at least 8
// bytes); absent for any other text.
std::optional<std::string> managed_tool_of(std::string_view rule);

// Replaces the settings file at `path` with `value` as pretty JSON and a final
// newline, as `core::fs::atomic_write` replaces a file (the file a link at
// `path` points to, so a symlinked file stays a link, keeping its mode).
// Creates the parent folder when missing. Errors carry "writing {path}".
void write_settings(const stdfs::path& path, const Json& value, const RecordedWrite& recorded = {});

}  // namespace vorl_duvu::core::permissions
