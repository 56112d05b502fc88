#pragma once
// The help catalogue's shape: pillars (command families) with their verbs,
// each entry with a one-line summary and the analog command of a well-known
// tool. The tables themselves live in catalog.cpp.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::help::model {

// A pending verb's server side is not deployed yet; its help line says so.
enum class Avail { Live, Pending };

struct Verb {
    std::string name;
    std::string summary;
    std::string analog;  // "—" alone: no analog
    Avail avail = Avail::Live;
};

struct Pillar {
    std::string name;
    std::string summary;
    std::string analog;
    std::vector<Verb> verbs;
};

// The thirteen pillars, in catalogue order (the order every screen and the
// did-you-mean candidates follow).
std::vector<Pillar> pillars();
// The pillar of stand-alone commands.
Pillar meta();
// The names alone, in the same order: telling whether a first word is a
// command needs only these, and every run asks it, while building the
// catalogue above (hundreds of strings) is for the few runs that print it.
std::span<const std::string_view> pillar_names();
std::span<const std::string_view> meta_names();

// An analog that is exactly this means the entry has none.
inline constexpr std::string_view kNoAnalog = "\u2014";

// {"name", "summary", "analog", "avail"}
Json as_json(const Verb& verb);
// {"name", "summary", "analog", "verbs"}
Json as_json(const Pillar& pillar);

}  // namespace vorl_duvu::help::model
