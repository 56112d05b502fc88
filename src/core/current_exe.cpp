/*
 * Reads the running program's path from Linux's /proc/self/exe link, doubling the buffer until the
 * answer surely fits.
 */
#include "core/current_exe.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "core/error.hpp"

namespace vorl_duvu::core {

std::filesystem::path current_exe() {
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) throw Error(os_error_text(errno));
        // readlink truncates silently, so only a count below the buffer size proves the path
        // whole; exactly 4096 bytes means another try with 8192.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(buf);
        }
        // Possibly cut off: try again with more room.
        if (buf.size() >= (1u << 20)) throw Error(os_error_text(ENAMETOOLONG));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace vorl_duvu::core
