#pragma once
// `zuvu-zuzi pkg`: the package verbs' record, one alternative per verb in
// help order, and the verb functions the dispatcher calls. A verb the grammar
// does not declare is read as `External` and answered "unavailable".

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/forward.hpp"
#include "commands/pkg/install/args.hpp"
#include "commands/pkg/manage/dist_tag.hpp"
#include "commands/pkg/publish/args.hpp"
#include "commands/pkg/transaction/recovery.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg {

struct Install {
    install::InstallArgs args;
    static cli::Command grammar();
    static Install from_matches(const cli::Matches& verb);
    bool operator==(const Install&) const = default;
};
struct Add {
    install::InstallArgs args;
    static cli::Command grammar();
    static Add from_matches(const cli::Matches& verb);
    bool operator==(const Add&) const = default;
};
struct Uninstall {
    std::vector<std::string> refs;
    bool force = false;
    static cli::Command grammar();
    static Uninstall from_matches(const cli::Matches& verb);
    bool operator==(const Uninstall&) const = default;
};
struct Permissions {
    bool sweep = false;
    static cli::Command grammar();
    static Permissions from_matches(const cli::Matches& verb);
    bool operator==(const Permissions&) const = default;
};
struct Update {
    std::vector<std::string> refs;
    static cli::Command grammar();
    static Update from_matches(const cli::Matches& verb);
    bool operator==(const Update&) const = default;
};
struct Outdated {
    bool quiet = false;
    static cli::Command grammar();
    static Outdated from_matches(const cli::Matches& verb);
    bool operator==(const Outdated&) const = default;
};
struct List {
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
struct Why {
    std::string reference;
    static cli::Command grammar();
    static Why from_matches(const cli::Matches& verb);
    bool operator==(const Why&) const = default;
};
struct Link {
    std::string reference;
    std::optional<std::string> path;
    static cli::Command grammar();
    static Link from_matches(const cli::Matches& verb);
    bool operator==(const Link&) const = default;
};
struct Unlink {
    std::string reference;
    static cli::Command grammar();
    static Unlink from_matches(const cli::Matches& verb);
    bool operator==(const Unlink&) const = default;
};
struct Audit {
    static cli::Command grammar();
    static Audit from_matches(const cli::Matches& verb);
    bool operator==(const Audit&) const = default;
};
struct Vouch {
    std::string reference;
    bool remove = false;
    static cli::Command grammar();
    static Vouch from_matches(const cli::Matches& verb);
    bool operator==(const Vouch&) const = default;
};
struct SecretsList {
    std::string reference;
    static cli::Command grammar();
    static SecretsList from_matches(const cli::Matches& verb);
    bool operator==(const SecretsList&) const = default;
};
struct Ci {
    static cli::Command grammar();
    static Ci from_matches(const cli::Matches& verb);
    bool operator==(const Ci&) const = default;
};
struct Bootstrap {
    std::optional<std::string> slug;
    static cli::Command grammar();
    static Bootstrap from_matches(const cli::Matches& verb);
    bool operator==(const Bootstrap&) const = default;
};
struct Search {
    std::string query;
    std::optional<std::string> type_filter, sort, kind;
    std::optional<std::uint64_t> limit;
    static cli::Command grammar();
    static Search from_matches(const cli::Matches& verb);
    bool operator==(const Search&) const = default;
};
struct Info {
    std::string reference;
    static cli::Command grammar();
    static Info from_matches(const cli::Matches& verb);
    bool operator==(const Info&) const = default;
};
struct Changelog {
    std::string reference;
    std::optional<std::string> since;
    std::optional<std::uint64_t> limit;
    static cli::Command grammar();
    static Changelog from_matches(const cli::Matches& verb);
    bool operator==(const Changelog&) const = default;
};
struct View {
    std::string reference;
    static cli::Command grammar();
    static View from_matches(const cli::Matches& verb);
    bool operator==(const View&) const = default;
};
struct Init {
    std::string slug;
    std::optional<std::string> type_, kind, archetype, title;
    bool force = false;
    static cli::Command grammar();
    static Init from_matches(const cli::Matches& verb);
    bool operator==(const Init&) const = default;
};
struct Build {
    std::string reference;
    std::optional<std::string> platform;
    bool run = false;
    static cli::Command grammar();
    static Build from_matches(const cli::Matches& verb);
    bool operator==(const Build&) const = default;
};
struct Pack {
    std::optional<std::string> out;
    bool include_media = false;
    static cli::Command grammar();
    static Pack from_matches(const cli::Matches& verb);
    bool operator==(const Pack&) const = default;
};
struct Lint {
    bool fix = false;
    static cli::Command grammar();
    static Lint from_matches(const cli::Matches& verb);
    bool operator==(const Lint&) const = default;
};
struct Version {
    std::string kind;
    static cli::Command grammar();
    static Version from_matches(const cli::Matches& verb);
    bool operator==(const Version&) const = default;
};
struct Publish {
    publish::PublishArgs args;
    static cli::Command grammar();
    static Publish from_matches(const cli::Matches& verb);
    bool operator==(const Publish&) const = default;
};
struct Verify {
    std::string reference;
    static cli::Command grammar();
    static Verify from_matches(const cli::Matches& verb);
    bool operator==(const Verify&) const = default;
};
struct DistTag {
    manage::DistTagCommand command;
    static cli::Command grammar();
    static DistTag from_matches(const cli::Matches& verb);
    bool operator==(const DistTag&) const = default;
};
struct Deprecate {
    std::string reference;
    // Every word after the reference but "--json", which only turns JSON mode
    // on: an agent appending it must not have it published.
    std::vector<std::string> message;
    static cli::Command grammar();
    static Deprecate from_matches(const cli::Matches& verb);
    bool operator==(const Deprecate&) const = default;
};
struct Notes {
    std::string reference;
    std::optional<std::string> message, file;
    static cli::Command grammar();
    static Notes from_matches(const cli::Matches& verb);
    bool operator==(const Notes&) const = default;
};
// A verb the grammar does not declare: its name as typed, then every later word.
struct External {
    std::vector<std::string> words;
    bool operator==(const External&) const = default;
};

using PkgCommand = std::variant<Install, Add, Uninstall, Permissions, Update, Outdated, List, Why, Link, Unlink, Audit,
                                Vouch, SecretsList, Ci, Bootstrap, Search, Info, Changelog, View, Init, Build, Pack,
                                Lint, Version, Publish, Verify, DistTag, Deprecate, Notes, External>;

// Declares the verbs on the `pkg` entry (and lets any other verb through).
void declare(cli::Command& entry);
// The parsed `pkg` level read into the record.
PkgCommand read(const cli::Matches& level);
// The dispatcher: takes the install lock for the verbs that change the
// installed state, then runs the verb.
void run(const client::DuvuClient& client, PkgCommand command);

// The "unavailable" answer for a verb this build does not run: data
// {"pillar": "pkg", "verb": verb} with one warn hint PKG_VERB_NOT_YET_IMPLEMENTED;
// status 0.
void not_wired(std::string_view verb);
// `External`: answered with `not_wired` for its first word.
void external(const External& verb);

// The verb functions, in table order. The verbs that write the installed
// state get what the recovery the dispatcher ran first left: its hints,
// which lead the verb's answer, and the installed state it read, which the
// verb takes rather than reading the file again.
namespace install {
void install(const client::DuvuClient& client, const InstallArgs& args, transaction::Recovered recovered);
void add(const client::DuvuClient& client, const InstallArgs& args, transaction::Recovered recovered);
void uninstall(const client::DuvuClient& client, const Uninstall& verb, transaction::Recovered recovered);
void update(const client::DuvuClient& client, const Update& verb, transaction::Recovered recovered);
void outdated(const client::DuvuClient& client, const Outdated& verb);
void list();
void why(const Why& verb);
void ci(const client::DuvuClient& client, transaction::Recovered recovered);
void bootstrap(const client::DuvuClient& client, const Bootstrap& verb, transaction::Recovered recovered);
}  // namespace install
namespace automode {
void permissions_cmd(const client::DuvuClient& client, const Permissions& verb, transaction::Recovered recovered);
}
namespace dev {
void link(const client::DuvuClient& client, const Link& verb, transaction::Recovered recovered);
void unlink(const client::DuvuClient& client, const Unlink& verb, transaction::Recovered recovered);
void audit(const client::DuvuClient& client);
}  // namespace dev
namespace manage {
void vouch(const client::DuvuClient& client, const Vouch& verb);
void dist_tag(const client::DuvuClient& client, const DistTagCommand& command);
void deprecate(const client::DuvuClient& client, const Deprecate& verb);
void notes(const client::DuvuClient& client, const Notes& verb);
}  // namespace manage
namespace registry {
void secrets_list(const client::DuvuClient& client, const SecretsList& verb);
void search(const client::DuvuClient& client, const Search& verb);
void info(const client::DuvuClient& client, const Info& verb);
void changelog(const client::DuvuClient& client, const Changelog& verb);
void view(const client::DuvuClient& client, const View& verb);
}  // namespace registry
namespace local {
void init(const Init& verb);
void pack(const Pack& verb);
void lint(const client::DuvuClient& client, const Lint& verb);
void version(const Version& verb);
}  // namespace local
namespace build {
void run(const client::DuvuClient& client, const Build& verb);
}
namespace publish {
void run(const client::DuvuClient& client, const PublishArgs& args);
void verify(const client::DuvuClient& client, const Verify& verb);
}  // namespace publish

// Conversions the verb bodies share.
// (name, version) when `record` is an object whose "version" is a text.
std::optional<std::pair<std::string, std::string>> version_entry(const std::string& name,
                                                                 const core::state::RecordView& record);
// One warn hint LINT per warning, in order, appended after `hints`.
void lint_warning_hints(std::vector<std::string> warnings, hints::Hints& hints);

}  // namespace vorl_duvu::commands::pkg
