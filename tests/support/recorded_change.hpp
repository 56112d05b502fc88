#pragma once
// A change named around writers called on their own, as a heal names one
// (Transaction::intend_deliveries) before it delivers: what they write
// outside the prefix is recorded under it and kept, as in a run. `commit`
// ends it as a run that saved does (the kept copies deleted, the record
// gone); one not committed is undone when it goes.
//
//   RecordedChange change;
//   reconcile_placed_files(mod, "acme/p", record, hints, change.written(), change.txn());
//   change.commit();

#include <sstream>
#include <string>

#include "commands/pkg/transaction/transaction.hpp"

namespace vorl_duvu::test {

class RecordedChange {
public:
    // A change of `package` at no version, in the prefix of the environment
    // (made when missing).
    explicit RecordedChange(const std::string& package = "acme/pkg");
    RecordedChange(const RecordedChange&) = delete;
    RecordedChange& operator=(const RecordedChange&) = delete;

    commands::pkg::transaction::Transaction& txn() { return txn_; }
    core::durable::Set& written() { return txn_.written(); }
    // Made durable, marked and finished; the warnings of its finish.
    hints::Hints commit();

private:
    std::ostringstream err_;
    commands::pkg::transaction::Transaction txn_;
};

}  // namespace vorl_duvu::test
