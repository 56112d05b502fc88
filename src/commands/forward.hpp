#pragma once
// The types a command's header names without needing their definitions: the
// parser's levels and the registry client.

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli
namespace vorl_duvu::client {
class DuvuClient;
}
