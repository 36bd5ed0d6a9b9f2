/*
 * Decodes the PNG bytes linked into the program into 8-bit RGBA pixels with stb_image, then hands
 * them out either as a shared read-only AppIcon or as an OpenGL texture. Each of the two paths
 * decodes afresh through decode_app_icon, and any decoding failure prints the decoder's reason and
 * aborts. The texture's name travels as std::uintptr_t and goes back to free_logo_texture to be
 * deleted.
 */
#include "branding/app_icon.hpp"

#include <GL/gl.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantrell::embedded {
extern const unsigned char app_icon_png[];
extern const std::size_t app_icon_png_size;
}  // namespace vantrell::embedded

namespace vantrell {

const std::span<const std::uint8_t> APP_ICON_PNG(embedded::app_icon_png, embedded::app_icon_png_size);

namespace {

[[noreturn]] void icon_is_broken(const char* reason) {
    std::fprintf(stderr, "The build-generated application icon must be a valid PNG: %s\n", reason);
    std::abort();
}

AppIcon decode_app_icon() {
    // stb_image takes the length as an int, so a larger buffer could not be passed without
    // truncating its size.
    if (APP_ICON_PNG.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        icon_is_broken("picture too large");
    }
    int width = 0, height = 0, channels = 0;
    // Asking for 4 channels makes stb_image expand the picture to RGBA, so the buffer holds
    // width*height*4 bytes whatever `channels` reports.
    stbi_uc* pixels = stbi_load_from_memory(APP_ICON_PNG.data(), static_cast<int>(APP_ICON_PNG.size()), &width,
                                            &height, &channels, 4);
    if (pixels == nullptr) icon_is_broken(stbi_failure_reason());
    AppIcon icon;
    icon.width = width;
    icon.height = height;
    // The product is taken in size_t so it cannot overflow int; a 256 by 256 picture gives 262144
    // bytes.
    icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return icon;
}

}  // namespace

std::shared_ptr<const AppIcon> load_app_icon() { return std::make_shared<const AppIcon>(decode_app_icon()); }

std::uintptr_t load_logo_texture() {
    const AppIcon icon = decode_app_icon();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, icon.width, icon.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, icon.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

void free_logo_texture(std::uintptr_t texture) {
    // 0 stands for no texture and is skipped.
    if (texture == 0) return;
    const auto name = static_cast<GLuint>(texture);
    glDeleteTextures(1, &name);
}

}  // namespace vantrell
