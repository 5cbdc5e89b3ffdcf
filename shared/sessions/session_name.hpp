// Which session names may be handed to tmux: the bridge checks them before it runs tmux, and the
// relay before it asks a bridge to.
//
// tmux changes some names silently when it creates a session (':' and '.' become '_', '#' and
// '$' sequences are expanded or escaped, '\', control characters, invalid UTF-8 and other
// non-printable characters are escaped), and such a session could never be found again under the
// name the relay knows. In a target, ':' and '.' separate window and pane, so a name containing
// them would reach another session. tmux also ends a command at any argument that ends in ';',
// so such a name would cut the command short and run what follows as another. All of these are
// refused before tmux runs.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tmux {

// Empty when tmux would create a session called "tmb-" + name under exactly that name;
// otherwise, e.g.: invalid session name "a:b": tmux does not allow ':' or '.'
errs::Error CheckNewSessionName(std::string_view name);

// Empty when name can stand in an exact target: not empty, no ':' or '.', no final ';'. The error
// names what was given, e.g.: invalid session name "tmb-a.b": tmux does not allow ':' or '.'
errs::Error CheckTarget(std::string_view name);

// Empty when a name a bridge lists may be shown to a page as it is: it stands in an exact
// target, and has no control characters, invalid UTF-8, non-printable characters or bidirectional
// controls (which would break or reorder the page's text about it).
errs::Error CheckListedName(std::string_view name);

// name in double quotes, with '"', '\', control characters, invalid UTF-8 and non-printable
// characters written as escapes (\n, \x7f, \u0085), so an error text stays one printable line.
std::string QuoteName(std::string_view name);

}  // namespace tmux
