#include "commands/make_client.hpp"

#include "config/config.hpp"

namespace vorl_duvu::commands {

client::DuvuClient make_client() {
    return client::DuvuClient::from_config(config::Config::load());
}

}  // namespace vorl_duvu::commands
