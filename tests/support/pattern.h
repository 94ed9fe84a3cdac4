// Test data that shows a lost, doubled or reordered byte: n bytes from a
// seeded generator (the same seed gives the same bytes).
#pragma once

#include <cstddef>
#include <random>
#include <string>

inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}
