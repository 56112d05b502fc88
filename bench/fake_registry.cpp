// A standalone stand-in for the registry, for benchmarks: answers every GET
// with a small JSON object, on 127.0.0.1 and a free port, which it prints on
// its first line. Runs until killed.

#include <cstdio>

#include <httplib.h>

int main() {
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok": true, "source": "bench"})", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
