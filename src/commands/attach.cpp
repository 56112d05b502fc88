// The page attachment store: local checks, the multipart and presigned
// uploads, and the markdown links built from their answers.

#include "commands/attach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/interrupted.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::attach {

namespace read = core::json::read;
namespace text = core::text;

namespace {

// Entries are compared with what `extension_of` returns, so they must be lower case and carry no
// dot. `mime_for` keeps its own list of the same five image extensions: one added here alone would
// be accepted and capped as an image, but uploaded without a content type.
constexpr std::array kImageExts = {"png", "jpg", "jpeg", "webp", "gif"};
constexpr std::array kVideoExts = {"mp4", "webm", "mov", "m4v", "mkv"};
// The extension is cut at the last dot, so "logs.tar.gz" is accepted through "gz"; an entry such
// as "tar.gz" could never match.
constexpr std::array kFileExts = {
    "log",   "txt",  "md",   "json", "yaml", "yml", "toml",      "ini",       "csv",       "tsv",       "xml",
    "patch", "diff", "zip",  "gz",   "tgz",  "tar", "kicad_sym", "kicad_mod", "kicad_sch", "kicad_pcb", "kicad_pro",
    "lbr",   "glb",  "gltf", "step", "stp",  "stl", "obj",       "pdf",       "hex",       "uf2",       "map"};

constexpr std::uint64_t kMiB = 1024 * 1024;

// Exact, case-sensitive match. No list holds an empty entry, so a file without an extension
// matches none of them and `check` refuses it.
template <std::size_t N>
bool listed(const std::array<const char*, N>& list, std::string_view ext) {
    for (const char* e : list)
        if (ext == e) return true;
    return false;
}

// Writes a list for the refusal text in its declared order, as in "png/jpg/jpeg/webp/gif".
template <std::size_t N>
std::string joined(const std::array<const char*, N>& list) {
    std::string out;
    for (const char* e : list) {
        if (!out.empty()) out += '/';
        out += e;
    }
    return out;
}

// Caps are whole MiB; callers multiply by `kMiB`, so an image may have 10 * 1048576 = 10485760
// bytes. The 0 after the switch serves only a value outside the enum and would refuse any file
// that is not empty.
std::uint64_t cap_mib(Kind kind) {
    switch (kind) {
        case Kind::image: return 10;
        case Kind::video: return 256;
        case Kind::file: return 25;
    }
    return 0;
}

std::string_view label(Kind kind) {
    switch (kind) {
        case Kind::image: return "image attachments";
        case Kind::video: return "video attachments";
        case Kind::file: return "file attachments";
    }
    return "";
}

// Runs twice per upload: in `check` on the stat size and in `send` on the bytes really read. A
// size equal to the cap passes. One byte more is refused, though rounding to one decimal then
// shows it as "10.0 MB" for an image.
void check_size(const std::string& path, Kind kind, std::uint64_t size) {
    if (size <= cap_mib(kind) * kMiB) return;
    throw Error(fmt::format("{} is {:.1f} MB; {} cap at {} MB (the server would 413). Shrink it first", path,
                            static_cast<double>(size) / static_cast<double>(kMiB), label(kind), cap_mib(kind)));
}

// The last path component as written (no normalisation: "a/" has none).
std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A presigned content type goes into the storage request as a header value:
// any control character could end the header early or start another one.
bool has_control_char(std::string_view value) {
    for (const unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Three steps that must stay in order: presign, PUT to the storage address, confirm. A refused
// presign is returned as it came, and so is the confirm answer, so the caller judges both alike. A
// failed PUT throws here instead, because its answer does not come from the registry.
client::Response upload_video(const client::DuvuClient& client, std::string_view segment, const std::string& name,
                              const std::string& bytes) {
    Json presign_body = Json::object();
    presign_body["filename"] = name;
    // Counted from the same buffer that is PUT below, so the announced size and the sent size
    // agree even if the file on disk changes in between.
    presign_body["bytes"] = static_cast<std::uint64_t>(bytes.size());
    auto presign = client.send_raw("POST", fmt::format("/api/pages/{}/attachments/videos/presign", segment),
                                   std::move(presign_body));
    if (!is_success(presign.status)) return presign;
    auto tok = read::text(&presign.body, "token");
    if (!tok) throw Error("video presign returned no token");
    auto url = read::text(&presign.body, "upload_url");
    if (!url) throw Error("video presign returned no upload_url");
    // The type is settled once, checked, and then sent unchanged: the signature covers it, so a
    // PUT with another type would fail.
    const std::string content_type = read::text(&presign.body, "content_type").value_or("application/octet-stream");
    if (has_control_char(content_type))
        throw Error(
            "video presign returned a content_type with control characters; refusing to send it to the "
            "storage host");
    auto put = client.put_presigned(*url, content_type, bytes);
    if (!is_success(put.status))
        throw Error(
            fmt::format("presigned video upload PUT failed: HTTP {} {}. The signature binds the exact byte "
                        "count and content type and expires in ~15 minutes; if the file changed since presign "
                        "or the link aged out, just re-run the command",
                        put.status, first_line(put.text)));
    // Reached only after the PUT succeeded. The presign token tells the registry which upload is
    // being confirmed.
    Json confirm_body = Json::object();
    confirm_body["token"] = *tok;
    confirm_body["filename"] = name;
    return client.send_raw("POST", fmt::format("/api/pages/{}/attachments/videos/confirm", segment),
                           std::move(confirm_body));
}

// Shared loop behind the image and file variants: `link_text` turns a path into the visible text,
// `link` turns text and address into markdown. Uploads run one by one in the given order. If one
// fails, the earlier files are already in the store and the text built so far is dropped.
template <class LinkText, class Link>
std::string embed(const client::DuvuClient& client, std::string_view segment, const std::optional<std::string>& body,
                  const std::vector<std::string>& paths, LinkText link_text, Link link) {
    std::optional<std::string> out;
    // A body of nothing but whitespace leaves `out` unset, so the first link opens the text
    // without blank lines before it. Any other body is kept untrimmed.
    if (body && text::trim(*body).size() > 0) out = *body;
    std::vector<Checked> checked;
    checked.reserve(paths.size());
    for (const auto& path : paths) checked.push_back(check(path));
    for (const auto& file : checked) {
        const std::string shown = link_text(file.path);
        Json result = upload(client, segment, file);
        auto url = read::text(&result, "url");
        if (!url) throw Error("attachment upload succeeded but returned no url");
        std::string line = link(shown, *url);
        // Body "Hi" and one link give "Hi", a blank line, then the link; a second link follows
        // after another blank line.
        out = out ? fmt::format("{}\n\n{}", *out, line) : line;
    }
    return out.value_or("");
}

}  // namespace

std::optional<std::string_view> mime_for(std::string_view path) {
    // Works on the whole path, unlike `extension_of`: a bare "png" counts as image/png here, while
    // "v1.2/png" is cut to "2/png" and has no type.
    const auto dot = path.rfind('.');
    const std::string ext = text::to_lower(
        text::lossy_utf8(dot == std::string_view::npos ? path : path.substr(dot + 1)));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return std::nullopt;
}

std::string extension_of(std::string_view path) {
    // The folder part goes first, so a dot in a folder name is not taken for an extension:
    // "v1.2/log" has none.
    const std::string_view name = file_name(path);
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".png" gives "", and so does "a."
    // through the empty rest after its dot.
    if (dot == std::string_view::npos || dot == 0) return "";
    return text::to_lower(text::lossy_utf8(name.substr(dot + 1)));
}

std::string upload_name(std::string_view path) {
    const std::string_view name = file_name(path);
    return name.empty() ? "image" : text::lossy_utf8(name);
}

// The extension decides the kind, and the kind decides the cap, so the name is judged before the
// disk is touched. A wrong type is therefore reported even for a file that does not exist.
Checked check(std::string_view path_text) {
    const std::string path(path_text);
    const std::string ext = extension_of(path);
    Kind kind;
    if (listed(kImageExts, ext))
        kind = Kind::image;
    else if (listed(kVideoExts, ext))
        kind = Kind::video;
    else if (listed(kFileExts, ext))
        kind = Kind::file;
    else
        throw Error(
            fmt::format("{}: '.{}' is not an accepted attachment type (no SVG, deliberately: SVG is "
                        "scriptable); the server would reject this as BAD_ATTACHMENT_TYPE. Images: {}. "
                        "Videos: {}. Files: {}",
                        path, ext, joined(kImageExts), joined(kVideoExts), joined(kFileExts)));
    // The size comes from stat so an oversized file is refused without being
    // read into memory.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes with the size of its target.
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, "reading attachment " + path);
    // Only a regular file has a size to check: a device or a pipe named like
    // an attachment could be read without end, a folder not at all.
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "reading attachment " + path);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("reading attachment {}: not a regular file", path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    check_size(path, kind, size);
    return {path, kind, size};
}

// Stops at `limit` without a sign that more was left, so a caller that must notice an oversized
// file asks for one byte more than it allows, as `send` does.
std::string read_local(const std::string& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    std::string bytes;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        // Cannot wrap below zero: every read is capped at `room`, so `bytes` never grows past
        // `limit`.
        const std::uint64_t room = limit - bytes.size();
        if (room == 0) break;
        const ssize_t n = core::fs::retry_interrupted([&] {
            return ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room)));
        });
        if (n < 0) {
            // Saved before the close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw Error(os_error_text(err));
        }
        // Zero bytes means end of file; a short read merely goes round the loop again.
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::string_view first_line(std::string_view body) {
    const auto lf = body.find('\n');
    // Text without a line feed comes back whole, even with a carriage return at its end;
    // "Denied\r\nmore" gives "Denied".
    if (lf == std::string_view::npos) return body;
    std::string_view line = body.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Sent send(const client::DuvuClient& client, std::string_view segment, const Checked& file) {
    // One byte past the cap is enough to refuse a file that grew since it
    // was checked; reading stops there.
    std::string bytes = with_context("reading attachment " + file.path,
                                     [&] { return read_local(file.path, cap_mib(file.kind) * kMiB + 1); });
    // Judges the bytes in hand, not the earlier stat. For a file that grew, the message reports
    // the cap plus one byte, since reading stopped there, and not its full size.
    check_size(file.path, file.kind, bytes.size());
    const std::string name = upload_name(file.path);
    client::Response answer;
    if (file.kind == Kind::video) {
        answer = upload_video(client, segment, name, bytes);
    } else {
        client::MultipartForm form;
        // Plain files get no type here, so their part is added without one. The form takes over
        // the buffer, and `bytes` must not be used after the move.
        auto type = mime_for(file.path);
        form.file("file", name, std::move(bytes), type ? std::optional<std::string>(std::string(*type)) : std::nullopt);
        answer = client.post_multipart(fmt::format("/api/pages/{}/attachments", segment), form);
    }
    // Also false when a video was refused at the presign step, as `upload_video` hands that answer
    // back unchanged.
    const bool ok = is_success(answer.status);
    return {ok, std::move(answer)};
}

Json upload(const client::DuvuClient& client, std::string_view segment, const Checked& file) {
    return ok_body(send(client, segment, file).answer);
}

std::string embed_images(const client::DuvuClient& client, std::string_view segment,
                         const std::optional<std::string>& body, const std::vector<std::string>& images) {
    return embed(
        client, segment, body, images,
        [](const std::string& path) {
            // Only the last extension is dropped: "shots/a.b.png" is shown as "a.b".
            const std::string stem = text::lossy_utf8(std::filesystem::path(path).stem().native());
            return stem.empty() ? std::string("image") : stem;
        },
        [](const std::string& shown, const std::string& url) { return fmt::format("![{}]({})", shown, url); });
}

std::string embed_files(const client::DuvuClient& client, std::string_view segment,
                        const std::optional<std::string>& body, const std::vector<std::string>& files) {
    return embed(
        client, segment, body, files,
        [](const std::string& path) {
            // The extension stays in the text, so "out/board.zip" is linked as "board.zip".
            const std::string name = text::lossy_utf8(file_name(path));
            return name.empty() ? std::string("file") : name;
        },
        [](const std::string& shown, const std::string& url) { return fmt::format("[{}]({})", shown, url); });
}

// Images and files go through separate `embed` calls, and each checks only its own list; the loop
// over both lists covers them together. Its results are discarded, and every file is checked again
// inside `embed`.
std::string with_attachments(const client::DuvuClient& client, std::string_view page,
                             const std::optional<std::string>& body, const std::vector<std::string>& images,
                             const std::vector<std::string>& files) {
    const std::string segment = common::pkg_path_segment(page);
    // Every attachment is checked before the first upload, so a missing
    // --file does not leave the images in the page's store with nothing
    // posted that links them.
    for (const auto* list : {&images, &files})
        for (const auto& path : *list) check(path);
    // The inner call runs first, and its result is the body for the files. "Hi" with a.png and
    // b.zip becomes "Hi", the image link and the file link, parted by blank lines. An empty list
    // sends no request.
    return embed_files(client, segment, embed_images(client, segment, body, images), files);
}

// A given page is returned as typed, without a request. Otherwise both owner and slug must be in
// the view; if either is missing, the user is asked for --page, as half a reference names no page.
std::string page_for_image(const client::DuvuClient& client, const std::optional<std::string>& page,
                           std::string_view view_route, std::string_view noun) {
    if (page) return *page;
    const Json view = get_ok(client, std::string(view_route));
    const Json* owner_page = read::member(view, "page");
    auto owner = owner_page ? read::text(owner_page, "owner") : std::nullopt;
    auto slug = owner_page ? read::text(owner_page, "slug") : std::nullopt;
    if (owner && slug) return fmt::format("{}/{}", *owner, *slug);
    throw Error(fmt::format(
        "--image needs the page for this {}: pass --page <owner>/<slug> (its view does not expose the page)", noun));
}

}  // namespace vorl_duvu::commands::attach
