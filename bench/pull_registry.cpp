// A standalone stand-in for the registry serving one page repository of
// 4,000 small files, for the pull benchmark. Three modes:
//   pull_registry serve        listens on 127.0.0.1 and a free port, which it
//                              prints on its first line; runs until killed
//   pull_registry copy DIR     writes the local working copy: every file as
//                              the registry had it before, so the first 1,900
//                              differ from what it serves now
//   pull_registry urls BASE    prints the file URLs of those 1,900, a line each
// The listing is recursive and carries each file's git blob id.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <httplib.h>
#include <openssl/evp.h>

namespace {

constexpr int kFiles = 4000;
constexpr int kChanged = 1900;
constexpr const char* kPage = "/api/pages/acme/bench";

std::string path_of(int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; }
std::string old_content(int i) { return "content of file " + std::to_string(i) + "\n" + std::string(200, 'x'); }
std::string new_content(int i) { return i < kChanged ? "changed " + old_content(i) : old_content(i); }

std::string blob_id(const std::string& bytes) {
    const std::string header = "blob " + std::to_string(bytes.size()) + std::string(1, '\0');
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, header.data(), header.size());
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += {digits[md[i] >> 4], digits[md[i] & 15]};
    return hex;
}

int serve() {
    std::string listing = R"({"recursive": true, "files": [)";
    for (int i = 0; i < kFiles; ++i) {
        if (i) listing += ",";
        listing += R"({"path": ")" + path_of(i) + R"(", "type": "file", "hash": ")" + blob_id(new_content(i)) + "\"}";
    }
    listing += "]}";
    httplib::Server server;
    server.set_keep_alive_max_count(1000000);
    // Without it every answer on a kept-alive connection waits for the delayed ACK.
    server.set_tcp_nodelay(true);
    server.Get(std::string(kPage) + "/files",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(listing, "application/json"); });
    const std::string prefix = std::string(kPage) + "/files/";
    server.Get(prefix + R"(d(\d+)/f(\d+)\.txt)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(new_content(std::stoi(req.matches[2])), "application/octet-stream");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

int copy(const std::filesystem::path& dir) {
    for (int i = 0; i < kFiles; ++i) {
        const auto file = dir / path_of(i);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << old_content(i);
    }
    return 0;
}

int urls(const std::string& base) {
    for (int i = 0; i < kChanged; ++i) std::printf("%s%s/files/%s\n", base.c_str(), kPage, path_of(i).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") return serve();
    if (mode == "copy" && argc > 2) return copy(argv[2]);
    if (mode == "urls" && argc > 2) return urls(argv[2]);
    std::fprintf(stderr, "usage: pull_registry serve | copy DIR | urls BASE\n");
    return 2;
}
