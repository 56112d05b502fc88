#pragma once
// `pkg dist-tag add|rm|ls`: the nested verbs and their record.

#include <string>
#include <variant>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::pkg::manage {

struct DistTagAdd {
    std::string reference;
    std::string tag;
    static cli::Command grammar();
    static DistTagAdd from_matches(const cli::Matches& verb);
    bool operator==(const DistTagAdd&) const = default;
};
struct DistTagRm {
    std::string reference;
    std::string tag;
    static cli::Command grammar();
    static DistTagRm from_matches(const cli::Matches& verb);
    bool operator==(const DistTagRm&) const = default;
};
struct DistTagLs {
    std::string reference;
    static cli::Command grammar();
    static DistTagLs from_matches(const cli::Matches& verb);
    bool operator==(const DistTagLs&) const = default;
};
using DistTagCommand = std::variant<DistTagAdd, DistTagRm, DistTagLs>;

// Adds add, rm and ls to the dist-tag level and requires one of them.
void declare_dist_tag_verbs(cli::Command& level);
DistTagCommand read_dist_tag(const cli::Matches& level);

}  // namespace vorl_duvu::commands::pkg::manage
