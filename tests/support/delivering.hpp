#pragma once
// A package that delivers outside its folder, and the checks that what the
// package verbs leave on disk agrees with what the state files say: for the
// tables that kill a verb and run the next one.
//
//   Installing t;
//   t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
//   auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
//   expect_consistent(t);
//   expect_deliveries_agree(t, r);

#include <string>

#include "support/installing.hpp"

namespace vorl_duvu::test {

// The module folders hold exactly what both state files name, the two files
// agree, and nothing temporary is left.
void expect_consistent(const Installing& t);

// acme/tool at `version` ("1.0.0" or "2.0.0"), delivering outside its folder
// what reads "one" or "two": three placed files, a managed file under the
// home, a skill, and in the agent's settings the allow rule of its tool
// ("bin") and of its posture's tool, and its posture's line in autoMode
// (with the region ledger naming that line).
Json publish_delivering(Installing& t, const std::string& version, const std::string& place_to = "placed/");

// What expect_deliveries_agree does once what is delivered agrees.
enum class Then {
    uninstall,  // an uninstall, which must take every placed file without a word
    keep,       // nothing: the package stays
};

// What `r` itself did to acme/tool.
enum class Came {
    otherwise,  // nothing, or what expect_deliveries_agree does not tell apart
    // It took it down from 2.0.0 to 1.0.0: 2.0.0's allow rules then stay,
    // owned by the package, as an upgrade keeps its earlier version's.
    down_from_later,
    // It installed it where none was: it wrote the managed file.
    afresh,
};

// What publish_delivering's package placed agrees with the version the
// state files name (nothing of it once it is not installed), no old copy
// stays beside it, `r` warned about none of it, and (`then`) an uninstall
// then takes every placed file without a word.
void expect_deliveries_agree(const Installing& t, const RunResult& r, Then then = Then::uninstall,
                             Came came = Came::otherwise);

}  // namespace vorl_duvu::test
