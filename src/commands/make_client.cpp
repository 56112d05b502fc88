#include "commands/make_client.hpp"

#include "config/config.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"

namespace vorl_duvu::commands {

client::DuvuClient make_client() {
    auto client = client::DuvuClient::from_config(config::Config::load());
    // Advice that sends the user to the registry's web pages names this one,
    // without a user or password its URL may carry.
    hints::error_map::set_registry_web_address(core::text::without_userinfo(client.base_url()));
    return client;
}

}  // namespace vorl_duvu::commands
