#pragma once
// Display titles suggested for slugs: Title Case words, with the usual
// initialisms in capitals ("usb-c-hub" → "USB C Hub").

#include <string>
#include <string_view>

namespace vorl_duvu::core {

// The words of `slug` (split at "-", "_" and spaces, empty pieces dropped),
// each through humanize_token, joined with one space.
std::string humanize_title(std::string_view slug);

// One word: its special form ("pcb" → "PCB") or its first character
// upper-cased (full mapping: "ß" → "SS") before the rest lower-cased.
std::string humanize_token(std::string_view word);

}  // namespace vorl_duvu::core
