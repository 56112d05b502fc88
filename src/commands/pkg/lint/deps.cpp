// The undeclared-dependency scan: modules the shipped JavaScript, TypeScript
// and Python sources import that the manifest does not declare.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;

namespace {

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

std::set<std::string> declared_names(const Json& manifest) {
    std::set<std::string> out;
    for (const char* map : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
        const Json* deps = core::json::read::member(manifest, map);
        if (!deps || !deps->is_object()) continue;
        for (const auto& [key, value] : deps->items()) {
            const std::string lower = text::to_lower(key);
            out.insert(lower);
            if (const auto slash = lower.find('/'); slash != std::string::npos) out.insert(lower.substr(slash + 1));
        }
    }
    return out;
}

std::vector<std::string> imports_of(const std::string& body, bool python) {
    std::vector<std::string> out;
    const auto all = [&](const RE2& re, bool cut_at_dot) {
        re2::StringPiece input(body);
        std::string capture;
        while (RE2::FindAndConsume(&input, re, &capture)) {
            if (cut_at_dot) capture = capture.substr(0, capture.find('.'));
            out.push_back(capture);
        }
    };
    if (python) {
        static const RE2 kFrom(R"((?m)^\s*from\s+([A-Za-z0-9_][\w.]*)\s+import\b)");
        static const RE2 kImport(R"((?m)^\s*import\s+([A-Za-z0-9_][\w.]*))");
        all(kFrom, true);
        all(kImport, true);
    } else {
        static const RE2 kSpecifier(R"re((?:from|require|import)\s*\(?\s*['"]([^'"]+)['"])re");
        all(kSpecifier, false);
    }
    return out;
}

// The module a specifier names, or none for paths, built-ins and the like.
std::optional<std::string> module_name(const std::string& spec) {
    if (spec.empty() || spec.front() == '.' || spec.front() == '/' || text::starts_with(spec, "node:"))
        return std::nullopt;
    std::string name;
    if (spec.front() == '@') {
        const std::string rest = spec.substr(1);
        const auto slash = rest.find('/');
        if (slash == std::string::npos) return std::nullopt;
        const std::string scope = rest.substr(0, slash);
        const std::string tail = rest.substr(slash + 1);
        const std::string package = tail.substr(0, tail.find('/'));
        if (package.empty()) return std::nullopt;
        name = fmt::format("@{}/{}", scope, package);
    } else {
        name = spec.substr(0, spec.find('/'));
    }
    if (name.size() < 2) return std::nullopt;
    std::string head = name.substr(name.find_first_not_of('@'));
    head = text::to_lower(head.substr(0, head.find('/')));
    if (is_builtin(head)) return std::nullopt;
    return name;
}

}  // namespace

Findings lint_deps_undeclared(const stdfs::path& package_dir, const Json& manifest,
                              const std::vector<std::string>& shipped) {
    const auto declared = declared_names(manifest);
    std::vector<std::string> undeclared;
    std::set<std::string> seen;
    for (const auto& rel : shipped) {
        const std::string lower = text::ascii_lower(rel);
        const bool python = text::ends_with(lower, ".py");
        bool script = false;
        for (const char* ext : {".js", ".mjs", ".cjs", ".ts", ".tsx", ".jsx"})
            script = script || text::ends_with(lower, ext);
        if (!python && !script) continue;
        struct stat st;
        if (::stat((package_dir / rel).c_str(), &st) != 0 || st.st_size > 1024 * 1024) continue;
        const auto body = read_text(package_dir / rel);
        if (!body) continue;
        for (const auto& spec : imports_of(*body, python)) {
            const auto name = module_name(spec);
            if (!name) continue;
            const std::string lowered = text::to_lower(*name);
            const auto slash = lowered.rfind('/');
            const std::string last = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
            if (declared.contains(lowered) || declared.contains(last)) continue;
            if (seen.insert(lowered).second) undeclared.push_back(*name);
        }
    }
    if (undeclared.empty()) return {};
    std::sort(undeclared.begin(), undeclared.end());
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
