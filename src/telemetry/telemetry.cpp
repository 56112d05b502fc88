#include "telemetry/telemetry.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/beneath.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vorl_duvu::telemetry {

struct ReportHandle::State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

void ReportHandle::wait_at_most(std::chrono::nanoseconds limit) const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->finished.wait_for(lock, limit, [&] { return state_->done; });
}

ReportHandle start_report() {
    // Opted out: nothing will be sent, so no thread is started and the
    // command's end waits for nothing.
    if (opted_out()) return ReportHandle();
    auto state = std::make_shared<ReportHandle::State>();
    try {
        std::thread([state] {
            // A thread boundary: nothing the report does may escape it.
            try {
                report_invoke();
            } catch (...) {
            }
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->finished.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread could be started: there is simply no report this time.
        return ReportHandle();
    }
    return ReportHandle(std::move(state));
}

namespace {

bool opts_out(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    const std::string_view v(value);
    return v == "1" || v == "yes" || v == "true";
}

// Whole days since the epoch by the wall clock; none before the epoch.
std::optional<std::uint64_t> today() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds) / 86400;
}

}  // namespace

bool opted_out() { return opts_out("VORL_DUVU_NO_TELEMETRY") || opts_out("DO_NOT_TRACK"); }

std::optional<std::string> updated_stamp(std::optional<std::string_view> text, std::string_view base_url,
                                         std::uint64_t day) {
    Json stamp = Json::object();
    if (text && core::text::is_valid_utf8(*text)) {
        // Anything that is not an object (null, a list, a number) starts over:
        // the stamp only ever holds per-registry entries.
        if (auto parsed = core::json::try_parse(*text); parsed && parsed->is_object()) stamp = std::move(*parsed);
    }
    const std::string key(base_url);
    if (auto it = stamp.find(key); it != stamp.end() && core::json::as_count(*it) == day) return std::nullopt;
    stamp[key] = day;
    return core::json::to_compact(stamp);
}

bool already_reported_today(std::string_view base_url, std::uint64_t day) {
    std::filesystem::path stamp_path;
    try {
        stamp_path = config::Config::path().replace_filename(std::string(kStampFileName));
    } catch (const std::exception&) {
        return false;
    }
    std::optional<std::string> text;
    try {
        text = core::fs::read_file_if_exists(stamp_path);
    } catch (const std::exception&) {
        // Unreadable counts as no stamp at all.
    }
    auto updated = updated_stamp(text ? std::optional<std::string_view>(*text) : std::nullopt, base_url, day);
    if (!updated) return true;
    try {
        // Beside the configuration, with its folder's and files' modes.
        config::Config::make_folder();
        core::fs::atomic_write(stamp_path, *updated, 0600, 077);
    } catch (const std::exception&) {
        // Without a stamp the next invocation today simply tries again.
    }
    return false;
}

void report_invoke() {
    try {
        if (opted_out()) return;
        const config::Config cfg = config::Config::load();
        if (!cfg.effective_api_token()) return;
        const auto day = today();
        if (!day) return;
        const std::string base_url = cfg.registry_base_url();
        if (already_reported_today(base_url, *day)) return;
        auto client = client::DuvuClient::from_config(cfg);
        client.set_timeout(kRequestLimit);
        Json body = Json::object();
        body["owner"] = "vorl";
        body["page_slug"] = "zuvu-zuzi-cli";
        body["event_type"] = "invoke";
        (void)client.post_raw("/api/telemetry", body);
    } catch (const std::exception&) {
        // Whatever went wrong, the report stays invisible.
    }
}

}  // namespace vorl_duvu::telemetry
