/*
 * Turns a pair of colour code points into serialized ICC profile bytes. Each code is looked up in
 * its table, and lcms2 builds a matrix/curve RGB profile from the primaries and white point, with
 * one parametric curve shared by all three channels. A description such as "BT.709, sRGB transfer"
 * is written, and the profile is saved to memory. An unknown code or any lcms2 failure gives no
 * profile.
 */
#include "core/src/os_decoder/cicp_profile.h"

#include <lcms2.h>

#include <cstring>
#include <memory>
#include <string>

namespace pixmill {
namespace {

struct Primaries {
    int code;
    const char* name;
    double rx, ry, gx, gy, bx, by, wx, wy;
};

// Each row gives CIE xy chromaticities for red, green, blue and white; they are used with a
// luminance of 1.
constexpr Primaries kPrimaries[] = {
    {1, "BT.709", 0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290},
    {4, "BT.470 System M", 0.670, 0.330, 0.210, 0.710, 0.140, 0.080, 0.310, 0.316},
    {5, "BT.470 System B, G", 0.640, 0.330, 0.290, 0.600, 0.150, 0.060, 0.3127, 0.3290},
    {6, "BT.601", 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290},
    {7, "SMPTE 240M", 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290},
    {8, "Generic film", 0.681, 0.319, 0.243, 0.692, 0.145, 0.049, 0.310, 0.316},
    {9, "BT.2020", 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290},
    {11, "DCI-P3", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351},
    {12, "Display P3", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290},
    {22, "EBU Tech 3213-E", 0.630, 0.340, 0.295, 0.605, 0.155, 0.077, 0.3127, 0.3290},
};

struct Transfer {
    int code;
    const char* name;
    int type;  // lcms2 parametric curve type: 1 plain gamma, 4 gamma with a linear segment
    double params[5];
};

// The decoding direction of each curve (coded value to linear light): the inverse of the
// BT.709-style camera curves, the sRGB curve, and the plain display gammas.
constexpr double kBt709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
// For type 4, lcms2 evaluates Y = (aX + b)^g for X >= d and Y = cX below it, with the params in
// the order {g, a, b, c, d}. For BT.709, X = 0.081 gives 0.018 on both sides. Type 1 is Y = X^g.
constexpr Transfer kTransfers[] = {
    {1, "BT.709", 4, {kBt709[0], kBt709[1], kBt709[2], kBt709[3], kBt709[4]}},
    {4, "gamma 2.2", 1, {2.2}},
    {5, "gamma 2.8", 1, {2.8}},
    {6, "BT.601", 4, {kBt709[0], kBt709[1], kBt709[2], kBt709[3], kBt709[4]}},
    {7, "SMPTE 240M", 4, {1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 0.0913}},
    {8, "linear", 1, {1.0}},
    {11, "IEC 61966-2-4", 4, {kBt709[0], kBt709[1], kBt709[2], kBt709[3], kBt709[4]}},
    {12, "BT.1361", 4, {kBt709[0], kBt709[1], kBt709[2], kBt709[3], kBt709[4]}},
    {13, "sRGB", 4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}},
    {14, "BT.2020", 4, {kBt709[0], kBt709[1], kBt709[2], kBt709[3], kBt709[4]}},
    {15, "BT.2020", 4, {1 / 0.45, 1 / 1.0993, 0.0993 / 1.0993, 1 / 4.5, 0.0812}},
};

// A linear search that returns the first row with the code, or nullptr.
template <class T, std::size_t N>
const T* find(const T (&table)[N], int code) {
    for (const auto& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

// Deleters for the lcms2 objects, so that every early return below releases what was already
// built.
struct ProfileFree {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct CurveFree {
    void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
struct MluFree {
    void operator()(cmsMLU* m) const { cmsMLUfree(m); }
};

}  // namespace

std::optional<Bytes> profile_for_code_points(int primaries, int transfer) {
    const Primaries* p = find(kPrimaries, primaries);
    const Transfer* t = find(kTransfers, transfer);
    if (!p || !t) return std::nullopt;

    const cmsCIExyY white{p->wx, p->wy, 1.0};
    const cmsCIExyYTRIPLE colorants{{p->rx, p->ry, 1.0}, {p->gx, p->gy, 1.0}, {p->bx, p->by, 1.0}};
    std::unique_ptr<cmsToneCurve, CurveFree> curve(cmsBuildParametricToneCurve(nullptr, t->type, t->params));
    if (!curve) return std::nullopt;
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    std::unique_ptr<void, ProfileFree> profile(cmsCreateRGBProfile(&white, &colorants, curves));
    if (!profile) return std::nullopt;

    const std::string name = std::string(p->name) + ", " + t->name + " transfer";
    std::unique_ptr<cmsMLU, MluFree> text(cmsMLUalloc(nullptr, 1));
    if (!text || !cmsMLUsetASCII(text.get(), "en", "US", name.c_str()) ||
        !cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, text.get()))
        return std::nullopt;

    cmsUInt32Number size = 0;
    // The first call only asks for the size. A result under the 128-byte ICC header is refused,
    // which also keeps the date write at bytes 24 to 35 inside the buffer.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size < 128) return std::nullopt;
    Bytes bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return std::nullopt;
    // The second call reports how many bytes it wrote, and the buffer is trimmed to that.
    bytes.resize(size);
    // lcms2 stamps the creation time into the header; a fixed date keeps outputs reproducible.
    static const std::uint8_t kDate[12] = {0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2000-01-01
    std::memcpy(bytes.data() + 24, kDate, sizeof kDate);
    return bytes;
}

}  // namespace pixmill
