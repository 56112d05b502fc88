#include "commands/pkg/install/install_one.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/pkg/install/deliver.hpp"
#include "commands/pkg/install/extract.hpp"
#include "commands/pkg/install/placed.hpp"
#include "commands/pkg/install/verified.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/archive_safety.hpp"
#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/intent.hpp"
#include "core/manifest.hpp"
#include "core/page_type.hpp"
#include "core/piece_worker.hpp"
#include "core/process.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;

// The resolved record typed: the fields it stores (integrity is the listed
// digest) and those only the install reads.
struct Fields : core::state::InstalledFields {
    std::string name, signature;
    std::optional<std::string> signing_key_id;
};

Fields read_fields(const Json& record) {
    Fields f;
    static_cast<core::state::InstalledFields&>(f) = core::state::resolved_fields(record);
    f.name = read::text(&record, "name").value_or(f.owner ? fmt::format("{}/{}", *f.owner, f.slug) : f.slug);
    f.signature = read::text(&record, "signature").value_or("");
    f.signing_key_id = read::text(&record, "signing_key_id");
    return f;
}

using core::fs::exists_no_follow;

// Downloads the tarball into a temporary sibling of the cache file, hashing
// it and reading its tar headers on the way, so that neither needs another
// pass over the file; the cache file only takes its name once every check
// passed. The archive check's verdict waits for its turn after the integrity
// and signature checks. Inflating and summing each file cost as much as the
// transfer: they run on a worker of their own while the next bytes arrive.
struct Download {
    std::unique_ptr<core::fs::Sibling> part;
    std::string digest;
    core::archive_safety::Findings archive;
};

Download download(const InstallContext& ctx, const Fields& f, const stdfs::path& cache) {
    core::durable::make_folders(cache.parent_path(), ctx.txn.written(), core::state::kPrefixFolderMode);
    Download d;
    d.part = std::make_unique<core::fs::Sibling>(core::fs::own_file, cache);
    core::integrity::Sha256 hash;
    core::archive_safety::Inspection inspection;
    core::PieceWorker inspect([&](std::string_view block) { inspection.feed(block); });
    // Into the descriptor the sibling was created with: its name is never
    // opened again. A failure (a full disk, a broken transfer) names the
    // package and the file, not only the system's words.
    const auto fetched = with_context(fmt::format("downloading {}@{} to {}", f.name, f.version, cache.string()), [&] {
        return ctx.client.download_into(f.tarball, d.part->fd(), [&](std::string_view piece) {
            hash.update(piece);
            inspect.feed(piece);
            transaction::crash_point("download");
        });
    });
    if (const auto* failed = fetched.failure()) {
        const std::string text = fmt::format("download failed for {}@{}: HTTP {}", f.name, f.version, failed->status);
        if (failed->status == 404) throw ReleaseNotFound(text);
        throw Error(text);
    }
    inspect.finish();
    d.digest = hash.integrity();
    d.archive = inspection.finish();
    return d;
}

// Missing signing material stops the install unless --allow-unsigned is
// given.
void refuse_unless_allowed(const InstallContext& ctx, const std::string& reason) {
    if (!ctx.opts.allow_unsigned) throw Error(reason + " (pass --allow-unsigned to override)");
}

void check_integrity(const InstallContext& ctx, const Fields& f, const std::string& digest) {
    if (f.integrity.empty())
        return refuse_unless_allowed(
            ctx, fmt::format("refusing to install {}@{}: no trusted integrity hash", f.name, f.version));
    if (f.integrity != digest)
        throw Error(fmt::format("integrity check failed for {}@{}: expected {}, got {}", f.name, f.version, f.integrity,
                                digest));
}

// --allow-unsigned covers missing material only; a key id or signature that
// is present and wrong always stops the install.
void check_signature(const InstallContext& ctx, const Fields& f) {
    if (!f.owner)
        return refuse_unless_allowed(
            ctx, fmt::format("cannot verify {}@{}: no owner to bind a signature to", f.name, f.version));
    if (f.signature.empty())
        return refuse_unless_allowed(
            ctx, fmt::format("refusing to install {}@{}: release is not signed", f.name, f.version));
    if (!ctx.key)
        return refuse_unless_allowed(
            ctx, fmt::format("cannot verify {}@{}: registry signing key unavailable", f.name, f.version));
    if (f.signing_key_id && *f.signing_key_id != ctx.key->key_id)
        throw Error(fmt::format("signing-key mismatch for {}@{}: signed by {}, pinned key is {}", f.name, f.version,
                                *f.signing_key_id, ctx.key->key_id));
    if (!core::crypto::verify_signature(*f.owner, f.slug, f.version, f.integrity, f.signature, ctx.key->public_key))
        throw Error(fmt::format("signature verification FAILED for {}@{}: refusing to install", f.name, f.version));
}

// A failing script leaves the new version to the caller's undo.
// Sets the previous version (or a link) aside with one move and renames the
// unpacked work folder into place.
void put_in_place(transaction::Transaction& txn, const core::state::IntentEntry& change, const Fields& f) {
    try {
        for (const auto& aside : change.set_aside) txn.set_aside(aside);
        core::durable::move(change.work.front(), change.places.front(), txn.written());
    } catch (const Error& e) {
        throw Error(fmt::format("failed to install {}@{}: {}", f.name, f.version, e.message()));
    }
}

// Whether any script ran.
bool run_scripts(const InstallContext& ctx, const Json& record, const Fields& f, const VerifiedModule& module) {
    bool ran = false;
    if (ctx.opts.ignore_scripts) return ran;
    for (const char* kind : {"install", "postinstall"}) {
        const auto declared = read::text(read::member(record, "scripts"), kind);
        if (!declared) continue;
        if (f.needs_sudo && !ctx.opts.allow_sudo) {
            ctx.err << fmt::format(
                "skipped {} {} script: needs root. Re-run with --allow-sudo (or VORL_DUVU_ALLOW_SUDO=1).\n", f.name,
                kind);
            ctx.err.flush();
            continue;
        }
        ran = true;
        run_script(module, kind, *declared, f.needs_sudo && ctx.opts.allow_sudo, ctx.json_mode, ctx.err);
    }
    return ran;
}

// Heal believes a module folder only for the release the record names (the
// recorded digest is the one the registry gives for it) and only once its
// tree sums to what the record kept when the signed tarball was unpacked
// (see verified): the folder is then held and delivered from by its
// descriptor. A record an earlier version wrote keeps no sum: the folder is
// taken when its tree is the one the cached verified tarball unpacks to,
// and that sum (`adopted`) is kept from now on. The files the record's facts
// say are unchanged since the tree was last summed are not read again. None for any other folder:
// the release is installed again from its tarball.
std::optional<VerifiedModule> recorded_release(const stdfs::path& module_dir, const core::state::RecordView& previous,
                                               const Fields& f, std::optional<ModuleTree>& adopted) {
    // A record another could have written may name any version, digest and
    // sum of a sound tree of the user's: its release is installed again.
    if (previous.others_could_write()) return std::nullopt;
    const auto digest = previous.integrity();
    if (digest && !f.integrity.empty() && *digest != f.integrity) return std::nullopt;
    if (previous.module_digest()) return verified_module(module_dir, previous);
    const auto unpacked = VerifiedModule::from_cached_tarball(previous);
    if (!unpacked) return std::nullopt;
    try {
        const ModuleTree tree = module_tree(unpacked->fd(), unpacked->shown());
        auto held = verified_module(module_dir, tree.digest, tree.bytes);
        if (held) adopted = tree;
        return held;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A development link (pkg link) holds whatever the user's checkout holds,
// bumped versions included: it is healed as before, never downloaded over,
// but only when the records say the package is linked, and only through the
// link the user made to the checkout the record names (another user may
// rename a link of their own into a shared prefix).
bool holds_recorded_link(const stdfs::path& module_dir, const core::state::RecordView& previous) {
    struct stat st {};
    if (!previous.linked() || ::lstat(module_dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    std::error_code ec;
    const auto target = stdfs::read_symlink(module_dir, ec);
    return !ec && previous.linked_path() && target == stdfs::path(*previous.linked_path());
}

// The allow rules a package owns once `rules` are registered for it: every
// rule an earlier install of it registered stays its own (a version that no
// longer asks for one does not take it out of the settings), so that its
// uninstall removes them all.
std::vector<std::string> owned_rules(const core::state::RecordView& previous, std::string_view name,
                                     const core::deliveries::Manifests& manifests, hints::Hints& hints,
                                     std::vector<std::string> rules) {
    // Only what the earlier record vouches for: a rule another wrote into a
    // state file open to them is not carried into the record written now.
    for (auto& rule : vouched_rules(previous, name, manifests, hints))
        if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
    return rules;
}

// A heal moves no module folder, but what it writes outside the prefix is
// a change like any other: recorded first (an entry whose version does not
// change), kept, and given back if the run is undone.
std::string heal(InstallContext& ctx, const Fields& f, const stdfs::path& module_dir,
                 const core::fs::JudgedFiles* judged = nullptr) {
    ctx.txn.intend_deliveries({f.name, f.version, f.version, {}, {}, {}});
    const DeliveredPackage package{module_dir, f.type, f.slug, f.name, ctx.txn.written(), ctx.txn, {}, judged};
    heal_skills(package, ctx.installed.edit(f.name), ctx.hints);
    deliver_files(package, core::state::RecordView(), ctx.installed.edit(f.name), ctx.hints);
    const auto rules = register_bin_permissions(module_dir, f.name, ctx.hints, ctx.txn);
    if (!rules.empty())
        ctx.installed.edit(f.name).set_registered_permissions(owned_rules(
            ctx.installed.record(f.name), f.name, core::deliveries::manifests_in({module_dir}), ctx.hints, rules));
    return f.name;
}

// The package's installed record, its deliveries and its lock entry.
// `previous` is a copy of the earlier record, which this replaces.
// `module` is the folder just unpacked, held, from the archive whose files
// `unpacked` names (none once a script ran in it); `earlier`: where the
// version it replaces was set aside.
void record_installed(InstallContext& ctx, const Fields& f, const core::state::RecordView& previous,
                      const VerifiedModule& module, const core::archive_safety::Contents* unpacked,
                      const std::vector<stdfs::path>& earlier, const std::string& digest) {
    core::state::InstalledFields stored = f;
    stored.integrity = digest;
    // Summed once the package's own scripts are done with it: what the
    // deliveries read now is what a later heal must find.
    const ModuleTree tree = module_tree(module.fd(), module.shown(), unpacked);
    // Counted as it was read: the flush need not walk it again to choose.
    ctx.txn.written().measured(module.shown(), tree.size);
    const stdfs::path& module_dir = module.path();
    const VerifiedFacts replaced = verified_facts(previous, earlier);
    const DeliveredPackage package{module_dir,         f.type,          f.slug, f.name, ctx.txn.written(), ctx.txn,
                                   replaced.folders(), tree.files.get()};
    const auto delivered = deliver_skills(package, previous, ctx.hints);
    const auto rules = owned_rules(previous, f.name, replaced.manifests, ctx.hints,
                                   register_bin_permissions(module_dir, f.name, ctx.hints, ctx.txn));
    if (ctx.installed.set(f.name, core::state::installed_record(stored, delivered, rules))) {
        ctx.installed.edit(f.name).set_module_digest(tree.digest, tree.bytes);
        if (auto facts = facts_to_keep(tree)) ctx.installed.edit(f.name).set_module_facts(std::move(*facts));
        deliver_files(package, previous, ctx.installed.edit(f.name), ctx.hints);
    } else {
        reconcile_managed_files(module_dir, f.name, ctx.hints, package.written, package.journal, package.judged);
    }
    if (ctx.lock_packages.is_object()) ctx.lock_packages[f.name] = core::state::lock_entry(stored);
}

}  // namespace

void require_consistent_name(const Json& record) {
    const auto name = read::text(&record, "name");
    if (!name) return;
    const auto owner = read::text(&record, "owner");
    const std::string slug = read::text(&record, "slug").value_or("");
    const std::string expected = owner && !owner->empty() ? fmt::format("{}/{}", *owner, slug) : slug;
    if (*name != expected)
        throw Error(fmt::format("refusing to install {}@{}: the record is named {} but its owner and slug make it {}",
                                expected, read::text(&record, "version").value_or(""), *name, expected));
}

void run_script(const VerifiedModule& module, std::string_view kind, std::string_view rel, bool as_root, bool json_mode,
                std::ostream& err) {
    const std::string declared(rel);
    while (rel.starts_with("./")) rel.remove_prefix(2);
    // Through the held folder: its links resolved from there, never from
    // whatever stands at the module's name now.
    const stdfs::path held = module.path() / stdfs::path(rel);
    const auto escapes = [&] {
        return Error(fmt::format("{} script path '{}' escapes the module directory", kind, declared));
    };
    if (!exists_no_follow(held)) return;
    // Resolved from the held folder: "..", or a link inside, leading out.
    // A folder that cannot be resolved holds nothing known to lie inside.
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(held, ec);
    if (ec) throw Error(ec.message());
    const stdfs::path folder = stdfs::canonical(module.path(), ec);
    if (ec || !core::fs::lies_inside(resolved, folder)) throw escapes();
    stdfs::permissions(held, stdfs::perms(0755), stdfs::perm_options::replace, ec);
    const stdfs::path shown = module.shown() / stdfs::path(rel);
    const std::string arg = core::text::is_valid_utf8(shown.string()) ? shown.string() : std::string();
    core::process::Spec spec;
    // Named from the folder it runs in, the held one.
    const std::string run = "./" + std::string(rel);
    spec.argv = as_root ? std::vector<std::string>{"sudo", "bash", run} : std::vector<std::string>{"bash", run};
    spec.cwd_fd = module.fd();
    // What it makes in the module is summed with what tar unpacked, and
    // must be as closed to others: else the next install finds the tree
    // open to rewriting and installs it again.
    spec.umask_at_least = 022;
    // A package's scripts are the package author's code: the registry token
    // is none of their business.
    spec.env = core::process::kWithoutApiTokens;
    if (json_mode) {
        spec.out = core::process::Stream::capture;
        spec.err = core::process::Stream::capture;
    } else {
        spec.inherit_stdin = true;
        spec.out = core::process::Stream::inherit;
        spec.err = core::process::Stream::inherit;
    }
    const auto result = core::process::run(spec);
    if (json_mode) {
        err << core::text::lossy_utf8(result.out) << core::text::lossy_utf8(result.err);
        err.flush();
    }
    if (!result.success()) throw Error(fmt::format("script exited with {}: {}", result.status_text(), arg));
}

std::string install_one(InstallContext& ctx, const Json& record) {
    require_consistent_name(record);
    const Fields f = read_fields(record);
    // Every registry name becomes a path below: each must be one safe
    // component before anything is created or removed.
    const stdfs::path module_dir = core::state::module_dir_for(f.owner, f.slug);
    const core::state::RecordView previous = ctx.installed.record(f.name);
    const auto installed_version = previous.version();
    // A record that says "installed" while its folder is gone or holds another
    // release (an install cut short) is installed again rather than healed.
    if (installed_version && *installed_version == f.version && exists_no_follow(module_dir)) {
        std::error_code ec;
        if (stdfs::is_symlink(stdfs::symlink_status(module_dir, ec))) {
            if (holds_recorded_link(module_dir, previous)) return heal(ctx, f, module_dir);
        } else {
            std::optional<ModuleTree> adopted;
            if (const auto held = recorded_release(module_dir, previous, f, adopted)) {
                if (adopted) ctx.installed.edit(f.name).set_module_digest(adopted->digest, adopted->bytes);
                // Nor is the cached tarball unpacked again for its size.
                if (held->bytes_to_keep() && previous.module_digest())
                    ctx.installed.edit(f.name).set_module_digest(*previous.module_digest(), *held->bytes_to_keep());
                // What was read again is not read at the next heal.
                if (held->facts_to_keep()) ctx.installed.edit(f.name).set_module_facts(*held->facts_to_keep());
                return heal(ctx, f, held->path(), held->files());
            }
        }
    }

    if (f.tarball.empty()) throw Error(fmt::format("{}@{}: resolver returned no tarball URL", f.name, f.version));
    const stdfs::path cache = core::state::cached_tarball_path(f.owner, f.slug, f.version);
    Download d = download(ctx, f, cache);
    check_integrity(ctx, f, d.digest);
    check_signature(ctx, f);
    d.part->commit(0644);

    core::archive_safety::assert_safe(d.archive, cache);
    // The mark of the run that makes the module folder stands at its top
    // until the change ends: a file of the package's there would be taken
    // for it, or lost with it.
    if (d.archive.ships_made_mark)
        throw Error(
            fmt::format("refusing to install {}@{}: its tarball ships {} at its top, a name zuvu-zuzi keeps "
                        "for the mark it writes into the folders it makes",
                        f.name, f.version, core::state::kMadeMark));
    // tar runs next, once the record names its folder.
    start_asking_tar();
    // The record names every folder this change creates or sets aside
    // before the first of them exists (the owner's folder too, which
    // `intend` makes once it is named).
    core::state::IntentEntry change{f.name,       installed_version,
                                    f.version,    {transaction::Transaction::fresh_sibling(module_dir, "tmp")},
                                    {module_dir}, {}};
    if (exists_no_follow(module_dir))
        change.set_aside.push_back({module_dir, transaction::Transaction::fresh_sibling(module_dir, "old")});
    ctx.txn.intend(change);
    const stdfs::path& work = change.work.front();
    std::optional<VerifiedModule> unpacked;
    bool scripts_ran = false;
    try {
        const core::fs::Fd made = ctx.txn.made_folder(work, module_dir);
        try {
            // From the descriptor the checks read, not the cache's name,
            // into the folder just proved, not whatever its name holds now.
            extract_tarball(d.part->fd(), made.get(), work, ctx.json_mode);
        } catch (const Error&) {
            throw Error(fmt::format("failed to extract tarball for {}@{}", f.name, f.version));
        }
        // tar wrote these files, not us: the flush takes them as a tree.
        ctx.txn.written().tree(work);
        transaction::crash_point("extract");
        put_in_place(ctx.txn, change, f);
        ctx.txn.require_moved_in(module_dir);
        // Private until it is the module: no one else may move it meanwhile.
        transaction::Transaction::finish_folder(made.get(), module_dir);
        // Everything after reads the folder tar filled through its
        // descriptor: another may rename what stands at its name.
        unpacked.emplace(core::fs::Fd(::fcntl(made.get(), F_DUPFD_CLOEXEC, 0)), module_dir);
        // Read where it now lies: a file system may lose a folder's
        // contents in the rename (a FUSE driver), and an empty folder must
        // never be recorded as the release.
        if (!core::manifest::read_manifest(module_dir) || !unpacked->manifest())
            throw Error(fmt::format("failed to install {}@{}: {} holds no readable package.json once moved into place",
                                    f.name, f.version, module_dir.string()));
        transaction::crash_point("swap");
        scripts_ran = run_scripts(ctx, record, f, *unpacked);
        transaction::crash_point("scripts");
    } catch (const Error& failed) {
        // The first error is the one to report; an undo that failed too is
        // its context.
        try {
            ctx.txn.undo_last();
        } catch (const Error& undo) {
            Error out = failed;
            out.context(
                fmt::format("the change failed, and putting the previous state back failed too ({})", undo.what()));
            throw out;
        }
        throw;
    }
    // A copy: `previous` views the document the new record is stored into.
    const std::optional<core::state::NewRecord> previous_record = previous.exists()
                                                                      ? std::optional(core::state::copy_of(previous))
                                                                      : std::nullopt;
    try {
        std::vector<stdfs::path> earlier;
        for (const auto& aside : change.set_aside) earlier.push_back(aside.to);
        record_installed(ctx, f, previous_record ? previous_record->view() : core::state::RecordView(), *unpacked,
                         scripts_ran ? nullptr : &d.archive.contents, earlier, d.digest);
    } catch (const Error&) {
        // The folder goes back to the previous version, and so does the
        // record the caller may still save.
        if (previous_record)
            ctx.installed.set(f.name, *previous_record);
        else
            ctx.installed.erase(f.name);
        ctx.txn.undo_last();
        throw;
    }
    return f.name;
}

}  // namespace vorl_duvu::commands::pkg::install
