// A standalone stand-in for the registry, for benchmarks: answers every GET
// with a small JSON object, on 127.0.0.1 and a free port, which it prints on
// its first line. Runs until killed.
//
//   fake_registry                      the small JSON answer only
//   fake_registry FILE SHA256          also one release asset: the listing
//                                      GET /api/packages/acme/tool/1.0/assets
//                                      names it, GET /dl/asset streams FILE
//                                      (read piece by piece, so a sparse
//                                      1 GiB file costs the server no memory)
//   fake_registry install FILE SHA256 [VERSION]
//                                      one unsigned package instead: every
//                                      POST /api/packages/resolve names the
//                                      tarball FILE (integrity sha256-SHA256)
//                                      as VERSION (default 1.0.0),
//                                      GET /dl/pkg.tgz streams it, and every
//                                      other GET answers 404 (no signing key,
//                                      no manifests, no pages)

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <httplib.h>

namespace {

// GET `route` streams `file` piece by piece.
void serve_file(httplib::Server& server, const std::string& route, const std::string& file) {
    server.Get(route, [file](const httplib::Request&, httplib::Response& res) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            res.status = 404;
            return;
        }
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        res.set_content_provider(static_cast<std::size_t>(st.st_size), "application/octet-stream",
                                 [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     return sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
                                 });
    });
}

}  // namespace

int main(int argc, char** argv) {
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    // Answers go out at once: without it each kept-alive answer waits for
    // the client's delayed acknowledgement (about 40 ms).
    server.set_tcp_nodelay(true);
    const bool install = (argc == 4 || argc == 5) && std::string(argv[1]) == "install";
    if (install) {
        const std::string version = argc == 5 ? argv[4] : "1.0.0";
        const std::string resolved = std::string(R"({"resolved":[{"name":"bench","slug":"bench","version":")") +
                                     version + R"(","type":"app",)" +
                                     R"("tarball":"/dl/pkg.tgz","integrity":"sha256-)" + argv[3] + R"("}]})";
        server.Post("/api/packages/resolve", [resolved](const httplib::Request&, httplib::Response& res) {
            res.set_content(resolved, "application/json");
        });
        serve_file(server, "/dl/pkg.tgz", argv[2]);
    } else if (argc == 3) {
        const std::string listing = std::string(
                                        R"({"assets":[{"filename":"asset.bin","platform":"linux","arch":"x64",)") +
                                    R"("download_url":"/dl/asset","sha256":"sha256-)" + argv[2] + R"("}]})";
        server.Get("/api/packages/acme/tool/1.0/assets", [listing](const httplib::Request&, httplib::Response& res) {
            res.set_content(listing, "application/json");
        });
        serve_file(server, "/dl/asset", argv[1]);
    }
    server.Get(R"(/.*)", [install](const httplib::Request&, httplib::Response& res) {
        if (install) {
            res.status = 404;
            res.set_content(R"({"error": "not found"})", "application/json");
            return;
        }
        res.set_content(R"({"ok": true, "source": "bench"})", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
