// ASCII lower case, for comparing file name extensions.
#pragma once

#include <cctype>
#include <string>

inline std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
