#include "values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lower.h"
#include "prendle/vfx.h"

namespace {

// The whole text as a finite double, or nullopt ("nan", "inf", "1e999", "2x" are none).
std::optional<double> ParseFinite(const std::string& text) {
  // strtod skips leading blanks by itself, so " 5" has to be refused here; "5 " fails the end
  // check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of neighbours.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap costs one, so "dwon" is 1 from "down", where two substitutions would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string PlainNumber(double value) {
  char text[32];
  // Whole numbers in full (1000000, not 1e+06); others to six figures.
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string CheckNumber(const std::string& text, double low, bool lowOpen, double high, const std::string& unit) {
  // With low 0, lowOpen and high 10 in seconds this reads "above 0 up to 10 seconds". An accepted
  // number returns an empty string.
  const std::string range = (lowOpen ? "above " : "from ") + PlainNumber(low) + (lowOpen ? " up to " : " to ") +
                            PlainNumber(high) + (unit.empty() ? "" : " " + unit);
  const auto value = ParseFinite(text);
  if (!value) return "'" + text + "' is not a number; give one " + range;
  if (*value < low || (lowOpen && *value == low) || *value > high) return text + " is out of range; give a number " + range;
  return {};
}

std::optional<double> ParseFrameRate(const std::string& text) {
  const auto slash = text.find('/');
  double rate = 0;
  if (slash != std::string::npos) {
    const auto num = ParseFinite(text.substr(0, slash));
    const auto den = ParseFinite(text.substr(slash + 1));
    // A negative numerator gets past this and is refused by the final check, as is a quotient that
    // overflows.
    if (!num || !den || *den <= 0) return std::nullopt;
    rate = *num / *den;
  } else {
    const auto value = ParseFinite(text);
    if (!value) return std::nullopt;
    rate = *value;
    // 29.97 is how people write 30000/1001: any decimal within rounding of its three or more
    // significant figures of N / 1.001 is taken as that rate.
    const double whole = std::round(rate * 1.001);
    // 29.97 gives whole 30, and 30 / 1.001 is 29.97003, so it becomes 30000/1001; 29.5 is too far
    // off and stays. Whole rates are left out because 5 is itself within 0.0051 of 5 / 1.001.
    // Fractions are never adjusted.
    if (rate != std::round(rate) && whole >= 1 && std::fabs(rate - whole / 1.001) < 0.0051)
      rate = whole * 1000.0 / 1001.0;
  }
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return rate;
}

bool ParseSize(const std::string& text, int& width, int& height) {
  const auto x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  const std::string widthText = text.substr(0, x);
  const std::string heightText = text.substr(x + 1);
  // Digits only: strtod would also take "0x10" or "1e3".
  for (const std::string* side : {&widthText, &heightText})
    if (side->empty() || side->size() > 5 || side->find_first_not_of("0123456789") != std::string::npos) return false;
  const auto w = ParseFinite(widthText);
  const auto h = ParseFinite(heightText);
  if (!w || !h) return false;
  // width and height are written only after both sides pass, so a failed call leaves them
  // untouched.
  if (*w < 1 || *h < 1 || *w > 16384 || *h > 16384) return false;
  width = static_cast<int>(*w);
  height = static_cast<int>(*h);
  return true;
}

// The directions are the public table's, read as every host reads them.
std::optional<uint32_t> ParseDirection(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const int index = vxDirectionFromText(text.c_str());
  if (index < 0) return std::nullopt;
  return vxDirectionNames[index].flags;
}

std::string DirectionName(uint32_t flags) {
  for (const VxDirectionName& d : vxDirectionNames)
    if (d.flags == flags) return d.name;
  return {};
}

std::string DirectionList() {
  std::string list;
  for (int i = 0; i < VX_DIRECTION_COUNT; ++i)
    list += std::string(vxDirectionNames[i].name) + (i + 2 < VX_DIRECTION_COUNT ? ", " : i + 1 < VX_DIRECTION_COUNT ? " or " : "");
  return list;
}

std::string ClosestDirection(const std::string& text) {
  std::vector<std::string> names;
  for (const VxDirectionName& d : vxDirectionNames) names.push_back(d.name);
  return ClosestName(text, names);
}

std::string ClosestName(const std::string& word, const std::vector<std::string>& names) {
  const std::string typed = Lower(word);
  // Dashes don't count, so "--x" has one letter and can match only exactly.
  const size_t letters = std::count_if(typed.begin(), typed.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  std::string best;
  size_t bestDistance = 0;
  for (const auto& name : names) {
    const std::string candidate = Lower(name);
    // A shortened name ("--dur") is as good a guess as a misspelt one.
    const bool prefix = letters >= 2 && candidate.compare(0, typed.size(), typed) == 0;
    const size_t distance = prefix ? 1 : EditDistance(typed, candidate);
    // Strictly less, so the earlier name wins a tie: "up-" is 1 from "up" and also a prefix of
    // "up-left", and gives "up".
    if (best.empty() || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  // Up to one mistake in three letters, at least one; a single letter is too little to guess from.
  const size_t allowed = letters < 2 ? 0 : std::max<size_t>(1, letters / 3);
  // "dwon-left" has eight letters, which allows two mistakes; its one swap is accepted.
  return !best.empty() && bestDistance <= allowed ? best : std::string();
}
