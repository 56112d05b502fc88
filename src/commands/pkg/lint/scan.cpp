// One read of every shipped file, shared by the content checks: the secret
// patterns, the internal hosts, the imported modules and the executable
// format are all taken from the same bytes, so a package is read once per run.

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;

// The vendors' public token formats; every expression is case-sensitive.
const std::array<SecretPattern, 9> kSecretPatterns{{
    {"GitHub personal access token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)", true},
    {"AWS access key id", R"(\bAKIA[0-9A-Z]{16}\b)", true},
    {"Stripe live key", R"(\bsk_live_[A-Za-z0-9]{24,}\b)", true},
    {"Anthropic API key", R"(\bsk-ant-[A-Za-z0-9_\-]{32,}\b)", true},
    {"OpenAI API key", R"(\bsk-[A-Za-z0-9]{32,}\b)", true},
    {"GitLab personal access token", R"(\bglpat-[A-Za-z0-9_\-]{20,}\b)", true},
    {"Slack webhook", R"(https://hooks\.slack\.com/services/[A-Za-z0-9/_\-]+)", true},
    {"Private key file (.pem/.key)", R"(\.(pem|key)$)", false},
    {"PEM-encoded private key", R"(-----BEGIN ((RSA|EC|OPENSSH|DSA|PGP) )?PRIVATE KEY)", true},
}};

const std::string_view kCloudDomain = "vorl.cloud";

namespace {

constexpr std::uint64_t kSecretScanLimit = 1024 * 1024;
constexpr std::uint64_t kHostScanLimit = 1'000'000;
constexpr std::uint64_t kImportScanLimit = 1024 * 1024;

std::optional<ImportLanguage> language_of(const std::string& rel) {
    const std::string lower = text::ascii_lower(rel);
    if (text::ends_with(lower, ".py")) return ImportLanguage::python;
    for (const char* ext : {".js", ".mjs", ".cjs", ".ts", ".tsx", ".jsx"})
        if (text::ends_with(lower, ext)) return ImportLanguage::javascript;
    return std::nullopt;
}

const char* executable_kind(std::string_view head) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (head.size() >= 2 && byte(0) == 0x4D && byte(1) == 0x5A) return "Windows PE/.exe";
    if (head.size() < 4) return nullptr;
    const std::uint32_t magic = std::uint32_t(byte(0)) << 24 | std::uint32_t(byte(1)) << 16 |
                                std::uint32_t(byte(2)) << 8 | std::uint32_t(byte(3));
    if (magic == 0x7F454C46) return "Linux ELF";
    if (magic == 0xCAFEBABE || magic == 0xCEFAEDFE || magic == 0xCFFAEDFE || magic == 0xFEEDFACE || magic == 0xFEEDFACF)
        return "macOS Mach-O";
    return nullptr;
}

std::string first_bytes(const stdfs::path& path, std::size_t n, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    if (in.bad()) ok = false;
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

struct Scanner {
    RE2::Set secrets{RE2::Options(), RE2::UNANCHORED};
    std::vector<std::size_t> secret_index;  // set entry -> pattern number
    std::unique_ptr<RE2> hosts;

    Scanner() {
        for (std::size_t i = 0; i < kSecretPatterns.size(); ++i) {
            if (!kSecretPatterns[i].content) continue;
            secrets.Add(kSecretPatterns[i].regex, nullptr);
            secret_index.push_back(i);
        }
        secrets.Compile();
        std::string escaped;
        for (char c : kCloudDomain) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
        hosts = std::make_unique<RE2>("([a-z0-9][a-z0-9-]{2,}\\." + escaped + ")");
    }

    FileScan scan(const stdfs::path& dir, const std::string& rel) const {
        FileScan out{rel};
        const stdfs::path path = dir / rel;
        struct stat st;
        const bool known = ::stat(path.c_str(), &st) == 0;
        const auto size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
        const bool regular = known && S_ISREG(st.st_mode);
        // Only regular files are opened: a FIFO or device among the files would block or never end.
        if (!regular) return out;
        const bool readable_size = size <= std::max({kSecretScanLimit, kHostScanLimit, kImportScanLimit});
        std::optional<std::string> bytes;
        if (readable_size) bytes = core::fs::read_file_quietly(path);
        bool opened = bytes.has_value();
        const std::string head = bytes ? bytes->substr(0, 4) : first_bytes(path, 4, opened);
        if (opened) out.executable_kind = executable_kind(head);
        if (!bytes) return out;
        const bool utf8 = text::is_valid_utf8(*bytes);
        if (size <= kSecretScanLimit && utf8 && text::take_chars(*bytes, 4096).find('\0') == std::string_view::npos) {
            std::vector<int> matched;
            secrets.Match(*bytes, &matched);
            for (int m : matched) out.secrets.push_back(secret_index[static_cast<std::size_t>(m)]);
            std::sort(out.secrets.begin(), out.secrets.end());
        }
        if (size <= kHostScanLimit && bytes->substr(0, 8192).find('\0') == std::string::npos) {
            const std::string decoded = utf8 ? *bytes : text::lossy_utf8(*bytes);
            re2::StringPiece input(decoded);
            std::string match;
            while (RE2::FindAndConsume(&input, *hosts, &match)) out.hosts.push_back(match);
            std::sort(out.hosts.begin(), out.hosts.end());
            out.hosts.erase(std::unique(out.hosts.begin(), out.hosts.end()), out.hosts.end());
        }
        if (const auto language = language_of(rel); language && size <= kImportScanLimit && utf8)
            out.imports = imports_of(*bytes, *language);
        return out;
    }
};

}  // namespace

std::vector<std::string> imports_of(const std::string& body, ImportLanguage language) {
    std::vector<std::string> out;
    if (language == ImportLanguage::python) {
        // The top-level package: import os.path gives os.
        const auto all = [&](const RE2& re) {
            re2::StringPiece input(body);
            std::string capture;
            while (RE2::FindAndConsume(&input, re, &capture)) out.push_back(capture.substr(0, capture.find('.')));
        };
        static const RE2 kFrom(R"((?m)^\s*from\s+([A-Za-z0-9_][\w.]*)\s+import\b)");
        static const RE2 kImport(R"((?m)^\s*import\s+([A-Za-z0-9_][\w.]*))");
        all(kFrom);
        all(kImport);
    } else {
        // A specifier is the text between two matching quotes on one line,
        // without white space. Anything else after the keyword is code or
        // prose (a quote that closes a string, a message naming "import"):
        // taking it up to the next quote of either kind made whole blocks of
        // code into module names.
        static const RE2 kSpecifier(R"re((?:from|require|import)\s*\(?\s*(?:'([^'\s]+)'|"([^"\s]+)"))re");
        re2::StringPiece input(body);
        std::string single;
        std::string double_quoted;
        while (RE2::FindAndConsume(&input, kSpecifier, &single, &double_quoted))
            out.push_back(single.empty() ? double_quoted : single);
    }
    return out;
}

const std::vector<FileScan>& Context::scans() const {
    if (!scans_) {
        const Scanner scanner;
        scans_.emplace();
        for (const auto& rel : shipped()) scans_->push_back(scanner.scan(dir_, rel));
    }
    return *scans_;
}

}  // namespace vorl_duvu::commands::pkg::lint
