#pragma once

// The application picture stored in the program: the window icon and the title bar's logo.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantrell {

// The PNG bytes the build drew and embedded: a 256 by 256 RGBA circular badge.
extern const std::span<const std::uint8_t> APP_ICON_PNG;

// A decoded picture: 8-bit RGBA rows, top row first, straight alpha.
struct AppIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes APP_ICON_PNG. The embedded picture always decodes, so a failure is a broken build:
// the program stops with "The build-generated application icon must be a valid PNG" and the
// decoder's reason.
[[nodiscard]] std::shared_ptr<const AppIcon> load_app_icon();

// Decodes the picture into an OpenGL texture (linear filtering, clamped edges, no mipmaps) and
// returns its name. Needs the window's current OpenGL context.
[[nodiscard]] std::uintptr_t load_logo_texture();

// Frees a texture made by load_logo_texture; 0 is ignored.
void free_logo_texture(std::uintptr_t texture);

}  // namespace vantrell
