// Draws the application icon, a 256 by 256 RGBA circular badge with transparent corners, and
// writes it as a PNG. The build runs this once and embeds the file in the program.
//
//   make_app_icon OUTPUT.png

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 256;
constexpr int kSamples = 4;            // per axis: 16 samples a pixel smooth the edges
constexpr double kCentre = kSize / 2.0;
constexpr double kBadgeRadius = 107.0;  // leaves about 45% of the square transparent
constexpr double kRingWidth = 9.0;

struct Rgb {
    double r, g, b;
};

constexpr Rgb kAccent{0x4A, 0xDB, 0xBA};
constexpr Rgb kInner{0x11, 0x17, 0x20};
constexpr Rgb kInnerLight{0x1F, 0x2A, 0x38};
constexpr Rgb kNode{0xE8, 0xFF, 0xF9};

struct Point {
    double x, y;
};

// The badge's mark: a V whose three ends are linked nodes.
constexpr Point kLeftTop{80, 84};
constexpr Point kRightTop{176, 84};
constexpr Point kBottom{128, 176};
constexpr double kStrokeHalfWidth = 9.0;
constexpr double kNodeRadius = 15.0;
constexpr double kNodeRim = 5.0;

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return distance(p, Point{a.x + t * dx, a.y + t * dy});
}

// The colour of one sample point, or nothing outside the badge.
bool sample(Point p, Rgb& out) {
    const double r = distance(p, Point{kCentre, kCentre});
    if (r > kBadgeRadius) return false;
    if (r > kBadgeRadius - kRingWidth) {
        out = kAccent;
        return true;
    }
    for (Point node : {kLeftTop, kRightTop, kBottom}) {
        const double d = distance(p, node);
        if (d <= kNodeRadius - kNodeRim) {
            out = kNode;
            return true;
        }
        if (d <= kNodeRadius) {
            out = kAccent;
            return true;
        }
    }
    if (distance_to_segment(p, kLeftTop, kBottom) <= kStrokeHalfWidth ||
        distance_to_segment(p, kRightTop, kBottom) <= kStrokeHalfWidth) {
        out = kAccent;
        return true;
    }
    // A soft light from the upper left gives the inner disk some depth.
    const double t = std::clamp(distance(p, Point{kCentre - 40, kCentre - 50}) / (kBadgeRadius * 1.6), 0.0, 1.0);
    out = Rgb{kInnerLight.r + (kInner.r - kInnerLight.r) * t, kInnerLight.g + (kInner.g - kInnerLight.g) * t,
              kInnerLight.b + (kInner.b - kInnerLight.b) * t};
    return true;
}

std::uint8_t channel(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_app_icon OUTPUT.png\n");
        return 2;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kSize) * kSize * 4, 0);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            Rgb sum{0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    Rgb c{};
                    if (!sample(Point{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples}, c)) continue;
                    sum = Rgb{sum.r + c.r, sum.g + c.g, sum.b + c.b};
                    ++covered;
                }
            }
            std::uint8_t* px = &pixels[(static_cast<std::size_t>(y) * kSize + x) * 4];
            if (covered == 0) continue;  // fully transparent, colour 0
            // Straight (not premultiplied) alpha: the colour is the mean of the covered samples.
            px[0] = channel(sum.r / covered);
            px[1] = channel(sum.g / covered);
            px[2] = channel(sum.b / covered);
            px[3] = channel(255.0 * covered / (kSamples * kSamples));
        }
    }
    if (stbi_write_png(argv[1], kSize, kSize, 4, pixels.data(), kSize * 4) == 0) {
        std::fprintf(stderr, "make_app_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
