// The settings reference lists every setting the machine knows, and no
// other: a setting added to the code without its row, or a row left
// behind, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "boot.h"

namespace {

std::set<std::string> documented(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::set<std::string> names;
  std::string line;
  bool in_table = false;
  const std::regex name("`(PC_[A-Z0-9_]+)`");
  const std::regex range("`PC_COM([1-4])`\\.\\.`PC_COM([1-4])`");
  while (std::getline(in, line)) {
    if (line.rfind("| setting |", 0) == 0) in_table = true;
    else if (in_table && line.rfind("|", 0) != 0) break;
    if (!in_table || line.rfind("| [", 0) != 0) continue;
    std::string first = line.substr(0, line.find(" | "));
    std::smatch m;
    if (std::regex_search(first, m, range))
      for (int n = std::stoi(m[1]); n <= std::stoi(m[2]); ++n)
        names.insert("PC_COM" + std::to_string(n));
    for (auto it = std::sregex_iterator(first.begin(), first.end(), name);
         it != std::sregex_iterator(); ++it)
      names.insert((*it)[1]);
  }
  return names;
}

TEST(SettingsReference, ListsExactlyTheMachinesSettings) {
  std::set<std::string> known(pc::setting_names().begin(), pc::setting_names().end());
  std::set<std::string> doc = documented(SETTINGS_MD);
  for (const auto& n : known) EXPECT_TRUE(doc.count(n)) << n << " has no row in docs/settings.md";
  for (const auto& n : doc) EXPECT_TRUE(known.count(n)) << n << " is in docs/settings.md but no setting";
}

}  // namespace
