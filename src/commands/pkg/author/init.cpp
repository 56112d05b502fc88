// `pkg init <slug>`: a new package source folder with its starter manifest,
// README, hero instructions and, for apps and skills, scripts and SKILL.md.

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/pkg/author/local.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/page_type.hpp"
#include "core/title.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::local {

namespace {

using hints::Hint;

// Written verbatim as docs/HERO.md for each new package, whatever its type. The manifest names
// docs/hero.png from the start, yet init does not create that image; this text tells the user how
// to produce it and where to copy it.
constexpr const char* kHero =
    "Generate `hero.png` for this folder in Crest Kiln. It is the page-header image, reused on the homepage and the "
    "screensaver; the page overlays live stats on its lower third, so the image carries the title and artwork only.\n"
    "\n"
    "New app/skill heroes MUST come from Crest Kiln (the server rejects anything else with CREST_KILN_REQUIRED; the "
    "kiln stamps provenance into the PNG and exports at 2000x1250):\n"
    "\n"
    "1. `zuvu-zuzi pkg install vorl/crest-kiln`\n"
    "2. start it (`crest-kiln`, port 8846) and open the webview so the human sees it\n"
    "3. pose the hero (the UI, or POST /state), then Generate\n"
    "4. copy `generated/latest.png` here as `docs/hero.png`\n";

// Starter body of install.sh, which the manifest's scripts.install points to. As written it only
// echoes a line and exits 0, since the symlink example is commented out; `set -e` makes the script
// stop at the first failing command once real steps are added.
constexpr const char* kInstall =
    "#!/bin/sh\n"
    "set -e\n"
    "\n"
    "# Symlink your install targets back into the module dir so edits\n"
    "# propagate and reinstalls do not clobber, e.g.:\n"
    "#   ln -sfn \"$PWD/bin/run\" \"$HOME/.local/bin/run\"\n"
    "echo \"installed\"\n";

constexpr const char* kUninstall =
    "#!/bin/sh\n"
    "set -e\n"
    "\n"
    "# Undo what install.sh did (remove the symlinks you created).\n"
    "echo \"uninstalled\"\n";

// Accepts a non-empty string of a-z, 0-9 and '-'. Because '/' and '.' are refused, the slug stays
// one folder name directly under the working directory when init joins it to cwd(), and it can go
// unquoted into the `cd` command that next_steps prints. "my-tool2" passes; "My_Tool" fails at
// 'M'.
bool is_kebab_slug(std::string_view slug) {
    if (slug.empty()) return false;
    for (char c : slug)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Whether listing `dir` yields an entry; a folder that cannot be listed counts as empty.
bool has_entries(const std::filesystem::path& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return false;
    bool found = false;
    // readdir returns null at the end of the listing and also on a read error, so an error before
    // the first real entry reads as empty too.
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        // Even an empty folder lists "." and "..", so counting them would make every existing
        // folder look occupied.
        if (name != "." && name != "..") {
            found = true;
            // One real entry settles the answer. Leaving by break rather than return lets closedir
            // below release the handle on this path as well.
            break;
        }
    }
    ::closedir(handle);
    return found;
}

// The system's message alone: init adds no context to a failed write.
template <class Fn>
void bare_system_error(Fn&& fn) {
    // Only Error is caught and rebuilt from its message(); any other exception type passes through
    // untouched.
    try {
        fn();
    } catch (const Error& e) {
        throw Error(e.message());
    }
}

// Creates `dir` with its missing parents; the system's message on failure.
void make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error_code overload reports failure through `ec` instead of throwing filesystem_error,
    // so callers only have to deal with Error. A folder that already exists is no failure, which
    // lets write_file and write_script call this before each file.
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(ec.message());
}

// The outcome of check_options, read by build_manifest, next_steps and init. `canonical` ends up
// as app, skill, component or bootstrap, and the later branches rely on no fifth value. `family`
// is independent of it: the family archetype keeps whatever type was asked for.
struct Shape {
    std::string canonical;
    bool family = false;
};

// Steps that write nothing: slug, archetype, type, kind, in that order.
Shape check_options(const Init& verb) {
    // The slug is judged first because init turns it into a path right after this function
    // returns.
    if (!is_kebab_slug(verb.slug))
        throw Error(fmt::format("slug must be lowercase kebab-case (a-z, 0-9, -): got '{}'", verb.slug));
    Shape shape;
    bool skillpack = false;
    // "page" is accepted but changes nothing, so it gives the same Shape as leaving the option
    // out.
    if (verb.archetype) {
        if (*verb.archetype == "family")
            shape.family = true;
        else if (*verb.archetype == "skillpack")
            skillpack = true;
        else if (*verb.archetype != "page")
            throw Error(fmt::format("unknown --archetype '{}'. Use page | skillpack | family.", *verb.archetype));
    }
    // A skillpack is a skill by definition, so verb.type_ is not consulted on this branch.
    if (skillpack) {
        shape.canonical = "skill";
    } else {
        // Without --type the package is an app. The checks below compare the canonical name, so an
        // alias is resolved before it is judged.
        shape.canonical = core::canonical_type(verb.type_.value_or("app"));
        if (shape.canonical != "app" && shape.canonical != "skill" && shape.canonical != "component" &&
            shape.canonical != "bootstrap")
            throw Error(fmt::format(
                "--type must be one of: app, skill, hardware (legacy alias: component), bootstrap (got '{}')",
                shape.canonical));
    }
    // This has to follow the type decision. `--kind board` without --type, for instance, resolves
    // to "app" above and is refused here, before the kind's own spelling is looked at.
    if (verb.kind) {
        if (shape.canonical != "component") throw Error("--kind applies to hardware (component) pages only");
        const std::string& kind = *verb.kind;
        if (kind != "component" && kind != "molecule" && kind != "board" && kind != "project" && kind != "equipment")
            throw Error(fmt::format(
                "--kind must be one of: component (purchasable part), molecule (Vorl-built module), board (PCB / board "
                "assembly), project (factory scaffold layout), equipment (factory gear); got '{}'",
                kind));
    }
    return shape;
}

// Builds the starter package.json in memory and touches no file. Which blocks appear depends on
// the type, on `scripts` and on `shape.family`; the rest is common to all packages. Expects a
// Shape from check_options, since it validates nothing itself.
Json build_manifest(const Init& verb, const Shape& shape, const std::string& title, bool scripts) {
    const std::string& slug = verb.slug;
    const bool discovery = shape.canonical == "app" || shape.canonical == "skill";
    Json m = Json::object();
    m["slug"] = slug;
    m["title"] = title;
    // The manifest stores the wire name of the type, while init's own report and the README text
    // use the canonical one.
    m["type"] = core::wire_type(shape.canonical);
    if (verb.kind) m["kind"] = *verb.kind;
    m["version"] = "0.1.0";
    m["description"] = fmt::format("Describe {}: what it does, who it is for, and how to use it.", slug);
    // The final "meta" arm is reached by bootstrap alone, as check_options lets no other type
    // through. A type added there needs its own arm here.
    const char* tag = shape.canonical == "app"         ? "cli"
                      : shape.canonical == "skill"     ? "skill"
                      : shape.canonical == "component" ? "hardware"
                                                       : "meta";
    m["tags"] = Json::array({tag});
    m["dependencies"] = Json::object();
    // Apps and skills get placeholder discovery texts to be replaced by the author; component and
    // bootstrap manifests leave these keys out entirely.
    if (discovery) {
        m["discovery_triggers"] = Json::array(
            {fmt::format("use {}", slug), "replace with a few short everyday phrasings a user would actually say"});
        m["discovery_pitch"] = fmt::format("One line: when should an agent reach for {}?", slug);
        Json sample = Json::object();
        sample["label"] = "Example";
        sample["prompt"] = fmt::format("a real user utterance that should surface {}", slug);
        m["sample_prompts"] = Json::array({sample});
    }
    // Only apps carry metadata.activate. Its skill field is the slug, the same name init writes
    // into the front matter of the app's SKILL.md.
    if (shape.canonical == "app") {
        Json activate = Json::object();
        activate["kind"] = "bridge";
        activate["skill"] = slug;
        activate["requires"] = Json::array();
        activate["verbPrefixes"] = Json::array();
        m["metadata"] = Json::object();
        m["metadata"]["activate"] = std::move(activate);
    }
    // These relative paths must match the names init writes with write_script; the same `scripts`
    // flag governs both, so the manifest never points at a script init skipped.
    if (scripts) {
        m["scripts"] = Json::object();
        m["scripts"]["install"] = "./install.sh";
        m["scripts"]["uninstall"] = "./uninstall.sh";
    }
    if (shape.family) {
        m["family"] = Json::object();
        m["family"]["members"] = Json::array();
    }
    m["hero"] = Json::object();
    m["hero"]["path"] = "docs/hero.png";
    return m;
}

// The general next step always comes first, then the family warning and the skill note where they
// apply. `--archetype family --type skill` therefore yields all three.
hints::Hints next_steps(const Init& verb, const Shape& shape) {
    const std::string& slug = verb.slug;
    hints::Hints out;
    out.push_back(Hint::info("NEXT_STEP", fmt::format("scaffolded {} '{}' in ./{}/", shape.canonical, slug, slug))
                      .with_action("generate docs/hero.png in Crest Kiln (see docs/HERO.md; new app/skill heroes must "
                                   "carry its provenance stamp), fill in the README and description, then lint")
                      .with_cmd(fmt::format("cd {} && zuvu-zuzi pkg lint", slug)));
    if (shape.family)
        out.push_back(Hint::warn("FAMILY_WIRING_PENDING",
                                 "the family child-linking endpoints are not live yet; the manifest carries an empty "
                                 "family.members stub for now"));
    // Tests the canonical type, so it covers both `--type skill` and `--archetype skillpack`.
    if (shape.canonical == "skill")
        out.push_back(
            Hint::info("APP_SKILL_LOCATION",
                       fmt::format("'{}' is a STANDALONE skill package (its own wiki page). If you actually want a "
                                   "skill FOR an app you're building, do NOT make a separate package -- put it in "
                                   "that app's repo as skills/{}/SKILL.md and it ships with the app. Standalone skill "
                                   "packages are only for reusable, cross-app skills (e.g. vorl/google).",
                                   slug, slug))
                .with_action("app skill -> move it into <app>/skills/<name>/SKILL.md and delete this package; "
                             "reusable cross-app skill -> keep this"));
    return out;
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view content) {
    bare_system_error([&] {
        // A bare file name has no parent path, and there is then no folder to create. Running
        // make_dirs inside the wrapper is harmless, as its Error already holds just the message.
        if (path.has_parent_path()) make_dirs(path.parent_path());
        core::fs::replace_entry(path, content);
    });
}

void write_script(const std::filesystem::path& path, std::string_view content) {
    bare_system_error([&] {
        if (path.has_parent_path()) make_dirs(path.parent_path());
        // Same steps as write_file, but the mode is passed along so the new entry is executable.
        core::fs::replace_entry(path, content, 0755);
    });
}

// Only composes names and does not look at the disk. init's report depends on it, so a file added
// to or dropped from init's writes must be changed here too. (false, false) gives three names,
// (true, true) gives six.
std::vector<std::string> file_list(bool scripts, bool skill) {
    std::vector<std::string> files = {"package.json", "README.md", "docs/HERO.md"};
    if (scripts) {
        files.emplace_back("install.sh");
        files.emplace_back("uninstall.sh");
    }
    if (skill) files.emplace_back("SKILL.md");
    return files;
}

// Validates, checks the target, creates the folders, writes the files and reports last. If a write
// throws, the files written before it stay on disk and nothing is emitted.
void init(const Init& verb) {
    const Shape shape = check_options(verb);
    const bool scripts = shape.canonical == "app" || shape.canonical == "skill";
    const std::filesystem::path target = cwd() / verb.slug;

    struct stat st;
    // An existing but empty folder is accepted without --force. With --force this test is skipped:
    // entries bearing the starter names are replaced, and other files in the folder are left
    // alone.
    if (!verb.force && ::lstat(target.c_str(), &st) == 0 && has_entries(target))
        throw Error(fmt::format("{} already exists and is not empty. Re-run with --force to scaffold into it.",
                                target.string()));
    const std::filesystem::path docs = target / "docs";
    // Files are replaced as entries of these folders; a docs folder that is a
    // link would carry HERO.md to wherever it points.
    if (::lstat(docs.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw Error(fmt::format("{} is a symbolic link; refusing to scaffold through it", docs.string()));
    // Creates the target folder as well, being the parent of docs.
    make_dirs(docs);

    const std::string title = verb.title ? *verb.title : core::humanize_title(verb.slug);
    const Json manifest = build_manifest(verb, shape, title, scripts);
    write_file(target / "package.json", core::json::to_pretty(manifest) + "\n");
    write_file(target / "README.md",
               fmt::format("# {}\n\n{} is a new {} on the Vorl wiki. Replace this with a real description of what it "
                           "does, who it is for, and how to use it. Add at least two screenshots of it in action, and "
                           "add the hero image described in docs/HERO.md.\n\n## Usage\n\nDescribe how to install and "
                           "use {} here.\n",
                           title, verb.slug, shape.canonical, verb.slug));
    write_file(docs / "HERO.md", kHero);
    // Apps and skills get all six files, SKILL.md included; component and bootstrap packages stop
    // at the three written above.
    if (scripts) {
        write_script(target / "install.sh", kInstall);
        write_script(target / "uninstall.sh", kUninstall);
        write_file(target / "SKILL.md",
                   fmt::format("---\nname: {}\ndescription: When to invoke this skill (Claude reads this to decide). "
                               "Replace me.\n---\n\n# {}\n\nWhat this skill does and how to use it.\n",
                               verb.slug, title));
    }

    Json data = Json::object();
    data["created"] = target.string();
    data["slug"] = verb.slug;
    data["type"] = shape.canonical;
    // The key is present even when no archetype was given, with null as its value.
    data["archetype"] = verb.archetype ? Json(*verb.archetype) : Json(nullptr);
    // `scripts` is passed for both flags because SKILL.md is written in the same branch as the two
    // scripts.
    data["files"] = file_list(scripts, scripts);
    output::emit(std::move(data), next_steps(verb, shape));
}

}  // namespace vorl_duvu::commands::pkg::local
