#pragma once
// One fuzz target: a function of the input bytes that returns when the input
// was handled as the code promises, and stops the process otherwise (a crash,
// a sanitizer report, an exception nobody documents, or `expect` failing).
//
// Built for libFuzzer (ZUVU_FUZZ_LIBFUZZER), a target's file is the fuzzer's
// entry point. Built for the test run, every target registers itself with the
// corpus replayer instead, so one executable replays all seed corpora.
//
//   ZUVU_FUZZ_TARGET(semver) {
//       const auto v = core::semver::parse(input);
//       ...
//   }

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vorl_duvu::fuzz {

using Target = void (*)(std::string_view input);

// Replay build only: makes `target` known under `name`.
bool register_target(const char* name, Target target);

// Reports `what` on standard error and aborts when a property does not hold.
void expect(bool holds, const char* what);

// The input cut at every `separator`, for targets that take several texts
// (a pattern and a path, a version and a range); empty pieces are kept.
std::vector<std::string_view> pieces(std::string_view input, char separator);

// A fresh folder under the temporary directory, for a target that writes files.
std::filesystem::path scratch_folder(std::string_view name);

// For a target that let an unpacker write into `box`, a folder of `root`
// beside `archive`: checks that `root` holds those two and nothing else (no
// write escaped the box) and that no link in the box leads out of it, then
// removes the box with everything in it.
void expect_only_box_written(const std::filesystem::path& root, const std::filesystem::path& archive,
                             const std::filesystem::path& box);

}  // namespace vorl_duvu::fuzz

#if defined(ZUVU_FUZZ_LIBFUZZER)
#define ZUVU_FUZZ_TARGET(name)                                                                \
    static void zuvu_fuzz_target_##name(std::string_view input);                              \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {       \
        zuvu_fuzz_target_##name(std::string_view(reinterpret_cast<const char*>(data), size)); \
        return 0;                                                                             \
    }                                                                                         \
    static void zuvu_fuzz_target_##name(std::string_view input)
#else
#define ZUVU_FUZZ_TARGET(name)                                                                           \
    static void zuvu_fuzz_target_##name(std::string_view input);                                         \
    [[maybe_unused]] static const bool zuvu_fuzz_registered_##name = ::vorl_duvu::fuzz::register_target( \
        #name, zuvu_fuzz_target_##name);                                                                 \
    static void zuvu_fuzz_target_##name(std::string_view input)
#endif
