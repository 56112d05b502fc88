#pragma once
// zuvu-zuzi skills: the program's own agent skills (SKILL.md instruction
// files) installed into, listed in and removed from the coding agents'
// skills folders: ~/.claude/skills/zuvu-zuzi-cli, mirrored under
// ~/.codex/skills/zuvu-zuzi-cli. The text of a skill comes from a source
// checkout near the executable or in the working folder, else from the
// source repository's contents API.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/forward.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::skills {

// The built-in skills, in listing order.
inline constexpr std::array<std::string_view, 3> kSkillNames = {"zuvu-zuzi-cli", "publishing", "installing"};

struct Install {
    std::vector<std::string> names;
    static cli::Command grammar();
    static Install from_matches(const cli::Matches& verb);
};
struct Remove {
    std::vector<std::string> names;
    static cli::Command grammar();
    static Remove from_matches(const cli::Matches& verb);
};
struct List {
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
using SkillsCommand = std::variant<Install, Remove, List>;

void run(SkillsCommand command);
void install(const Install& verb);
void remove(const Remove& verb);
void list(const List& verb);

// ---- skill locations ----

// ~/.claude/skills/zuvu-zuzi-cli; throws "Could not determine home directory".
std::filesystem::path skills_dir();
// ~/.codex/skills/zuvu-zuzi-cli; same error.
std::filesystem::path codex_skills_dir();
// `SKILL.md` of that skill exists under skills_dir (never under the mirror).
bool is_installed(std::string_view name);
// No names: every built-in skill in order. Otherwise the names unchanged
// (order and repeats kept), once each is a built-in name exactly; else
// "unknown skill '{}'. Available: {}".
std::vector<std::string> resolve_names(const std::vector<std::string>& names);
// `skills/<name>/SKILL.md` in the executable's folder or up to four of its
// ancestors, else in the working folder (only when all five were tried).
std::optional<std::filesystem::path> find_local_skill(std::string_view name);
// The same walk for a given executable path and working folder.
std::optional<std::filesystem::path> find_local_skill_from(std::string_view name,
                                                           const std::optional<std::filesystem::path>& exe,
                                                           const std::optional<std::filesystem::path>& cwd);
// [{"name", "installed"}] for every built-in skill, in order.
Json listing();

// ---- fetching ----

// The text of `skills/<name>/SKILL.md` from the source repository, with the
// token `gh auth token` reports when it has one.
std::string fetch_skill(std::string_view name);
// The contents API base: the source-hosting service's, or the one the test
// seam ZUVU_TEST_CONTENTS_API_BASE names when its host is a loopback name, so
// the gh token can never be pointed anywhere else through the environment.
std::string contents_api_base();
// The contents API address of a skill's file.
std::string skill_url(std::string_view api_base, std::string_view name);
// The standard reason phrase of an HTTP status, "" when it has none known.
std::string_view reason_phrase(long status);

}  // namespace vorl_duvu::commands::skills
