#pragma once
// The user's configuration file and the three answers every registry command
// needs: which registry, which API token, and whether certificate checks are
// off. Each answer combines the environment, the file and (for the token)
// two read-only files: the container key file and the ambient login file.
//
// The stored fields keep the names of the file's keys. The operations that
// resolve a setting through its whole chain are `effective_api_token` and
// `effective_insecure` (a member cannot share a field's name in C++);
// `token_source` and `registry_base_url` are the other two answers.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::config {

// The registry used when neither the environment nor the file names one.
inline constexpr std::string_view kDefaultRegistry = "https://vorl.dev";

// Fixed location of the key file that container images provide.
inline constexpr std::string_view kContainerKeyPath = "/var/run/vorl/api-key";

struct Config {
    // Stored settings, in the file's key order. Absent means "not set".
    std::optional<std::string> registry_url;
    std::optional<std::string> api_token;
    std::optional<bool> insecure;
    // Ordered by name (byte order), so listing and saving follow it.
    std::optional<std::map<std::string, std::string>> aliases;

    // `zuvu-zuzi/config.json` under the user configuration directory
    // (XDG_CONFIG_HOME when absolute, else ~/.config). Throws Error
    // "Could not determine config directory".
    static std::filesystem::path path();

    // The configuration file, or the empty configuration when the file does
    // not exist. It is read only when it is the user's own, in a folder of
    // the user's (core::state::read_users_file): it says where the token
    // goes. One that is not, or is unreadable, is "Failed to read config at
    // {path}" over why and the fix (or the OS error); a malformed one (wrong
    // type, duplicate key, trailing characters) the JSON reader's error.
    static Config load();

    // Makes the folder of `path()` (0700, whatever the umask, with missing
    // parents), and takes the group's and others' bits from one of the
    // user's an earlier version made. Throws Error with the OS text.
    static std::filesystem::path make_folder();

    // Writes the file (new: 0600 whatever the umask; existing: its mode
    // without others' write bits, and without any group or other bit once
    // it holds a token; replaced atomically; its folder made as
    // `make_folder`). Throws Error with the OS text.
    void save() const;

    // The token to send: the first usable (non-blank, trimmed) value of
    // VORL_DUVU_TOKEN, VORLPKG_TOKEN, the stored api_token, the container key
    // file and the ambient login file's "session_token".
    std::optional<std::string> effective_api_token() const;

    // Label of the source `effective_api_token` uses: "env:VORL_DUVU_TOKEN",
    // "env:VORLPKG_TOKEN", "config", "container:/var/run/vorl/api-key",
    // "ambient:~/.vorl/session.json" or "none".
    std::string token_source() const;

    // VORL_DUVU_REGISTRY, else VORLPKG_REGISTRY (blank skipped, used
    // untrimmed), else the stored registry_url whenever present, else the
    // default; trailing "/" removed. Never fails.
    std::string registry_base_url() const;

    // Stored insecure is true, or VORL_DUVU_INSECURE is exactly "true" or "1".
    bool effective_insecure() const;

    // Inserts or replaces an alias, creating the map when there is none.
    // Does not save.
    void set_alias(std::string name, std::string expansion);

    // The file's format, exposed for tests and for `load`/`save`.
    static Config parse(std::string_view text);  // throws Error like `load`
    std::string to_file_text() const;            // pretty, no final line feed

    bool operator==(const Config&) const = default;
};

// `.vorl/session.json` in the home directory, or none when the home
// directory is unknown.
std::optional<std::filesystem::path> session_file();

// The trimmed, non-empty "session_token" text of a login file, else none.
std::optional<std::string> session_token_from(const std::filesystem::path& path);

// Test seam: the container key file is read from kContainerKeyPath unless a
// test replaced it here (nullopt restores the fixed path). Not for commands.
namespace testing {
void set_container_key_path(std::optional<std::filesystem::path> path);
}
std::filesystem::path container_key_path();

}  // namespace vorl_duvu::config
