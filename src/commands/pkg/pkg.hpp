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
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg {

// Declares a verb alternative's grammar builder, reader and comparison.
#define ZUVU_PKG_VERB(Type)                             \
    static cli::Command grammar();                      \
    static Type from_matches(const cli::Matches& verb); \
    bool operator==(const Type&) const = default

struct Install {
    install::InstallArgs args;
    ZUVU_PKG_VERB(Install);
};
struct Add {
    install::InstallArgs args;
    ZUVU_PKG_VERB(Add);
};
struct Uninstall {
    std::vector<std::string> refs;
    bool force = false;
    ZUVU_PKG_VERB(Uninstall);
};
struct Permissions {
    bool sweep = false;
    ZUVU_PKG_VERB(Permissions);
};
struct Update {
    std::vector<std::string> refs;
    ZUVU_PKG_VERB(Update);
};
struct Outdated {
    bool quiet = false;
    ZUVU_PKG_VERB(Outdated);
};
struct List {
    ZUVU_PKG_VERB(List);
};
struct Why {
    std::string reference;
    ZUVU_PKG_VERB(Why);
};
struct Link {
    std::string reference;
    std::optional<std::string> path;
    ZUVU_PKG_VERB(Link);
};
struct Unlink {
    std::string reference;
    ZUVU_PKG_VERB(Unlink);
};
struct Audit {
    ZUVU_PKG_VERB(Audit);
};
struct Vouch {
    std::string reference;
    bool remove = false;
    ZUVU_PKG_VERB(Vouch);
};
struct SecretsList {
    std::string reference;
    ZUVU_PKG_VERB(SecretsList);
};
struct Ci {
    ZUVU_PKG_VERB(Ci);
};
struct Bootstrap {
    std::optional<std::string> slug;
    ZUVU_PKG_VERB(Bootstrap);
};
struct Search {
    std::string query;
    std::optional<std::string> type_filter, sort, kind;
    std::optional<std::uint64_t> limit;
    ZUVU_PKG_VERB(Search);
};
struct Info {
    std::string reference;
    ZUVU_PKG_VERB(Info);
};
struct Changelog {
    std::string reference;
    std::optional<std::string> since;
    std::optional<std::uint64_t> limit;
    ZUVU_PKG_VERB(Changelog);
};
struct View {
    std::string reference;
    ZUVU_PKG_VERB(View);
};
struct Init {
    std::string slug;
    std::optional<std::string> type_, kind, archetype, title;
    bool force = false;
    ZUVU_PKG_VERB(Init);
};
struct Build {
    std::string reference;
    std::optional<std::string> platform;
    bool run = false;
    ZUVU_PKG_VERB(Build);
};
struct Pack {
    std::optional<std::string> out;
    bool include_media = false;
    ZUVU_PKG_VERB(Pack);
};
struct Lint {
    bool fix = false;
    ZUVU_PKG_VERB(Lint);
};
struct Version {
    std::string kind;
    ZUVU_PKG_VERB(Version);
};
struct Publish {
    publish::PublishArgs args;
    ZUVU_PKG_VERB(Publish);
};
struct Verify {
    std::string reference;
    ZUVU_PKG_VERB(Verify);
};
struct DistTag {
    manage::DistTagCommand command;
    ZUVU_PKG_VERB(DistTag);
};
struct Deprecate {
    std::string reference;
    // Every word after the reference but "--json", which only turns JSON mode
    // on: an agent appending it must not have it published.
    std::vector<std::string> message;
    ZUVU_PKG_VERB(Deprecate);
};
struct Notes {
    std::string reference;
    std::optional<std::string> message, file;
    ZUVU_PKG_VERB(Notes);
};
// A verb the grammar does not declare: its name as typed, then every later word.
struct External {
    std::vector<std::string> words;
    bool operator==(const External&) const = default;
};

#undef ZUVU_PKG_VERB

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

// The verb functions, in table order.
namespace install {
void install(const client::DuvuClient& client, const InstallArgs& args);
void add(const client::DuvuClient& client, const InstallArgs& args);
void uninstall(const client::DuvuClient& client, const Uninstall& verb);
void update(const client::DuvuClient& client, const Update& verb);
void outdated(const client::DuvuClient& client, const Outdated& verb);
void list();
void why(const Why& verb);
void ci(const client::DuvuClient& client);
void bootstrap(const client::DuvuClient& client, const Bootstrap& verb);
}  // namespace install
namespace automode {
void permissions_cmd(const client::DuvuClient& client, const Permissions& verb);
}
namespace dev {
void link(const Link& verb);
void unlink(const Unlink& verb);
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
std::optional<std::pair<std::string, std::string>> version_entry(const std::string& name, const Json& record);
// One warn hint LINT per warning, in order, appended after `hints`.
void lint_warning_hints(std::vector<std::string> warnings, hints::Hints& hints);

}  // namespace vorl_duvu::commands::pkg
