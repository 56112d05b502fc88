// The export bundle: the registry's export report, the bundle download, its
// digest check and the file written.

#include <fmt/format.h>

#include "client/plain_http.hpp"
#include "commands/answer.hpp"
#include "commands/library/library.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::library {

namespace read = core::json::read;

namespace {

constexpr std::string_view kDefaultName = "cloud-library";

// A non-negative integer, or an array counted by its length; anything else counts 0.
std::uint64_t part_count(const Json* value) {
    if (!value) return 0;
    if (value->is_array()) return value->size();
    return core::json::as_count(*value).value_or(0);
}

// The text at the first key of `choices` that is present (each on its own
// holder); none when that first present value is not text or no key is present.
std::optional<std::string> first_present_text(std::initializer_list<std::pair<const Json*, std::string_view>> choices) {
    for (const auto& [holder, key] : choices)
        if (const Json* value = read::member(holder, key))
            return value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    return std::nullopt;
}

struct Download {
    std::uint16_t status = 0;
    std::string bytes;
};

Download download(const client::DuvuClient& client, std::string_view url) {
    const BundleFetch fetch = bundle_fetch(client.base_url(), url);
    if (fetch.registry) {
        auto answer = client.get_bytes(fetch.target);
        return {answer.status, std::move(answer.bytes)};
    }
    // Another host: it gets none of the registry's credentials.
    auto answer = with_context(fmt::format("GET {}", core::text::without_userinfo(fetch.target)),
                               [&] { return client::plain_get(fetch.target, {}); });
    const std::uint16_t status = answer.status >= 0 && answer.status <= 0xFFFF
                                     ? static_cast<std::uint16_t>(answer.status)
                                     : std::uint16_t{0};
    return {status, std::move(answer.body)};
}

}  // namespace

std::string file_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f ? '_' : c);
    }
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

std::string id_component(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (const char c : id) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        out.push_back(kept ? c : '_');
    }
    return file_component(out);
}

BundleFetch bundle_fetch(std::string_view base_url, std::string_view bundle_url) {
    if (!client::is_web_url(bundle_url)) return {true, std::string(bundle_url)};
    // The registry's credentials go only to its own scheme, host and port,
    // and only below its base URL; a prefix test alone would let
    // "https://<registry>@evil/" or "https://<registry>.evil/" through.
    if (client::same_origin(base_url, bundle_url) && bundle_url.starts_with(base_url) &&
        bundle_url.substr(base_url.size()).starts_with('/'))
        return {true, std::string(bundle_url.substr(base_url.size()))};
    return {false, std::string(bundle_url)};
}

ExportReading read_export(const Json& body) {
    const Json& data = inner(body);
    const Json* holder = read::member(data, "report");
    const Json& report = inner(holder ? *holder : data);
    const Json* bundle = read::member(report, "bundle");

    ExportReading r;
    r.included = part_count(read::member(report, "included"));
    r.skipped = part_count(read::member(report, "skipped"));
    r.bundle_url = first_present_text({{bundle, "url"}, {&data, "bundle_url"}, {&data, "url"}});
    r.sha256 = read::text(bundle, "sha256");
    r.lib_name = first_present_text({{&report, "libName"}, {&data, "lib_name"}}).value_or(std::string(kDefaultName));
    return r;
}

ExportedBundle export_bundle(const client::DuvuClient& client, const std::string& library_id, const std::string& format,
                             const BundleTarget& target, hints::Hints& hints) {
    auto answer = client.send_raw("POST", library_route(library_id) + "/export", Json{{"format", format}});
    if (!is_success(answer.status)) throw ExportRefused{answer.status, std::move(answer.body)};
    Json body = std::move(answer.body);
    const ExportReading r = read_export(body);

    if (r.skipped > 0)
        hints.push_back(hints::Hint::warn(
            "LIB_EXPORT_PARTIAL",
            fmt::format("{} part(s) were skipped; the report names each with its reason (skipped is never silent)",
                        r.skipped)));
    if (r.included == 0) {
        Json data = Json::object();
        data["report"] = body;
        data["error"] = "export included 0 parts";
        throw ExportRefused{0, std::move(data)};
    }
    if (!r.bundle_url) throw Error("export report carries no bundle url");

    const std::string offered = file_component(r.lib_name + ".zip");
    const std::string file = target.path ? *target.path : "./" + offered;
    Download bundle = download(client, *r.bundle_url);
    if (!is_success(bundle.status)) {
        Json data = Json::object();
        data["http_status"] = bundle.status;
        data["error"] = "bundle download failed";
        data["report"] = body;
        throw ExportRefused{0, std::move(data)};
    }
    if (r.sha256) {
        const std::string got = core::integrity::sha256_hex(bundle.bytes);
        if (got != *r.sha256) {
            Json data = Json::object();
            data["error"] = "bundle sha256 mismatch";
            data["expected"] = *r.sha256;
            data["got"] = got;
            throw ExportRefused{0, std::move(data)};
        }
    }

    // Written beside the target and renamed over it: a failed write never
    // leaves half a bundle under the final name, and a link planted at the
    // name is replaced, never written through.
    core::fs::FileId written;
    try {
        const auto mode = target.mode ? std::optional<mode_t>(static_cast<mode_t>(*target.mode)) : std::nullopt;
        if (target.path)
            written = core::fs::replace_entry(file, bundle.bytes, mode);
        else
            // The registry's name, confined to the working folder.
            core::fs::Root(".").write(offered, bundle.bytes, mode);
    } catch (const Error& e) {
        // The operating system's words alone, without the "writing <path>" line.
        throw Error(e.message());
    }
    return {file, r.lib_name, r.sha256, std::move(body), bundle.bytes.size(), written};
}

}  // namespace vorl_duvu::commands::library
