// Each entry point of a package operation's transaction names the stages it
// may be called at: a change is recorded only before the mark, files, moves
// and undos only while one is recorded, and once the mark is in doubt or an
// undo failed nothing but finish goes on, and once a committed change is
// finished nothing at all. And a flush that fails on the way fails the
// save.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "commands/pkg/transaction/transaction.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/package_state.hpp"
#include "support/client_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::transaction {
namespace {

using Stage = Transaction::Stage;
using Call = Transaction::Call;
namespace stdfs = std::filesystem;

TEST(TransactionStages, EachCallIsAcceptedOnlyWhereItIsSound) {
    const std::map<Stage, std::string> stages = {
        {Stage::open, "open"},         {Stage::named, "named"},       {Stage::kept, "kept"},
        {Stage::recorded, "recorded"}, {Stage::in_doubt, "in_doubt"}, {Stage::committed, "committed"},
        {Stage::undone, "undone"},     {Stage::broken, "broken"},     {Stage::closed, "closed"},
        {Stage::finished, "finished"},
    };
    const std::map<Call, std::string> calls = {
        {Call::intend, "intend"},
        {Call::intend_files, "intend_files"},
        {Call::set_aside, "set_aside"},
        {Call::undo_last, "undo_last"},
        {Call::save, "save"},
        {Call::keep, "keep"},
        {Call::finish, "finish"},
        {Call::replace_folder, "replace_folder"},
        {Call::rewrite_file, "rewrite_file"},
    };
    // Replacing a delivered folder or file is refused only where the disk is
    // not known (below), and everything once finished.
    const auto delivers = [](Call call) { return call == Call::replace_folder || call == Call::rewrite_file; };
    // Every pair not listed here is refused.
    const std::set<std::pair<Stage, Call>> accepted = {
        {Stage::open, Call::intend},        {Stage::named, Call::intend},
        {Stage::recorded, Call::intend},    {Stage::closed, Call::intend},
        {Stage::open, Call::save},          {Stage::named, Call::save},
        {Stage::recorded, Call::save},      {Stage::closed, Call::save},
        {Stage::open, Call::keep},          {Stage::named, Call::keep},
        {Stage::recorded, Call::keep},      {Stage::closed, Call::keep},
        {Stage::named, Call::intend_files}, {Stage::recorded, Call::intend_files},
        {Stage::recorded, Call::set_aside}, {Stage::recorded, Call::undo_last},
    };
    for (const auto& [stage, stage_name] : stages)
        for (const auto& [call, call_name] : calls) {
            const bool known = stage != Stage::in_doubt && stage != Stage::broken;
            const bool expected = stage != Stage::finished && (call == Call::finish || (delivers(call) && known) ||
                                                               accepted.contains({stage, call}));
            EXPECT_EQ(Transaction::accepts(stage, call), expected) << call_name << " at " << stage_name;
        }
    // The two stages where only the record on disk knows what happened.
    for (const Stage stage : {Stage::in_doubt, Stage::broken})
        for (const auto& [call, call_name] : calls)
            EXPECT_EQ(Transaction::accepts(stage, call), call == Call::finish) << call_name;
}

// A Transaction brought into each stage it reaches, the two where only the
// record knows what happened through the faults that lead there (the
// commit mark's write failing, an undo refused), and every entry point
// called there: refused exactly where the table says, with the message
// that names the stage.
TEST(TransactionStages, EveryEntryPointMeetsTheTableInEachStage) {
    test::ScratchDir dir("stages-");
    test::EnvGuard env;
    const stdfs::path prefix = dir.path() / "home/project/vorl_modules";
    env.set("HOME", (dir.path() / "home").string());
    env.set("VORLPKG_PREFIX", prefix.string());
    const core::state::IntentEntry change{"acme/tool", std::nullopt, "1.0.0", {}, {}, {}};
    const core::state::IntentEntry::Aside aside{prefix / "acme/tool", prefix / "acme/tool.old-1"};
    std::ostringstream err;
    const auto refused = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const Error&) {
            return;
        }
        ADD_FAILURE() << "the fault did not fail the call";
    };
    const std::map<std::string, std::pair<Stage, std::function<void(Transaction&)>>> stages = {
        {"open", {Stage::open, [](Transaction&) {}}},
        {"named", {Stage::named, [&](Transaction& t) { t.intend_deliveries(change); }}},
        {"recorded", {Stage::recorded, [&](Transaction& t) { t.intend(change); }}},
        // The mark's record cannot be written: a folder stands at its name.
        {"in doubt",
         {Stage::in_doubt,
          [&](Transaction& t) {
              t.intend(change);
              stdfs::remove(core::state::intent_path());
              stdfs::create_directories(core::state::intent_path() / "held");
              refused([&] { t.keep(); });
          }}},
        // The owner folder turned into a link before the undo: nothing
        // below it is touched, and the undo fails.
        {"broken",
         {Stage::broken,
          [&](Transaction& t) {
              stdfs::create_directories(aside.from);
              t.intend({"acme/tool", "1.0.0", "2.0.0", {}, {}, {aside}});
              t.set_aside(aside);
              stdfs::rename(prefix / "acme", prefix / "elsewhere");
              stdfs::create_directory_symlink(prefix / "elsewhere", prefix / "acme");
              refused([&] { t.undo_last(); });
          }}},
        {"committed",
         {Stage::committed,
          [&](Transaction& t) {
              t.intend(change);
              t.keep();
          }}},
        {"finished",
         {Stage::finished,
          [&](Transaction& t) {
              t.intend(change);
              t.keep();
              (void)t.finish();
          }}},
        {"closed", {Stage::closed, [](Transaction& t) { t.keep(); }}},
    };
    const stdfs::path home = dir.path() / "home";
    const std::map<Call, std::function<void(Transaction&)>> calls = {
        {Call::intend, [&](Transaction& t) { t.intend(change); }},
        {Call::intend_files,
         [&](Transaction& t) {
             (void)t.intend_files(
                 {{DeliveredFile::Base::workspace, "placed/f.txt", std::nullopt, std::nullopt, std::nullopt}});
         }},
        {Call::set_aside,
         [&](Transaction& t) {
             t.set_aside({dir.path() / "home/project/vorl_modules/acme/none",
                          dir.path() / "home/project/vorl_modules/acme/none.old-1"});
         }},
        {Call::undo_last, [](Transaction& t) { t.undo_last(); }},
        {Call::save, [](Transaction& t) { t.save(core::state::InstalledState::load()); }},
        {Call::keep, [](Transaction& t) { t.keep(); }},
        {Call::finish, [](Transaction& t) { (void)t.finish(); }},
        {Call::replace_folder,
         [&](Transaction& t) { (void)t.replace_folder(home / ".claude/skills/x", std::nullopt); }},
        {Call::rewrite_file, [&](Transaction& t) { t.rewrite_file(home / ".claude/settings.json", "{}"); }},
    };
    for (const auto& [stage_name, bring] : stages)
        for (const auto& [call, make] : calls) {
            SCOPED_TRACE(stage_name + ", call " + std::to_string(static_cast<int>(call)));
            // A prefix of its own each time: a fault leaves its record behind.
            stdfs::remove_all(dir.path() / "home");
            stdfs::create_directories(prefix);
            Transaction t("install", err);
            bring.second(t);
            ASSERT_EQ(t.stage(), bring.first);
            std::string refusal;
            try {
                make(t);
            } catch (const Error& e) {
                // Only the refusal names the stage (or, at the two where the
                // record alone knows, what keeps it); another error (a move
                // of nothing) is the call's own.
                const std::string what = e.what();
                if (what.find("once it is") != std::string::npos ||
                    what.find("for the next pkg verb") != std::string::npos)
                    refusal = what;
            }
            EXPECT_EQ(refusal.empty(), Transaction::accepts(bring.first, call)) << refusal;
        }
}

// A step that keeps nothing flushes nothing before it writes; one that
// kept a copy flushes what the run wrote so far, and when that flush fails
// what it held is not forgotten with it: the save that would name it fails
// too, however the caller went on (a package passed over), and the run is
// undone, its record gone.
TEST(TransactionFlush, AFlushThatFailedOnTheWayFailsTheSave) {
    test::ScratchDir dir("flush-");
    test::EnvGuard env;
    env.set("HOME", (dir.path() / "home").string());
    env.set("VORLPKG_PREFIX", (dir.path() / "home/project/vorl_modules").string());
    // Only each entry's road opens it as a folder: a whole flush, or none on
    // a tmpfs, would not see it.
    env.set("ZUVU_TEST_SWITCH", "flush-each-entry");
    stdfs::create_directories(dir.path() / "home/project/vorl_modules");
    core::fs::write_file(dir.path() / "not-a-folder", "x");
    std::ostringstream err;
    {
        Transaction t("install", err);
        t.intend({"acme/tool", std::nullopt, "1.0.0", {}, {}, {}});
        // Recorded as a folder, it cannot be flushed (ENOTDIR).
        t.written().folder(dir.path() / "not-a-folder");
        const DeliveredFile fresh{DeliveredFile::Base::workspace, "placed/new.txt", std::nullopt, "after",
                                  std::nullopt};
        EXPECT_NO_THROW(t.flush_kept({fresh}));
        DeliveredFile replaced = fresh;
        replaced.before = "before";
        replaced.kept = ".new.txt.before-1";
        EXPECT_THROW(t.flush_kept({fresh, replaced}), Error);
        try {
            t.save(core::state::InstalledState::load());
            ADD_FAILURE() << "the save went on";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("not-a-folder"), std::string::npos) << e.what();
        }
        EXPECT_EQ(t.stage(), Stage::recorded);
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "home/project/vorl_modules/.operation.json"));
    EXPECT_FALSE(core::state::RecordWriter().load().has_value());
    EXPECT_FALSE(stdfs::exists(dir.path() / "home/project/vorl_modules/.installed.json"));
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::transaction
