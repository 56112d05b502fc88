#pragma once
// `zuvu-zuzi admin`: the registry operator's verbs (statistics, manual
// scores, featuring, hard deletes, client-version telemetry with the drain
// gate, the health crawler, maintenance backfills and the action log).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::admin {

// A 2xx answer is the result; any other ends with the error envelope.
using commands::finish;

struct PageStats {
    static cli::Command grammar();
    static PageStats from_matches(const cli::Matches& verb);
    bool operator==(const PageStats&) const = default;
};
struct Score {
    std::string reference;
    double adjust = 0;
    std::optional<std::string> reason;
    static cli::Command grammar();
    static Score from_matches(const cli::Matches& verb);
    bool operator==(const Score&) const = default;
};
struct HardDelete {
    std::string reference;
    bool confirm = false;
    std::optional<std::string> confirm_hard;
    static cli::Command grammar();
    static HardDelete from_matches(const cli::Matches& verb);
    bool operator==(const HardDelete&) const = default;
};
struct Clients {
    std::string name;
    std::uint64_t days = 1;
    std::vector<std::string> floors;
    static cli::Command grammar();
    static Clients from_matches(const cli::Matches& verb);
    bool operator==(const Clients&) const = default;
};
struct Crawl {
    static cli::Command grammar();
    static Crawl from_matches(const cli::Matches& verb);
    bool operator==(const Crawl&) const = default;
};
struct Health {
    static cli::Command grammar();
    static Health from_matches(const cli::Matches& verb);
    bool operator==(const Health&) const = default;
};
struct DuplicateSlugs {
    static cli::Command grammar();
    static DuplicateSlugs from_matches(const cli::Matches& verb);
    bool operator==(const DuplicateSlugs&) const = default;
};
struct OwnersAudit {
    static cli::Command grammar();
    static OwnersAudit from_matches(const cli::Matches& verb);
    bool operator==(const OwnersAudit&) const = default;
};
struct MaterializeRepos {
    bool execute = false;
    std::optional<std::uint64_t> limit;
    static cli::Command grammar();
    static MaterializeRepos from_matches(const cli::Matches& verb);
    bool operator==(const MaterializeRepos&) const = default;
};
struct ReattributeCommits {
    bool execute = false;
    std::optional<std::uint64_t> limit;
    static cli::Command grammar();
    static ReattributeCommits from_matches(const cli::Matches& verb);
    bool operator==(const ReattributeCommits&) const = default;
};
struct Reindex {
    std::string reference;
    static cli::Command grammar();
    static Reindex from_matches(const cli::Matches& verb);
    bool operator==(const Reindex&) const = default;
};
struct Lint {
    std::string reference;
    static cli::Command grammar();
    static Lint from_matches(const cli::Matches& verb);
    bool operator==(const Lint&) const = default;
};
struct ScoreList {
    std::optional<std::string> sort;
    std::optional<std::string> filter;
    static cli::Command grammar();
    static ScoreList from_matches(const cli::Matches& verb);
    bool operator==(const ScoreList&) const = default;
};
struct Scoring {
    std::vector<std::string> set;
    static cli::Command grammar();
    static Scoring from_matches(const cli::Matches& verb);
    bool operator==(const Scoring&) const = default;
};
struct Feature {
    std::string reference;
    bool boost = false;
    bool suppress = false;
    bool clear = false;
    static cli::Command grammar();
    static Feature from_matches(const cli::Matches& verb);
    bool operator==(const Feature&) const = default;
};
struct ActionLog {
    std::optional<std::string> reference;
    std::uint64_t limit = 50;
    static cli::Command grammar();
    static ActionLog from_matches(const cli::Matches& verb);
    bool operator==(const ActionLog&) const = default;
};
using AdminCommand =
    std::variant<PageStats, Score, HardDelete, Clients, Crawl, Health, DuplicateSlugs, OwnersAudit, MaterializeRepos,
                 ReattributeCommits, Reindex, Lint, ScoreList, Scoring, Feature, ActionLog>;

void run(const client::DuvuClient& client, AdminCommand command);
// The record of the `admin` level of a parsed line.
AdminCommand read_command(const cli::Matches& level);

// Request helpers: one request each, its 2xx answer printed unchanged.
// A GET printed as it comes is `commands::emit_get`.
// A server-side job whose request carries nothing: `method` with the body {}.
void post_get(const client::DuvuClient& client, std::string_view method, std::string_view path);
// A POST maintenance job, a dry run unless `execute`; DRY_RUN advice on a
// successful dry run.
void maintenance(const client::DuvuClient& client, std::string_view path, bool execute,
                 std::optional<std::uint64_t> limit);
// `path` with the maintenance query: execute=true, then limit=N.
std::string maintenance_path(std::string_view path, bool execute, std::optional<std::uint64_t> limit);

void page_stats(const client::DuvuClient& client, const PageStats& verb);
void score(const client::DuvuClient& client, const Score& verb);
void hard_delete(const client::DuvuClient& client, const HardDelete& verb);
void clients(const client::DuvuClient& client, const Clients& verb);
void crawl(const client::DuvuClient& client, const Crawl& verb);
void health(const client::DuvuClient& client, const Health& verb);
void duplicate_slugs(const client::DuvuClient& client, const DuplicateSlugs& verb);
void owners_audit(const client::DuvuClient& client, const OwnersAudit& verb);
void materialize_repos(const client::DuvuClient& client, const MaterializeRepos& verb);
void reattribute_commits(const client::DuvuClient& client, const ReattributeCommits& verb);
void reindex(const client::DuvuClient& client, const Reindex& verb);
void lint(const client::DuvuClient& client, const Lint& verb);
void score_list(const client::DuvuClient& client, const ScoreList& verb);
void scoring(const client::DuvuClient& client, const Scoring& verb);
void feature(const client::DuvuClient& client, const Feature& verb);
void action_log(const client::DuvuClient& client, const ActionLog& verb);

// The score body: "adjustment", then "reason" when given, then "owner" when
// the reference names one. Throws Error for a non-finite adjustment.
Json score_body(const Score& verb, const std::optional<std::string>& owner);
// {"weights": {...}} from key=value pairs: keys in first-appearance order, a
// repeated key takes the last value. Throws Error for a pair without "=" or
// a weight that is not a finite number; nothing is sent then.
Json weights_body(const std::vector<std::string>& pairs);

// The drain gate: pure arithmetic over the registry's per-version rows.

// Components of a dotted version; an unreadable component counts 0. Never empty.
std::vector<std::uint64_t> version_parts(std::string_view text);
// The same, or none when any component is not a number (empty, a letter, a
// pre-release suffix, too large): such a text cannot be ordered safely.
std::optional<std::vector<std::uint64_t>> read_version(std::string_view text);
// `version` sorts strictly before `floor`, position by position; the shorter
// of two lists equal so far is below.
bool is_below(std::span<const std::uint64_t> version, std::span<const std::uint64_t> floor);

struct DrainGate {
    Json data;
    hints::Hints hints;  // none without floors, else HOLD or CLEAR (HOLD may come with its reason)
};
// `answer` is the registry's 2xx body; `floors` have been checked with
// read_version.
DrainGate drain_gate(std::string_view name, std::uint64_t days, const std::vector<std::string>& floors,
                     const Json& answer);

}  // namespace vorl_duvu::commands::admin
