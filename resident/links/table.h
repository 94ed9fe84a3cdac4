// The table of links: a row for each, from which the settings parser
// reads PC_LAN and PC_LINK and the stack builds the link they pick
// (links/factory.cpp). A new link is a file of its own and one row.
#pragma once

#include <memory>
#include <string>

#include "link.h"

namespace resident::links {

struct LinkRow {
  const char* setting;  // the setting that picks it: PC_LAN or PC_LINK
  const char* name;     // its LinkSetting::kind, and what its text starts with
  bool any_case;        // the name read in any case
  const char* form;     // its text, as a refusal says it ("vde:DIR")
  const char* note;     // what the form's words mean, or nullptr
  // Reads what follows "name:" (empty for the name alone) into *out.
  bool (*parse)(const std::string& rest, LinkSetting* out);
  // Builds it; nullptr where nothing is built (PC_LINK=lan, a settings check).
  std::unique_ptr<Link> (*make)(const Settings& s, LinkHost& host, std::string* error);
};

// The row of this kind, or nullptr.
const LinkRow* find_link(const std::string& kind);
// Reads the text of `setting` (PC_LAN or PC_LINK) into *out through the
// rows of that setting; false, and *out as it was, when none reads it.
bool parse_link(const char* setting, const char* text, LinkSetting* out);
// What the setting takes, for its refusal: "slirp or vde:DIR (DIR: ...)".
std::string link_forms(const char* setting);

}  // namespace resident::links
