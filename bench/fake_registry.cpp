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

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <httplib.h>

int main(int argc, char** argv) {
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    if (argc == 3) {
        const std::string file = argv[1];
        const std::string listing = std::string(
                                        R"({"assets":[{"filename":"asset.bin","platform":"linux","arch":"x64",)") +
                                    R"("download_url":"/dl/asset","sha256":"sha256-)" + argv[2] + R"("}]})";
        server.Get("/api/packages/acme/tool/1.0/assets", [listing](const httplib::Request&, httplib::Response& res) {
            res.set_content(listing, "application/json");
        });
        server.Get("/dl/asset", [file](const httplib::Request&, httplib::Response& res) {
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
    server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok": true, "source": "bench"})", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
