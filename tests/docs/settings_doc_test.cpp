// The settings reference lists every setting the machine knows, and no
// other: a setting added to the code without its row, or a row left
// behind, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>
#include <string>

#include "boot.h"

namespace {

// The PC_ names in backquotes in a row's first cell; `PC_COM1`..`PC_COM4`
// stands for the four.
std::set<std::string> names_in(const std::string& cell) {
  std::set<std::string> names;
  std::vector<std::string> quoted;
  for (std::size_t at = cell.find('`'); at != std::string::npos;) {
    std::size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(cell.substr(at + 1, end - at - 1));
    at = cell.find('`', end + 1);
  }
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i].rfind("PC_", 0) != 0) continue;
    names.insert(quoted[i]);
    bool range = i + 1 < quoted.size() && cell.find(quoted[i] + "`..`" + quoted[i + 1]) !=
                                              std::string::npos;
    if (range && quoted[i].rfind("PC_COM", 0) == 0)
      for (char n = quoted[i].back(); n <= quoted[i + 1].back(); ++n)
        names.insert(std::string("PC_COM") + n);
  }
  return names;
}

std::set<std::string> documented(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::set<std::string> names;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("| setting |", 0) == 0) in_table = true;
    else if (in_table && line.rfind("|", 0) != 0) break;
    if (!in_table || line.rfind("| [", 0) != 0) continue;
    for (const auto& n : names_in(line.substr(0, line.find(" | ")))) names.insert(n);
  }
  return names;
}

TEST(SettingsReference, ListsExactlyTheMachinesSettings) {
  const std::vector<std::string> names = pc::setting_names();
  std::set<std::string> known(names.begin(), names.end());
  std::set<std::string> doc = documented(SETTINGS_MD);
  for (const auto& n : known) EXPECT_TRUE(doc.count(n)) << n << " has no row in docs/settings.md";
  for (const auto& n : doc) EXPECT_TRUE(known.count(n)) << n << " is in docs/settings.md but no setting";
}

}  // namespace
