// The declared page verbs whose bodies are not part of this build yet: each
// answers with the "not available in this build" error until its body lands
// and its line here goes.

#include "commands/page/page.hpp"

namespace vorl_duvu::commands::page {

void hero(const client::DuvuClient&, const Hero&) { not_built("page hero"); }
void visibility(const client::DuvuClient&, const Visibility&) { not_built("page visibility"); }
void attach(const client::DuvuClient&, const Attach&) { not_built("page attach"); }
void render(const client::DuvuClient&, const Render&) { not_built("page render"); }

}  // namespace vorl_duvu::commands::page
