#pragma once
// The pieces of the local authoring verbs (init, pack, version) that tests
// and the lint and publish verbs call on their own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/forward.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"

namespace vorl_duvu::commands::pkg::local {

// The current working directory; throws Error with the system's message.
std::filesystem::path cwd();

// Prints the error envelope {"stage": "validate"} with one VALIDATION error
// hint per manifest problem, in order, and ends with status 1.
[[noreturn]] void fail_validation(const std::vector<std::string>& problems);

// Writes `content` as the folder entry `path` (temporary sibling + rename,
// parents created): an existing link there is replaced, never written
// through. Throws Error carrying the system's message alone.
void write_file(const std::filesystem::path& path, std::string_view content);
// As write_file, with mode 0755.
void write_script(const std::filesystem::path& path, std::string_view content);

// The files init writes: package.json, README.md, docs/HERO.md, then
// install.sh and uninstall.sh with `scripts`, then SKILL.md with `skill`.
std::vector<std::string> file_list(bool scripts, bool skill);

// The page the registry serves for this package ("org", else "owner", then
// "/" and the slug; the slug alone without either), when it answers 2xx;
// none without a slug, on a transport failure or any other status.
std::optional<Json> existing_page(const client::DuvuClient& client, const core::manifest::Manifest& manifest);

}  // namespace vorl_duvu::commands::pkg::local
