#pragma once
// What a folder holds, link by link and byte by byte, to show that a run
// changed nothing outside the folder it was meant to write.
//
//   const auto before = vorl_duvu::test::snapshot(root, {"home/out"});
//   ...run...
//   EXPECT_EQ(vorl_duvu::test::snapshot(root, {"home/out"}), before);

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace vorl_duvu::test {

// Every entry below `dir` by its relative path: "file 0644 <bytes>",
// "folder 0755", "link -> <target>" or "other"; links are never followed.
// Entries at or below a relative path in `skip` are left out.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir, const std::set<std::string>& skip = {});

}  // namespace vorl_duvu::test
