#pragma once

// The title bar at the top of the window: logo, product name, byline, caption and tagline.

#include <cstdint>

namespace vantrell {

// The whole top panel's contents; `logo` is the texture of load_logo_texture.
void show_top_bar(std::uintptr_t logo);
// The row with the logo, the name in two runs, the byline and the right-aligned caption.
void show_title_row(std::uintptr_t logo);
// The small dimmed caption at the right end of the title row.
void show_header_caption();

}  // namespace vantrell
