#pragma once
// The names of the program's temporaries (core/temporary.hpp), recognised
// here alone, and the process ids they carry.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace vorl_duvu::core::fs {

// The program's temporary names:
//   ".zuvu-zuzi-{pid}-{n}.part"      a file or folder beside its final name
//                                    (".zuvu-zuzi-{pid}-m{n}.part" of earlier runs)
//   ".zuvu-zuzi-stage-{pid}-{6}"     an archive's staging folder
//   "zuvu-zuzi-{kind}-{pid}-{6}.part" an archive in the temporary folder
//   ".{file}.tmp-{6}"                a file the program names itself, being replaced
//   ".zuvu-zuzi-gone-{pid}-{n}"      the private folder of a removal (`remove_proved`)
// ({6}: six letters or digits).

// The process id one of the program's temporary names carries, none for
// any other name: the one recogniser of those names.
std::optional<pid_t> program_temporary_pid(std::string_view name);

// This process's id as the names carry it, remembered once the names first
// ask for it (a fork's child asks again); async-signal-safe: asks the
// kernel where the id is not known yet.
pid_t own_pid() noexcept;

// Whether the writer named by the process id `pid` in a temporary's name
// still runs, for the entry `st`. This process counts as running.
bool writer_may_run(pid_t pid, const struct stat& st);

// Whether `name` is the private folder of a removal (`remove_proved`).
bool is_gone_folder(std::string_view name);

// Whether `name` is one of the program's temporary names carrying a
// process id (all but ".{file}.tmp-{6}").
bool is_program_temporary(std::string_view name);
// The file a ".{file}.tmp-" and six letters or digits stands beside, the
// copy being written to replace it: `file` (which may itself be one of the
// program's names, a kept copy's ".{state file}.before-{pid}" among them);
// none for any other name.
std::optional<std::string_view> temporary_copy_target(std::string_view name);
// Whether `name` is ".{file}.tmp-" and six letters or digits.
bool is_temporary_copy_of(std::string_view name, std::string_view file);
// A fresh ".zuvu-zuzi-{pid}-{n}.part" of this process (its counter never
// repeats within the run).
std::string next_temporary_name();
// `head`, six random letters or digits, and `tail`.
std::string random_name(std::string_view head, std::string_view tail);
// How many hexadecimal digits a `random_token` has.
inline constexpr std::size_t kTokenDigits = 32;
// A fresh token of kTokenDigits hexadecimal digits from the kernel's random
// source, for a run to write into what it makes and know it by later,
// whatever numbers a file system gives it then; none where the kernel gives
// none.
std::optional<std::string> random_token();
// Whether `text` is such a token.
bool is_random_token(std::string_view text);

}  // namespace vorl_duvu::core::fs
