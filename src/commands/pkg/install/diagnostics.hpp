#pragma once
// Explanations for an install run that could not install everything: hint
// builders and lookups of the packages behind a refusal. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

// SCRIPT_FAILED for a package skipped by the update sweep; `failure` is the
// error's outermost message, cut to 120 characters.
hints::Hint script_failed_hint(std::string_view name, std::string_view failure);

// STALE_INSTALL for an installed package the registry no longer resolves.
hints::Hint stale_install_hint(std::string_view name);

// PAGE_LAYER_DEPS_SKIPPED when the resolve answer lists skipped page-layer pages.
std::optional<hints::Hint> page_layer_skipped_hint(const Json& answer);

// The package a resolve error says cannot be satisfied, from its code and
// data.slug, else from an error text "No version of <owner/slug> ...".
std::optional<std::string> unsatisfiable_ref(const Json& error_body);

// (installed package, declared range) for every installed package whose
// dependencies name `dependency` exactly, sorted.
std::vector<std::pair<std::string, std::string>> conflict_declarers(const Json& installed, std::string_view dependency);

// Installed packages, in state order, declaring `dependency` or a name with
// the same last segment.
std::vector<std::string> declarers_matching(const Json& installed, std::string_view dependency);

// Every installed package that declares `dependency` directly or through
// other installed packages, sorted; cycles end.
std::vector<std::string> transitive_declarers(const Json& installed, std::string_view dependency);

// The root keys a resolver-reported name stands for: the name itself when it
// is a root, else the roots with the same last segment, in root order.
std::vector<std::string> forbidden_request_keys(const Json& roots, std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
