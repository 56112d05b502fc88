#pragma once
// The registry client every registry command starts with.

#include "client/client.hpp"

namespace vorl_duvu::commands {

// Loads the configuration and builds the client from it; either step's error
// is thrown unchanged.
client::DuvuClient make_client();

}  // namespace vorl_duvu::commands
