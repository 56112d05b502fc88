// zuvu-zuzi doctor: the local setup, the client and the registry, checked
// in one pass.

#include "commands/system/system.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/path_checks.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"
#include "telemetry/telemetry.hpp"

namespace vorl_duvu::commands::system {

namespace {

using hints::Hint;

// The opt-out is tested first, so it wins even when a token is present. Without an opt-out the
// token alone decides between on and off.
std::string telemetry_state(bool token_present) {
    if (telemetry::opted_out()) return "off (opted out via DO_NOT_TRACK / VORL_DUVU_NO_TELEMETRY)";
    if (token_present) return "on: one authenticated invoke/day (opt out: DO_NOT_TRACK=1)";
    return "off (no token; anonymous usage is never reported)";
}

// Failure entry for a call that threw: it carries the exception's text, while rejected() carries
// the status of an answer that did arrive.
Json failed(const std::exception& e) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = e.what();
    return out;
}

Json rejected(std::uint16_t status) {
    Json out = Json::object();
    out["ok"] = false;
    out["http_status"] = status;
    return out;
}

// A key of the body as it is, null when the body has no such key.
Json body_value(const Json& body, const char* key) {
    const Json* value = core::json::read::member(body, key);
    return value ? *value : Json(nullptr);
}

// Returns the "health" entry and appends to the caller's `hints` only on failure. No answer and a
// non-success answer get different hints, because the first points to connectivity and the second
// to the registry URL.
Json check_health(const client::DuvuClient& client, hints::Hints& hints) {
    client::Response r;
    try {
        r = client.send_raw("GET", "/health");
    } catch (const Error& e) {
        hints.push_back(Hint::error("NETWORK", "could not reach the registry")
                            .with_action("check connectivity and VORL_DUVU_REGISTRY"));
        return failed(e);
    }
    if (!is_success(r.status)) {
        hints.push_back(Hint::error("REGISTRY_UNHEALTHY", fmt::format("/health returned {}", r.status))
                            .with_action("check the registry URL"));
        return rejected(r.status);
    }
    Json out = Json::object();
    out["ok"] = true;
    // Missing keys are written as null, so a successful entry always has both service and version.
    out["service"] = body_value(r.body, "service");
    out["version"] = body_value(r.body, "version");
    return out;
}

// Without a token no request is sent and the entry gives a reason instead of an error or status. A
// refused token adds a hint with the command that sets a new one.
Json check_auth(const client::DuvuClient& client, bool token_present, hints::Hints& hints) {
    if (!token_present) {
        hints.push_back(Hint::warn("NO_TOKEN", "no API token found")
                            .with_action("inside an Vorl container this is normally read from /var/run/vorl/api-key")
                            .with_cmd("zuvu-zuzi auth token --set <TOKEN>"));
        Json out = Json::object();
        out["ok"] = false;
        out["reason"] = "no token";
        return out;
    }
    client::Response r;
    try {
        r = client.send_raw("GET", "/auth/me");
    } catch (const Error& e) {
        // The data is the only report of an unanswered /auth/me.
        return failed(e);
    }
    if (!is_success(r.status)) {
        hints.push_back(Hint::warn("TOKEN_REJECTED", fmt::format("/auth/me returned {}", r.status))
                            .with_action("the token may be invalid for this registry")
                            .with_cmd("zuvu-zuzi auth token --set <TOKEN>"));
        return rejected(r.status);
    }
    Json out = Json::object();
    out["ok"] = true;
    // {"user":{"name":"ann"}} reports {"name":"ann"}; an answer without a "user" key is reported
    // whole.
    out["user"] = r.body.is_object() && r.body.contains("user") ? r.body["user"] : r.body;
    return out;
}

}  // namespace

// Collects everything into one object and one hint list, and prints once at the end. The local
// facts come first because they need no client and remain useful when building one fails.
void doctor() {
    const config::Config cfg = config::Config::load();
    // Only whether a token exists is kept; the token's value is not put into the report.
    const bool token_present = cfg.effective_api_token().has_value();

    Json data = Json::object();
    data["registry"] = cfg.registry_base_url();
    data["token_present"] = token_present;
    data["token_source"] = cfg.token_source();
    data["insecure_tls"] = cfg.effective_insecure();
    data["config_path"] = config::Config::path().string();
    data["platform"] = client::kPlatform;
    data["telemetry"] = telemetry_state(token_present);
    hints::Hints hints;

    Json resolutions = Json::array();
    for (auto& path : path_checks::path_resolutions()) resolutions.push_back(std::move(path));
    data["path_resolutions"] = std::move(resolutions);
    if (auto hint = path_checks::path_shadow_hint()) hints.push_back(std::move(*hint));

    // Optional because building the client can throw. In that case the report has a "client" entry
    // and lacks "health" and "auth"; otherwise it has those two and no "client" entry.
    std::optional<client::DuvuClient> client;
    try {
        client.emplace(client::DuvuClient::from_config(cfg));
    } catch (const Error& e) {
        data["client"] = failed(e);
        hints.push_back(Hint::error("CLIENT_BUILD_FAILED", e.what()));
    }
    if (client) {
        // Both checks run whatever the first one finds, so a failing /health does not hide the
        // token's state. Hints keep this order.
        data["health"] = check_health(*client, hints);
        data["auth"] = check_auth(*client, token_present, hints);
    }
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::system
