#include "support/fake_programs.hpp"

#include <stdexcept>

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

namespace {

// Single-quoted for sh: the only character needing care is the quote itself.
std::string sh_quote(const std::string& s) {
    // For example, it's becomes 'it'\''s': close the quote, add an escaped one, open again.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

FakePrograms::FakePrograms() : dir_("fakes-") {
    stdfs::create_directories(dir());
    stdfs::create_directories(dir_.path() / "data");
}

void FakePrograms::add(const std::string& name, const FakeProgram& program) {
    if (name.empty() || name.find('/') != std::string::npos)
        throw std::invalid_argument("bad fake program name: " + name);
    const stdfs::path data = dir_.path() / "data";
    const stdfs::path log = data / (name + ".log");
    // An existing empty log lets calls() return an empty list for a fake that never ran.
    write_bytes(log, "");
    write_bytes(data / (name + ".out"), program.out);
    write_bytes(data / (name + ".err"), program.err);
    // Log record: the argument count, then each argument, all NUL-terminated;
    // unambiguous whatever the arguments hold (newlines included).
    std::string script = "#!/bin/sh\n";
    // Running the fake gh with "auth token" appends 2, auth, token; running it with no arguments
    // appends a lone 0, so that call still shows.
    script += "printf '%s\\0' \"$#\" \"$@\" >> " + sh_quote(log.string()) + "\n";
    script += "cat " + sh_quote((data / (name + ".out")).string()) + "\n";
    script += "cat " + sh_quote((data / (name + ".err")).string()) + " >&2\n";
    if (program.shell)
        script += *program.shell + "\n";
    else
        script += "exit " + std::to_string(program.exit_code) + "\n";
    write_bytes(dir() / name, script, 0755);
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
    const std::string log = read_bytes(dir_.path() / "data" / (name + ".log"));
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::size_t nul = log.find('\0', pos);
        if (nul == std::string::npos) throw std::runtime_error("truncated log of fake " + name);
        fields.push_back(log.substr(pos, nul - pos));
        pos = nul + 1;
    }
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < fields.size();) {
        // The count tells where one call ends: fields 2, auth, token, 0 give {auth, token} and
        // then {}.
        const std::size_t n = std::stoul(fields[i++]);
        if (i + n > fields.size()) throw std::runtime_error("truncated log of fake " + name);
        out.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                         fields.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return out;
}

}  // namespace vorl_duvu::test
