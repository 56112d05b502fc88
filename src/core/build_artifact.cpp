#include "core/build_artifact.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::build_artifact {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPiece = 1 << 20;
// Sizes from 2^33 on do not fit 11 octal digits and are written base-256.
constexpr std::uint64_t kOctalSizeLimit = std::uint64_t{1} << 33;

const std::array<char, kBlock * 2> kZeros{};

// `value` as `digits` octal digits with leading zeros, at `field`.
void put_octal(std::string& header, std::size_t field, std::size_t digits, std::uint64_t value) {
    for (std::size_t i = digits; i-- > 0;) {
        header[field + i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

void put_text(std::string& header, std::size_t field, std::string_view text) {
    std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(field));
}

// A raw DEFLATE stream at fixed settings inside the fixed gzip wrapper,
// handed to `sink` as it is produced.
class GzipWriter {
public:
    explicit GzipWriter(const Sink& sink) : sink_(sink) {
        // Window 15 and memory level 8 are zlib's defaults, spelled out: they
        // change the compressed bytes, which every builder must share.
        if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("cannot start the gzip compressor");
        static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
        sink_(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof kHeader));
    }
    ~GzipWriter() { deflateEnd(&z_); }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view data) {
        if (data.empty()) return;
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
        size_ += data.size();
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
        pump(Z_NO_FLUSH);
    }

    void finish() {
        with_context("finishing gzip stream", [&] {
            z_.next_in = nullptr;
            z_.avail_in = 0;
            pump(Z_FINISH);
            std::array<char, 8> trailer{};
            const std::uint32_t isize = static_cast<std::uint32_t>(size_ & 0xffffffffu);
            for (int i = 0; i < 4; ++i) {
                trailer[static_cast<std::size_t>(i)] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
                trailer[static_cast<std::size_t>(4 + i)] = static_cast<char>((isize >> (8 * i)) & 0xff);
            }
            sink_(std::string_view(trailer.data(), trailer.size()));
        });
    }

private:
    // Runs deflate until it has taken all input (and, finishing, written the
    // end of the stream), passing every full or final buffer on.
    void pump(int flush) {
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) throw Error(z_.msg ? z_.msg : "deflate stream error");
            const std::size_t produced = out_.size() - z_.avail_out;
            if (produced) sink_(std::string_view(out_.data(), produced));
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return;
                if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error(z_.msg ? z_.msg : "deflate failed");
                continue;
            }
            if (z_.avail_in == 0 && z_.avail_out != 0) return;
        }
    }

    const Sink& sink_;
    z_stream z_{};
    uLong crc_ = crc32_z(0, nullptr, 0);
    std::uint64_t size_ = 0;
    std::array<char, 64 * 1024> out_{};
};

struct Entry {
    std::string rel;  // UTF-8, "/"-separated
    stdfs::path full;
};

// The relative path as stored: invalid UTF-8 replaced, backslashes as "/".
std::string stored_name(const std::string& raw) {
    std::string name = text::lossy_utf8(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Every regular file below `root`, each entry's own type taken without
// following links; links, devices, sockets and pipes are skipped.
std::vector<Entry> collect(const stdfs::path& root) {
    std::vector<Entry> files;
    std::vector<std::pair<stdfs::path, std::string>> stack{{root, std::string()}};
    while (!stack.empty()) {
        auto [dir, prefix] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) throw_os_error(ec.value(), "listing " + dir.string());
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            const stdfs::path& full = it->path();
            const std::string rel = prefix.empty() ? full.filename().string() : prefix + "/" + full.filename().string();
            const auto status = it->symlink_status(ec);
            if (ec) throw_os_error(ec.value(), "examining " + full.string());
            if (status.type() == stdfs::file_type::directory) {
                stack.emplace_back(full, rel);
            } else if (status.type() == stdfs::file_type::regular) {
                files.push_back({stored_name(rel), full});
            }
        }
        if (ec) throw_os_error(ec.value(), "listing " + dir.string());
    }
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
    return files;
}

// A descriptor of `path`, read-only; `follow` false never opens through a
// link, as the walk saw a file there.
int open_file(const stdfs::path& path, bool follow) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) throw_os_error(errno, "reading " + path.string());
    return fd;
}

// The size of the open file, which must (still) be a regular one.
std::uint64_t regular_size(const fs::Fd& fd, const stdfs::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, "reading " + path.string());
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("reading {}: no longer a regular file", path.string()));
    return static_cast<std::uint64_t>(st.st_size);
}

// Hands the file's bytes to `piece`; the file must hold `expected` bytes (its
// size when it was opened), so a header written before the content never
// disagrees with it.
void stream_file(int fd, const stdfs::path& path, std::uint64_t expected, const Sink& piece) {
    std::string buf(kPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = fs::retry_interrupted([&] { return ::read(fd, buf.data(), buf.size()); });
        if (n < 0) throw_os_error(errno, "reading " + path.string());
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > expected) break;
        piece(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (total != expected) throw Error(fmt::format("{} changed while it was being digested", path.string()));
}

}  // namespace

std::string bare_sha256(std::string_view bytes) { return integrity::sha256_hex(bytes); }

std::string tar_header(std::string_view name, std::uint64_t size) {
    if (name.size() > kNameField)
        throw Error(fmt::format("the name is {} bytes long; a header holds at most {}", name.size(), kNameField));
    std::string header(kBlock, '\0');
    put_text(header, 0, name);
    put_text(header, 100, "0000644");
    put_text(header, 108, "0000000");
    put_text(header, 116, "0000000");
    if (size < kOctalSizeLimit) {
        put_octal(header, 124, 11, size);
    } else {
        header[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i)
            header[static_cast<std::size_t>(128 + i)] = static_cast<char>((size >> (8 * (7 - i))) & 0xff);
    }
    put_text(header, 136, "00000000000");
    header[156] = '0';
    put_text(header, 257, "ustar ");
    put_text(header, 263, " ");
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(header[i]);
    put_octal(header, 148, 7, sum);
    return header;
}

void write_canonical_archive(const stdfs::path& root, const Sink& sink) {
    const auto files = collect(root);
    GzipWriter gz(sink);
    for (const auto& file : files) {
        const fs::Fd fd(open_file(file.full, false));
        const std::uint64_t size = regular_size(fd, file.full);
        gz.write(with_context(fmt::format("tar path {}", file.rel), [&] { return tar_header(file.rel, size); }));
        stream_file(fd.get(), file.full, size, [&](std::string_view piece) { gz.write(piece); });
        if (const std::size_t rest = size % kBlock) gz.write(std::string_view(kZeros.data(), kBlock - rest));
    }
    gz.write(std::string_view(kZeros.data(), kZeros.size()));
    gz.finish();
}

Digest canonical_digest(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw_os_error(errno, fmt::format("build output '{}' does not exist", path.string()));
    integrity::Sha256 hash;
    std::uint64_t bytes = 0;
    const auto take = [&](std::string_view piece) {
        hash.update(piece);
        bytes += piece.size();
    };
    if (S_ISREG(st.st_mode)) {
        const fs::Fd fd(open_file(path, true));
        stream_file(fd.get(), path, regular_size(fd, path), take);
    } else if (S_ISDIR(st.st_mode)) {
        write_canonical_archive(path, take);
    } else {
        throw Error(fmt::format("build output '{}' is neither a file nor a directory", path.string()));
    }
    return {hash.hex(), bytes};
}

}  // namespace vorl_duvu::core::build_artifact
