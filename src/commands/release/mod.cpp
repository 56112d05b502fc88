// `zuvu-zuzi release`: the verb table, the dispatcher and the registration.

#include "commands/release/release.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::release {

namespace {

// The verbs stand in the same order as the alternatives of ReleaseCommand. A new verb has to be
// added to both lists and given a branch in `run`.
constexpr auto kVerbs = verb_table<ReleaseCommand, Create, Upload, Download, List, View, Assets, Notes, Platform,
                                   Verify, Edit, DeleteAsset, Delete>();

// As the initialiser of a namespace-scope constant, this call needs no caller: it hands over the
// verb table and `run` during static initialisation.
const bool registered = register_family<kVerbs, run>("release");

}  // namespace

// std::visit compiles only if some lambda accepts each alternative, so a verb without a branch is
// a build error.
void run(const client::DuvuClient& client, ReleaseCommand command) {
    std::visit(overloaded{
                   [&](const Create& verb) { create(client, verb); },
                   [&](const Upload& verb) { upload(client, verb); },
                   [&](const Download& verb) {
                       // The trailing false selects writing the assets under `out`.
                       download(client, {verb.reference, verb.version, verb.platform, verb.arch, verb.out, false});
                   },
                   [&](const List& verb) { list(client, verb); },
                   [&](const View& verb) { view(client, verb); },
                   [&](const Assets& verb) { assets(client, verb); },
                   [&](const Notes& verb) { notes(client, verb); },
                   [&](const Platform& verb) { platform(client, verb); },
                   [&](const Verify& verb) {
                       // Verify shares the download path: the output directory stays empty because
                       // true asks for a digest check only.
                       download(client, {verb.reference, verb.version, verb.platform, verb.arch, {}, true});
                   },
                   [&](const Edit& verb) { edit(client, verb); },
                   [&](const DeleteAsset& verb) { delete_asset(client, verb); },
                   [&](const Delete& verb) { delete_release(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::release
