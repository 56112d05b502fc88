#pragma once
// The switches through which the tests stop, signal or change this program
// at a named point. Each reads its environment variable; unset, nothing
// happens, and none of them ever does more than a signal from outside or a
// power cut could.

#include <string_view>

namespace vorl_duvu::core {

// The tests kill the process at a named step (ZUVU_TEST_CRASH_AT) to show
// what the next run makes of the state it leaves. It only ever kills this
// process, at a point a power cut could too.
void crash_point(std::string_view step);

// The test switch ZUVU_TEST_SIGNAL_AT={signal}:{point} (signal "TERM",
// "INT" or "KILL") sends that signal to the process, as from outside, when
// the program reaches the named point, and waits a moment there
// ("commit:{name}" before a streamed file takes its name,
// "write:{name}" before a written one does, "temporary-made" between a
// temporary's creation and its registration for removal on a signal,
// "move-copy" once a copy across file systems is made).
void signal_point(std::string_view point) noexcept;

// Whether the test switch ZUVU_TEST_SWITCH names `name`
// ("commit-swap:{name}": a hard link swapped in before that commit's
// rename; "exchange-before-removal": the entry `remove_proved` is about to
// remove exchanged with "exchanged" of its folder, as a second user who
// may rename entries there could; "folder-exchange": the same with a
// folder just made, before it is opened; "listing-skips": a removal's
// listing hands over every second name only, as a driver whose listing
// passes over entries while they are removed may; "quarantine-name-taken":
// a copy of another run's put at the first name the quarantine of a skill
// finds free, once it is chosen; "file-put-before-give-back": a file put
// at a delivered file's name between an undo's look and its putting the
// kept copy back; "module-rewritten-after-sum": every file but the
// manifest of a module folder rewritten in place once its tree was summed and found verified).
bool test_switch(std::string_view name) noexcept;

}  // namespace vorl_duvu::core
