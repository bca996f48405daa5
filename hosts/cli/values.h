// Values as users write them on the command line: numbers checked for range in plain figures, frame
// rates as integers, decimals or fractions, sizes, directions in any case, and the name a mistyped
// word was probably meant to be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A finite number from `low` to `high` (above `low` when `lowOpen`); `unit` follows the figures in
// the message ("seconds", or empty). Returns the one-line reason when `text` is not one.
std::string CheckNumber(const std::string& text, double low, bool lowOpen, double high, const std::string& unit);

// "25", "29.97" or "30000/1001". Decimals that are the NTSC family's rates written short (23.976,
// 29.97, 59.94, ...) mean the exact N * 1000 / 1001 that every tool writes them for.
std::optional<double> ParseFrameRate(const std::string& text);

// "WxH" with both sides from 1 to 16384.
bool ParseSize(const std::string& text, int& width, int& height);

// The direction's flag for a name in any case, with '-', '_', ' ' or nothing between the words
// ("up-left", "UP_LEFT", "UpLeft"), or for its index 0 to 7 in the public direction table, read
// by vxDirectionFromText as in every host; nullopt for anything else.
std::optional<uint32_t> ParseDirection(const std::string& text);
// The canonical name of a direction flag ("up-left").
std::string DirectionName(uint32_t flags);
// "up, down, ... or down-right", for messages.
std::string DirectionList();
// The direction a mistyped name probably means ("dwon-left": "down-left"), or empty.
std::string ClosestDirection(const std::string& text);

// The name in `names` that `word` most probably misspells (a prefix of it, or within a couple of
// typing mistakes), or empty when none is close.
std::string ClosestName(const std::string& word, const std::vector<std::string>& names);

// "%g" of a value, for messages.
std::string PlainNumber(double value);
