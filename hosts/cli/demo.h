// `prendle demo`: a transition between two pictures the program draws itself, rendered through
// the module and written as a PNG sequence, an animated GIF and an H.264 video.
#pragma once

#include <string>

#include "frame.h"

void RunDemo(const std::string& folder, const std::string& module, bool quiet);

// The two built-in pictures.
BgrFrame DrawColourChart(int width, int height);
BgrFrame DrawGradientWithShapes(int width, int height);
