#pragma once
// Environment pieces for tests that run code of the program in the test's
// own process (the registry client, the configuration): a guard that puts
// variables back, and an environment with nothing that steers the client.
//
//   vorl_duvu::test::IsolatedClientEnv iso;  // a throw-away HOME, no registry/token/proxy variables
//   iso.env.set("VORL_DUVU_REGISTRY", reg.base_url());
//   auto client = commands::make_client();
//   // everything is put back when `iso` goes away

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"

namespace vorl_duvu::test {

// Sets or removes environment variables and restores them when destroyed.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A throw-away HOME and an environment with nothing that steers the
// configuration or the client: no registry, token, trust, TLS or proxy
// settings, and the container key file moved to a path that does not exist.
// Tests add what they need through `env`.
struct IsolatedClientEnv {
    IsolatedClientEnv() {
        env.set("HOME", home.path().string());
        for (const char* name :
             {"XDG_CONFIG_HOME", "VORL_DUVU_TOKEN", "VORLPKG_TOKEN", "VORL_DUVU_REGISTRY", "VORLPKG_REGISTRY",
              "VORL_DUVU_INSECURE", "VORL_DUVU_TRUSTED_REGISTRY_HOSTS", "VORLPKG_TRUSTED_REGISTRY_HOSTS",
              "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
              "all_proxy", "no_proxy", "NO_PROXY"})
            env.unset(name);
        vorl_duvu::config::testing::set_container_key_path(home.path() / "no-container-key");
    }
    ~IsolatedClientEnv() { vorl_duvu::config::testing::set_container_key_path(std::nullopt); }

    vorl_duvu::core::fs::TempDir home;
    EnvGuard env;
};

}  // namespace vorl_duvu::test
