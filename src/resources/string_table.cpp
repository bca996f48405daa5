// The Linux string table: the texts of texts.h converted from UTF-8 to code page 1252 at compile
// time, so the host gets the same bytes as from the Windows resources through LoadStringA.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "resources/texts.h"

namespace {

// The version resource's strings must say what its numbers say ("2, 0, 0, 0").
constexpr bool VersionTextMatches(std::string_view text, const int (&parts)[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.substr(at, 2) != ", ") return false;
      at += 2;
    }
    int value = 0;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
    if (at == start || value != parts[i]) return false;
  }
  return at == text.size();
}
static_assert(VersionTextMatches(PRENDLE_VERSION_TEXT, {PRENDLE_VERSION_MAJOR, PRENDLE_VERSION_MINOR,
                                                       PRENDLE_VERSION_PATCH, PRENDLE_VERSION_BUILD}));

}  // namespace

#ifndef _WIN32

#include "resources/string_table.h"

namespace {

// Code page 1252 bytes 0x80 to 0x9F; 0 marks the five bytes the code page leaves unassigned.
constexpr char32_t g_cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A character with no code page 1252 byte becomes '?', as the system's conversion does.
constexpr unsigned char ToCp1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  for (int i = 0; i < 32; ++i)
    if (g_cp1252High[i] != 0 && g_cp1252High[i] == c) return static_cast<unsigned char>(0x80 + i);
  return '?';
}

template <std::size_t N>
struct Cp1252Text {
  char bytes[N]{};
  int length = 0;
};

// Decodes well-formed UTF-8 (the texts are ours; a malformed one fails the build through the
// static_asserts below rather than at run time).
template <std::size_t N>
constexpr Cp1252Text<N> FromUtf8(const char (&utf8)[N]) {
  Cp1252Text<N> text;
  std::size_t i = 0;
  while (i + 1 < N) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    ++i;
    for (; extra > 0 && i + 1 < N; --extra, ++i) c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    text.bytes[text.length++] = static_cast<char>(ToCp1252(c));
  }
  return text;
}

constexpr auto g_effectName = FromUtf8(PRENDLE_TEXT_EFFECT_NAME);
constexpr auto g_category = FromUtf8(PRENDLE_TEXT_CATEGORY);
constexpr auto g_description = FromUtf8(PRENDLE_TEXT_DESCRIPTION);

// Each text fits its EffInfo field whole (sizes 20, 25 and 129 with the NUL).
static_assert(g_effectName.length == 11 && g_effectName.length < 20);
static_assert(g_category.length == 2 && g_category.length < 25);
static_assert(g_description.length == 80 && g_description.length < 129);
static_assert(static_cast<unsigned char>(g_description.bytes[9]) == 0xEE, "\"î\" must be one byte");

struct Entry {
  unsigned int id;
  const char* bytes;
  int length;
};

constexpr Entry g_stringTable[] = {
    {PRENDLE_IDS_EFFECT_NAME, g_effectName.bytes, g_effectName.length},
    {PRENDLE_IDS_CATEGORY, g_category.bytes, g_category.length},
    {PRENDLE_IDS_DESCRIPTION, g_description.bytes, g_description.length},
};

}  // namespace

int LoadStringA(HINSTANCE, unsigned int id, char* buffer, int bufferSize) {
  if (buffer == nullptr || bufferSize <= 0) return 0;
  for (const Entry& entry : g_stringTable) {
    if (entry.id != id) continue;
    const int length = entry.length < bufferSize - 1 ? entry.length : bufferSize - 1;
    std::memcpy(buffer, entry.bytes, static_cast<std::size_t>(length));
    buffer[length] = '\0';
    return length;
  }
  buffer[0] = '\0';
  return 0;
}

#endif
