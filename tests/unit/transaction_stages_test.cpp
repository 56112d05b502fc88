// Each entry point of a package operation's transaction names the stages it
// may be called at: a change is recorded only before the mark, files, moves
// and undos only while one is recorded, and once the mark is in doubt or an
// undo failed nothing but finish goes on.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "commands/pkg/transaction/transaction.hpp"

namespace vorl_duvu::commands::pkg::transaction {
namespace {

using Stage = Transaction::Stage;
using Call = Transaction::Call;

TEST(TransactionStages, EachCallIsAcceptedOnlyWhereItIsSound) {
    const std::map<Stage, std::string> stages = {
        {Stage::open, "open"},         {Stage::kept, "kept"},           {Stage::recorded, "recorded"},
        {Stage::in_doubt, "in_doubt"}, {Stage::committed, "committed"}, {Stage::undone, "undone"},
        {Stage::broken, "broken"},     {Stage::closed, "closed"},
    };
    const std::map<Call, std::string> calls = {
        {Call::intend, "intend"},       {Call::intend_files, "intend_files"},
        {Call::set_aside, "set_aside"}, {Call::undo_last, "undo_last"},
        {Call::save, "save"},           {Call::keep, "keep"},
        {Call::finish, "finish"},
    };
    // Every pair not listed here is refused.
    const std::set<std::pair<Stage, Call>> accepted = {
        {Stage::open, Call::intend},        {Stage::recorded, Call::intend},
        {Stage::closed, Call::intend},      {Stage::open, Call::save},
        {Stage::recorded, Call::save},      {Stage::closed, Call::save},
        {Stage::open, Call::keep},          {Stage::recorded, Call::keep},
        {Stage::closed, Call::keep},        {Stage::recorded, Call::intend_files},
        {Stage::recorded, Call::set_aside}, {Stage::recorded, Call::undo_last},
    };
    for (const auto& [stage, stage_name] : stages)
        for (const auto& [call, call_name] : calls) {
            const bool expected = call == Call::finish || accepted.contains({stage, call});
            EXPECT_EQ(Transaction::accepts(stage, call), expected) << call_name << " at " << stage_name;
        }
    // The two stages where only the record on disk knows what happened.
    for (const Stage stage : {Stage::in_doubt, Stage::broken})
        for (const auto& [call, call_name] : calls)
            EXPECT_EQ(Transaction::accepts(stage, call), call == Call::finish) << call_name;
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::transaction
