// The icon the build drew and embedded: an 8-bit RGBA PNG of 256 by 256 with transparent corners.

#include "branding/app_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace vantrell {
namespace {

TEST(AppIcon, IsARgbaPngWithTransparentCorners) {
    // Signature, then IHDR: width, height, bit depth 8, colour type 6 (RGBA).
    constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GT(APP_ICON_PNG.size(), 33u);
    EXPECT_TRUE(std::equal(kSignature.begin(), kSignature.end(), APP_ICON_PNG.begin()));
    EXPECT_EQ(APP_ICON_PNG[24], 8);
    EXPECT_EQ(APP_ICON_PNG[25], 6);

    const auto icon = load_app_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
    auto alpha = [&](int x, int y) { return icon->rgba[(static_cast<std::size_t>(y) * 256 + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0, 0}, std::pair{255, 0}, std::pair{0, 255}, std::pair{255, 255}}) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    }
    EXPECT_EQ(alpha(128, 128), 255);
    std::size_t transparent = 0;
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) transparent += icon->rgba[i] == 0 ? 1 : 0;
    const double share = static_cast<double>(transparent) / (256.0 * 256.0);
    EXPECT_GT(share, 0.40);
    EXPECT_LT(share, 0.50);
}

}  // namespace
}  // namespace vantrell
