#pragma once
// The types a command's header names without needing their definitions: the
// parser's levels, the registry client and a package state record.

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli
namespace vorl_duvu::client {
class DuvuClient;
}
namespace vorl_duvu::core::state {
class RecordView;
}
