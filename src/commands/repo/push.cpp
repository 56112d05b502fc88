// `repo push` (alias `commit`): local files into a page's repository as one
// commit, in one multipart request.

#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>

#include "client/client.hpp"
#include "client/multipart.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::repo {

using hints::Hint;

namespace {

// Turns the paths of one command line into a single commit request. `push` settles the page
// reference, expands folders through `walk_dir`, names each file with `repo_path_of`, and hands
// names and bytes to `upload_files_to`. Names are checked before contents are read, and contents
// are read before the request is sent, so a refusal at either step leaves the repository as it
// was. The collected paths and the upload entries are parallel lists matched by index, so both
// must keep the same length and order.
bool ignored_in_walk(const std::string& name) {
    return name == ".git" || name == "node_modules" || name.starts_with('.') || name.ends_with(".tgz");
}

using FolderId = std::pair<dev_t, ino_t>;

// `root` is the folder named on the command line (resolved): a link found
// below it is followed only while it stays inside, so a link to a folder or
// file elsewhere (`~/.ssh`) never uploads what it points at.
void walk(const stdfs::path& root, const stdfs::path& dir, std::vector<stdfs::path>& out, std::set<FolderId>& visited) {
    // A folder that cannot be opened or listed further ends its own walk without an error; the
    // files collected so far stay in `out`.
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = core::text::lossy_utf8(it->path().filename().string());
        if (ignored_in_walk(name)) continue;
        // The path keeps the spelling given on the command line, not the resolved one, because
        // `repo_path_of` names the file from it: "./site" gives "./site/a.html", pushed as
        // "site/a.html".
        const stdfs::path path = dir / it->path().filename();
        struct stat st {};
        // `stat` follows links, so `st` describes the target and a dangling link is skipped here.
        // The link itself is only seen by `symlink_status` below.
        if (::stat(path.c_str(), &st) != 0) continue;
        std::error_code link_ec;
        if (stdfs::is_symlink(stdfs::symlink_status(path, link_ec))) {
            // Both sides of the comparison must be resolved: `root` already is, and a target still
            // holding links or ".." could look inside while being elsewhere.
            const auto target = stdfs::canonical(path, link_ec);
            if (link_ec || !core::fs::lies_inside(target, root)) continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A folder reached twice (a link cycle, a link to a folder already
            // walked) is walked once.
            if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
            walk(root, path, out, visited);
        } else if (S_ISREG(st.st_mode)) {
            // Sockets, pipes and devices match neither branch and are left out. Files are not
            // tracked in `visited`, so a link to a file inside the root is collected under its own
            // name as well.
            out.push_back(path);
        }
    }
}

// The whole file, or the system's message as the error.
std::string read_whole(const stdfs::path& path) {
    try {
        return core::fs::read_file(path);
    } catch (const Error& e) {
        throw Error(e.message());
    }
}

// The failure for a collected file whose repository path cannot be stored.
[[noreturn]] void refuse_path(const stdfs::path& local, const std::string& repo_path) {
    // The text promises that nothing was pushed, so this may only be called before the request
    // goes out.
    throw Error(
        fmt::format("cannot push {}: its repository path {} is empty or has an empty, \".\" or \"..\" "
                    "component; nothing was pushed",
                    core::json::quote(local.string()), core::json::quote(repo_path)));
}

}  // namespace

// Anything on disk wins over the reference reading, so the answer depends on the current
// directory. With nothing there, "acme/site" is a reference, while "docs/index.html" (a dot),
// "a/b/c" (a second slash) and "/tmp" (no owner) are paths.
bool looks_like_ref(const std::string& word) {
    std::error_code ec;
    if (stdfs::exists(word, ec)) return false;
    const auto slash = word.find('/');
    if (slash == std::string::npos || word.find('/', slash + 1) != std::string::npos) return false;
    const std::string owner = word.substr(0, slash), rest = word.substr(slash + 1);
    return !owner.empty() && !rest.empty() && owner.find('.') == std::string::npos &&
           rest.find('.') == std::string::npos;
}

// Appends to `out` without clearing it, and adds nothing when `dir` cannot be resolved. The root's
// own id is put in `visited` first, so a link below that leads back to the root does not walk it
// again.
void walk_dir(const stdfs::path& dir, std::vector<stdfs::path>& out) {
    std::error_code ec;
    const auto root = stdfs::canonical(dir, ec);
    if (ec) return;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return;
    std::set<FolderId> visited{{st.st_dev, st.st_ino}};
    walk(root, dir, out, visited);
}

std::string repo_path_of(const stdfs::path& local) {
    // Folders above an absolute path are dropped: "/tmp/s/a/index.html" and "/tmp/s/b/index.html"
    // both become "index.html", which `push` then refuses as a clash.
    if (local.is_absolute()) return core::text::lossy_utf8(local.filename().string());
    std::string text = core::text::lossy_utf8(local.string());
    // Separators are unified before the prefix is stripped, so ".\a.txt" becomes "./a.txt" and
    // then "a.txt".
    for (char& c : text)
        if (c == '\\') c = '/';
    while (text.starts_with("./")) text.erase(0, 2);
    return text;
}

client::Response upload_files_with(const client::DuvuClient& client, const std::string& segment,
                                   const std::vector<UploadEntry>& files, const std::string& message,
                                   const std::optional<std::string>& branch, const Json* modes) {
    client::MultipartForm form;
    form.text("message", message);
    if (branch) form.text("branch", *branch);
    // `modes` may be null. Its keys are the repository paths used for the file parts, as in
    // {"run.sh":"100755"}.
    if (modes && modes->is_object() && !modes->empty()) form.text("modes", core::json::to_compact(*modes));
    for (const auto& entry : files) form.file("files", entry.repo_path, entry.bytes);
    return client.post_multipart(fmt::format("/api/pages/{}/files", segment), form);
}

client::Response upload_files_to(const client::DuvuClient& client, const std::string& reference,
                                 const std::vector<UploadEntry>& files, const std::string& message,
                                 const std::optional<std::string>& branch, const Json* modes) {
    return upload_files_with(client, common::pkg_path_segment(reference), files, message, branch, modes);
}

void push(const client::DuvuClient& client, const Push& verb) {
    // A copy, since a trailing reference may have to be taken off the list.
    std::vector<std::string> args = verb.files;
    std::string reference;
    if (verb.reference) {
        // With an explicit reference every listed word is a local path, even a last one shaped
        // like owner/slug.
        reference = *verb.reference;
    } else if (!args.empty() && looks_like_ref(args.back())) {
        reference = args.back();
        args.pop_back();
    } else {
        throw Error(
            "no page reference. --files is variadic, so `repo push --files a b c <owner>/<slug>` lets --files "
            "swallow the reference. Put the reference FIRST (`repo push <owner>/<slug> --files a b c`), or leave "
            "an owner/slug token last.");
    }
    // Also reached when the only word listed was taken as the reference.
    if (args.empty()) throw Error("nothing to push (no files matched)");

    std::vector<stdfs::path> collected;
    std::vector<std::string> missing, empty_dirs;
    for (const auto& arg : args) {
        std::error_code ec;
        if (stdfs::is_directory(arg, ec)) {
            // `walk_dir` reports no failure, so an unchanged size is how a folder that gave no
            // files is noticed.
            const auto before = collected.size();
            walk_dir(arg, collected);
            if (collected.size() == before) empty_dirs.push_back(arg);
        } else if (stdfs::exists(arg, ec)) {
            collected.emplace_back(arg);
        } else {
            missing.push_back(arg);
        }
    }
    // Tested after the loop, so one failure names all the missing paths together.
    if (!missing.empty()) {
        Json data{{"missing", missing}, {"listed", args.size()}, {"pushed", 0}};
        output::fail(std::move(data),
                     {Hint::error("PUSH_FILES_MISSING",
                                  fmt::format("{} of {} listed path(s) not on disk -- nothing was pushed: {}",
                                              missing.size(), args.size(), fmt::join(missing, ", ")))
                          .with_action("check the paths (a failed render/build step upstream is the usual cause) "
                                       "and re-run; paths resolve relative to the current directory")});
    }
    // Here the paths exist, but the folders among them yielded no files. When only some folders
    // are empty, the push goes on and a warning names them.
    if (collected.empty()) throw Error("nothing to push (no files matched)");

    // Every repository path is checked, and two different files under one
    // name refused, before a byte is read: the registry would keep only one.
    std::map<std::string, std::pair<stdfs::path, FolderId>> owners;
    std::vector<UploadEntry> entries;
    Json modes = Json::object();
    for (const auto& local : collected) {
        std::string repo_path = repo_path_of(local);
        if (!safe_repo_path(repo_path)) refuse_path(local, repo_path);
        struct stat st {};
        // A failed `stat` does not stop the push here: the id stays zero, no mode is recorded, and
        // `read_whole` meets the problem when it opens the file.
        const bool seen = ::stat(local.c_str(), &st) == 0;
        const FolderId id = seen ? FolderId{st.st_dev, st.st_ino} : FolderId{};
        // `try_emplace` keeps the first owner of a name, and `at` points to it. One file listed as
        // "a.txt" and "./a.txt" has the same device and inode both times, so it is not a clash.
        const auto [at, fresh] = owners.try_emplace(repo_path, local, id);
        if (!fresh && at->second.second != id)
            throw Error(
                fmt::format("{} and {} would both be pushed as {}; rename one or push them separately. "
                            "Nothing was pushed",
                            core::json::quote(at->second.first.string()), core::json::quote(local.string()),
                            core::json::quote(repo_path)));
        // Any one of the three execute bits is enough, and 100755 is git's mode for an executable
        // file; other files get no entry. This must run before `repo_path` is moved away on the
        // next line.
        if (seen && (st.st_mode & 0111) != 0 && !modes.contains(repo_path)) modes[repo_path] = "100755";
        entries.push_back({std::move(repo_path), {}});
    }
    for (std::size_t i = 0; i < collected.size(); ++i) entries[i].bytes = read_whole(collected[i]);
    const std::string message = verb.message.value_or(fmt::format("Update {} file(s)", entries.size()));

    // The upload functions do not check the status, so the response has to pass through `ok_body`
    // first.
    Json answer = ok_body(upload_files_to(client, reference, entries, message, verb.branch, &modes));
    auto found = hints::catalog::from_success_body_with(answer, reference);
    if (!empty_dirs.empty())
        found.push_back(Hint::warn("PUSH_DIR_EMPTY",
                                   fmt::format("listed director(ies) contributed no files (empty, or only ignored "
                                               "entries: dotfiles, node_modules, .tgz): {}",
                                               fmt::join(empty_dirs, ", "))));
    if (verb.branch)
        found.push_back(
            Hint::info("PUSHED_TO_BRANCH",
                       fmt::format("committed to branch '{}'; the live page still shows the default branch. Open a "
                                   "PR to merge it",
                                   *verb.branch))
                .with_cmd(fmt::format("zuvu-zuzi pr create {} --from {} --title \"...\"", core::shell::quote(reference),
                                      core::shell::quote(*verb.branch))));
    // `answer` is moved out here, so hints drawn from it must be gathered earlier.
    output::emit(std::move(answer), std::move(found));
}

}  // namespace vorl_duvu::commands::repo
