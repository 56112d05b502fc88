// The undeclared-dependency scan: modules the shipped JavaScript, TypeScript
// and Python sources import that the manifest does not declare.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;

namespace {

// One list holds both Node and Python module names, so a name on it is ignored whichever language
// imports it. Entries must be lower case, because module_name lower-cases the name before looking
// it up.
constexpr std::string_view kBuiltins[] = {"fs",
                                          "path",
                                          "os",
                                          "http",
                                          "https",
                                          "url",
                                          "util",
                                          "events",
                                          "stream",
                                          "crypto",
                                          "child_process",
                                          "process",
                                          "buffer",
                                          "assert",
                                          "net",
                                          "tls",
                                          "zlib",
                                          "querystring",
                                          "readline",
                                          "module",
                                          "vm",
                                          "worker_threads",
                                          "perf_hooks",
                                          "timers",
                                          "dns",
                                          "cluster",
                                          "console",
                                          "string_decoder",
                                          "sys",
                                          "json",
                                          "re",
                                          "math",
                                          "subprocess",
                                          "typing",
                                          "dataclasses",
                                          "collections",
                                          "itertools",
                                          "functools",
                                          "datetime",
                                          "time",
                                          "logging",
                                          "argparse",
                                          "pathlib",
                                          "asyncio",
                                          "io",
                                          "abc",
                                          "unittest",
                                          "enum",
                                          "random",
                                          "shutil",
                                          "tempfile",
                                          "hashlib",
                                          "base64",
                                          "struct",
                                          "socket",
                                          "threading",
                                          "multiprocessing",
                                          "contextlib",
                                          "copy",
                                          "glob",
                                          "csv",
                                          "sqlite3",
                                          "warnings"};

bool is_builtin(std::string_view name) {
    return std::find(std::begin(kBuiltins), std::end(kBuiltins), name) != std::end(kBuiltins);
}

// Collects the names from the four dependency maps in lower case; the versions are not used. An
// owner-qualified key is stored twice, so "acme/Parser" yields both "acme/parser" and "parser",
// and a plain import of "parser" counts as declared.
std::set<std::string> declared_names(const Json& manifest) {
    std::set<std::string> out;
    for (const char* map : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
        const Json* deps = core::json::read::member(manifest, map);
        // A map that is absent or has the wrong type adds nothing, and the other maps are still
        // read.
        if (!deps || !deps->is_object()) continue;
        for (const auto& [key, value] : deps->items()) {
            const std::string lower = text::to_lower(key);
            out.insert(lower);
            if (const auto slash = lower.find('/'); slash != std::string::npos) out.insert(lower.substr(slash + 1));
        }
    }
    return out;
}

// The module a specifier names, or none for paths, built-ins and the like.
std::optional<std::string> module_name(const std::string& spec) {
    // Testing for empty first matters, since front() on an empty string is undefined. Relative and
    // absolute paths point at files, and the "node:" prefix marks a built-in.
    if (spec.empty() || spec.front() == '.' || spec.front() == '/' || text::starts_with(spec, "node:"))
        return std::nullopt;
    std::string name;
    if (spec.front() == '@') {
        const std::string rest = spec.substr(1);
        const auto slash = rest.find('/');
        // A scope without a slash names no package, so there is nothing to look up.
        if (slash == std::string::npos) return std::nullopt;
        const std::string scope = rest.substr(0, slash);
        const std::string tail = rest.substr(slash + 1);
        // Drops any path inside the package: "@acme/ui/button" has the scope "acme" and the tail
        // "ui/button", which gives "@acme/ui". Without a second slash, find returns npos and
        // substr keeps the whole tail.
        const std::string package = tail.substr(0, tail.find('/'));
        if (package.empty()) return std::nullopt;
        name = fmt::format("@{}/{}", scope, package);
    } else {
        // Keeps only the part before the first slash, so "lodash/fp" becomes "lodash" and
        // "fs/promises" becomes "fs", which the built-in test then removes.
        name = spec.substr(0, spec.find('/'));
    }
    if (name.size() < 2) return std::nullopt;
    // A name that gets here always has a character other than '@', so the position given to substr
    // is valid. For a scoped name the head is the scope: "@acme/fs" is tested as "acme" and so is
    // not taken for the built-in "fs".
    std::string head = name.substr(name.find_first_not_of('@'));
    head = text::to_lower(head.substr(0, head.find('/')));
    if (is_builtin(head)) return std::nullopt;
    // Returned in its original case for the message; check_deps lower-cases its own copy for
    // comparing.
    return name;
}

}  // namespace

// Lets a caller that has only a directory and a manifest run the same scan. The temporary Context
// lives until check_deps has returned.
Findings lint_deps_undeclared(const stdfs::path& package_dir, const Manifest& manifest) {
    return check_deps(Context(package_dir, manifest));
}

// Reduces each import to a module name, drops the declared ones and reports the rest in a single
// warning.
Findings check_deps(const Context& ctx) {
    const auto declared = declared_names(ctx.raw());
    std::vector<std::string> undeclared;
    std::set<std::string> seen;
    for (const auto& file : ctx.scans()) {
        for (const auto& spec : file.imports) {
            const auto name = module_name(spec);
            if (!name) continue;
            const std::string lowered = text::to_lower(*name);
            const auto slash = lowered.rfind('/');
            const std::string last = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
            // Matching on the last part ignores the owner, so an import of "@acme/parser" is
            // satisfied by a declared "other/parser" as well as by "parser".
            if (declared.contains(lowered) || declared.contains(last)) continue;
            // Duplicates are recognised without regard to case, and the first spelling met is the
            // one shown.
            if (seen.insert(lowered).second) undeclared.push_back(*name);
        }
    }
    if (undeclared.empty()) return {};
    // Sorting makes the message independent of the order in which files were scanned, and has to
    // precede the cut below so that the same names are kept each time.
    std::sort(undeclared.begin(), undeclared.end());
    // Only the first 15 names are listed, while the message gives the full count: with 20
    // undeclared modules it says 20 and names 15. Taking the minimum keeps the end iterator inside
    // shorter lists.
    const std::vector<std::string> named(
        undeclared.begin(),
        undeclared.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(15, undeclared.size())));
    return {warning_finding(fmt::format(
        "DEPS_UNDECLARED: {} imported module(s) are not declared in dependencies: {}. Declare each as an "
        "owner-qualified dependency (<owner>/<slug>) or remove the import. (Relative paths and built-ins are ignored; "
        "globally-provided modules may be false positives.)",
        undeclared.size(), text::join(named, ", ")))};
}

}  // namespace vorl_duvu::commands::pkg::lint
