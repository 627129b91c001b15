// Straightforward references for the tests: images, the smoothing and the
// vote written from their formulas, and the features of a window.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "ClassificationChain.hpp"
#include "ModelParameters.hpp"
#include "SvmMath.hpp"
#include "UBP.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace classificationtest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The header value also sets the trailer. Tests compare pixels nothing has written with 0, so they
// count on a new image being zeroed.
inline SharedPtr<ImageHandler> MakeImage(int64_t width, int64_t height, int64_t header = 0) {
    ImageGeometry geometry;
    geometry.lineLength = width;
    geometry.lines = height;
    geometry.header = header;
    geometry.trailer = header;
    return MakeShared<ImageHandler>(geometry);
}

// Row comes before column here, while MakeImage takes the width first. The address steps by the
// view's pitch, which need not equal the line length; the caller keeps both indices inside the
// image.
inline uint8_t* Pixel(const SharedPtr<ImageHandler>& image, int64_t row, int64_t column) {
    RawView view;
    ImageHandler::GetRawView(view, *image);
    return view.firstPixel + row * view.pitch + column;
}

inline void Fill(const SharedPtr<ImageHandler>& image, uint32_t seed) {
    // The standard fixes the sequence of std::mt19937, so a seed gives the same image on every
    // platform and a failing pixel can be reproduced.
    std::mt19937 random(seed);
    for (int64_t r = 0; r < image->GetLines(); ++r) {
        for (int64_t c = 0; c < image->GetLineLength(); ++c) {
            *Pixel(image, r, c) = static_cast<uint8_t>(random() & 0xFF);
        }
    }
}

// Destination pixel (k, x) is source pixel (y0 + 2 + k, x0 + 2 + x) smoothed:
// taps 4 15 26 15 4, vertical sum >> 6 first, then horizontal >> 6.
inline int ReferenceSmoothed(const SharedPtr<ImageHandler>& source, int64_t row, int64_t column) {
    // The taps sum to 64, so a constant area keeps its value through both passes and the result
    // stays within 0..255.
    static const int taps[5] = {4, 15, 26, 15, 4};
    int horizontal = 0;
    for (int dc = 0; dc < 5; ++dc) {
        int vertical = 0;
        for (int dr = 0; dr < 5; ++dr) {
            vertical += taps[dr] * *Pixel(source, row - 2 + dr, column - 2 + dc);
        }
        // Each column is truncated before it is weighted; one division by 4096 at the end would
        // give other values. A lone 255 in the centre gives 26 * 255 / 64 = 103, then 26 * 103 /
        // 64 = 41.
        horizontal += taps[dc] * (vertical / 64);
    }
    return horizontal / 64;
}

struct ReferenceLane {
    int pattern;
    float weight;
};

inline float Rcp(float x) {
    // An estimate refined by one step, not 1.0f / x: the tests compare votes bit for bit, and a
    // true division can round differently.
    const float e = ReciprocalEstimate(x);
    return e * ReciprocalStep(x, e);
}

// The vote written from the formulas, the patterns found by testing every
// prototype against the descriptor's lattice cell. False: no vote.
inline bool ReferenceVote(int c0, const uint8_t n[8], int mode, std::vector<ReferenceLane>& lanes) {
    // Cleared before the early return, so a caller may loop over the lanes without looking at the
    // result.
    lanes.clear();
    int M = 0;
    for (int k = 0; k < 8; ++k) {
        M = std::max<int>(M, n[k]);
    }
    // From here on D is at least 3 and c0 at most 252, so S lies in 3..507. That keeps D + |d| and
    // S * (510 - S) above zero, and neither reciprocal meets a zero.
    if (M - c0 <= 2) {
        return false;
    }
    const int D = M - c0, S = M + c0;
    float t[8];
    for (int k = 0; k < 8; ++k) {
        // t is d / (D + |d|), between -1 and 1, and 0 for a neighbour equal to the centre. The
        // brightest neighbour has d = 8D and so t = 8/9.
        const int d = 8 * (n[k] - c0);
        t[k] = float(d) * Rcp(float(D + std::abs(d)));
    }
    auto ws = [&](float w, int k) { return std::fma(w, t[k], w); };  // w * (1 + t_k)
    // Neighbours k and k + 4 lie opposite each other. Each factor is between 0 and 2, so Q falls
    // between 0 and 1. The grouping of products and sums here and below decides the last bits and
    // must not be rearranged.
    const float q04 = std::fma(t[0], t[4], 1.0f), q26 = std::fma(t[2], t[6], 1.0f);
    const float q15 = std::fma(t[1], t[5], 1.0f), q37 = std::fma(t[3], t[7], 1.0f);
    const float Q = ((q04 * q26) * (q15 * q37)) / 16.0f;
    float m[8];
    for (int k = 0; k < 8; ++k) {
        // Adjacent neighbours around the ring, the last paired with the first. With a single
        // nonzero t every m is 1 and Z is 8 / 4 = 2.
        m[k] = std::fma(-t[k], t[(k + 1) % 8], 1.0f);
    }
    const float Z = (((m[0] + m[4]) + (m[1] + m[5])) + ((m[2] + m[6]) + (m[3] + m[7]))) / 4.0f;
    // For centre 0 and neighbours 3, 0, ..., 0, t_0 is 8/9 and Q is 1/16: X = (-1.889 - 0.5 + 0.5)
    // * 0.9375 + 1.5 + 3.5 = 3.23.
    const float X = std::fma((ws(-1.0f, 0) + ws(-0.5f, 1)) + (0.0f + ws(0.5f, 3)), 1.0f - Q,
                             (ws(1.0f, 4) + ws(0.5f, 5)) + (4.0f - ws(0.5f, 7)));
    const float Y = std::fma((0.0f + ws(0.5f, 1)) + (ws(1.0f, 2) + ws(0.5f, 3)), 1.0f - Q,
                             (4.0f - ws(0.5f, 5)) + (-ws(1.0f, 6) - ws(0.5f, 7)));
    // w = (D²·e)·(2 − q·e): the numerator times the estimate, then the step.
    const float q = mode == 0 ? float(S * (510 - S)) : float(S);
    const float numerator = mode == 0 ? float(D * D) : float(D);
    const float e = ReciprocalEstimate(q);
    const float wExact = (numerator * e) * ReciprocalStep(q, e);
    const float v[4] = {Z, Y, X, Q};
    for (int p = 0; p < UBP::PatternCount; ++p) {
        // Same order of dimensions as v: Z, Y, X, Q.
        const int corner[4] = {UBP::Patterns[p].z, UBP::Patterns[p].y, UBP::Patterns[p].x, UBP::Patterns[p].q};
        float f[4];
        bool onCell = true;
        for (int dim = 0; dim < 4; ++dim) {
            const float low = std::trunc(v[dim]);
            if (corner[dim] == int(low)) {
                // Linear weight of the cell's lower corner: at 3.23 corner 3 gets 0.77 and corner
                // 4 gets 0.23. On a whole number both are 0, and the lane is still listed.
                f[dim] = std::ceil(v[dim]) - v[dim];
            } else if (corner[dim] == int(low) + 1) {
                f[dim] = v[dim] - low;
            } else {
                onCell = false;
            }
        }
        if (onCell) {
            // Lanes come out in ascending pattern index, and the tests compare them position by
            // position.
            lanes.push_back({p, (((f[1] * f[0]) * wExact) * f[2]) * f[3]});
        }
    }
    // True even when no prototype was on the cell; the pair counts tell an empty vote from no
    // vote.
    return true;
}


// The features of the window of rows x columns pixels (cells of cell x cell)
// whose source area begins at origin: smoothing, then the votes of every
// second row and column added in row order into the point's cell.
inline std::vector<float> ReferenceFeatures(const SharedPtr<ImageHandler>& source, int64_t row0, int64_t column0,
                                            int64_t rows, int64_t columns, int64_t cell, int mode, float empty) {
    const int64_t cellsPerRow = columns / cell;
    std::vector<float> features(static_cast<size_t>(rows / cell * cellsPerRow * 28), empty);
    // Window coordinates start at the one-pixel border around the sampled area. The shift of 2
    // makes room for the smoothing taps, so smoothed pixel (0, 0) reads source rows row0 to row0 +
    // 4.
    auto smoothed = [&](int64_t r, int64_t c) {
        return static_cast<uint8_t>(ReferenceSmoothed(source, row0 + 2 + r, column0 + 2 + c));
    };
    for (int64_t r = 1; r <= rows; r += 2) {
        for (int64_t c = 1; c + 1 <= columns; c += 2) {
            // The ring starts at the left and runs through below, right and above, which puts
            // opposite neighbours four apart as ReferenceVote needs.
            const uint8_t n[8] = {smoothed(r, c - 1),     smoothed(r + 1, c - 1), smoothed(r + 1, c),
                                  smoothed(r + 1, c + 1), smoothed(r, c + 1),     smoothed(r - 1, c + 1),
                                  smoothed(r - 1, c),     smoothed(r - 1, c - 1)};
            std::vector<ReferenceLane> lanes;
            ReferenceVote(smoothed(r, c), n, mode, lanes);
            // With cell 20 and 40 columns, point (21, 1) is in cell 1 * 2 + 0 = 2, whose 28 bins
            // start at 56.
            const int64_t base = ((r - 1) / cell * cellsPerRow + (c - 1) / cell) * 28;
            for (const ReferenceLane& lane : lanes) {
                features[static_cast<size_t>(base + lane.pattern)] += lane.weight;
            }
        }
    }
    return features;
}

// A job's labels with their openness, and a model built from a small spec.
class Labels : public IChainLabelSource {
public:
    explicit Labels(std::map<int32_t, float> openness) : openness_(std::move(openness)) {}
    // An unknown label returns false and leaves openness as it was.
    bool FindLabel(int32_t labelIndex, float& openness) const override {
        const auto found = openness_.find(labelIndex);
        if (found == openness_.end()) {
            return false;
        }
        openness = found->second;
        return true;
    }

private:
    std::map<int32_t, float> openness_;
};

// A model for UBP fills only: windows of rows x columns in square cells.
inline ModelParameters MakeModel(uint64_t rows, uint64_t columns, uint64_t cell) {
    TrainParameters parameters;
    parameters.xCellSize = cell;
    parameters.yCellSize = cell;
    // One label with no support vectors, so the vector and coefficient blocks are empty and their
    // strides 0.
    return ModelParameters(parameters, {0}, 0, AlignedFloats(), 0, AlignedFloats(), AlignedFloats(), 0, 1.0f, {}, {},
                           {0}, rows, columns);
}

// The defaults describe two labels with one support vector each and 2 x 2 cells, which makes 112
// features.
struct ModelSpec {
    int32_t svmType = 1;
    int32_t kernelType = 4;
    int32_t pixelType = 0;
    uint64_t cell = 20;
    uint64_t rows = 40;
    uint64_t columns = 40;
    float gamma = 0.5f;
    std::vector<int32_t> labels = {0, 1};
    std::vector<uint64_t> perLabel = {1, 1};
    std::vector<std::vector<float>> supportVectors;  // empty: l zero vectors of the feature count
    std::vector<std::vector<float>> coefficients[2];  // rows of l
    std::vector<float> rho[2] = {{0.0f}, {}};
    int64_t supportVectorCount = -1;  // the sum of perLabel unless set
};

// The stride counts floats, not bytes. A row may be shorter than the stride but not longer, since
// its full length is copied.
inline AlignedFloats Rows(const std::vector<std::vector<float>>& rows, uint64_t stride) {
    AlignedFloats out(rows.size() * stride);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::memcpy(out.Data() + r * stride, rows[r].data(), rows[r].size() * 4);
    }
    return out;
}

inline SharedPtr<ModelParameters> BuildModel(const ModelSpec& spec) {
    TrainParameters parameters;
    parameters.svmType = spec.svmType;
    parameters.kernelType = spec.kernelType;
    parameters.pixelType = spec.pixelType;
    parameters.xCellSize = spec.cell;
    parameters.yCellSize = spec.cell;
    // Partial cells count as whole ones: 50 rows in cells of 20 make 3 cell rows.
    const uint64_t d = (spec.rows + spec.cell - 1) / spec.cell * ((spec.columns + spec.cell - 1) / spec.cell) * 28;
    uint64_t l = 0;
    for (uint64_t n : spec.perLabel) {
        l += n;
    }
    // An explicit count replaces the sum, so a spec can state a total that disagrees with
    // perLabel. It also sets the number of default vectors and the coefficient stride.
    l = spec.supportVectorCount >= 0 ? static_cast<uint64_t>(spec.supportVectorCount) : l;
    std::vector<std::vector<float>> vectors = spec.supportVectors;
    if (vectors.empty()) {
        vectors.assign(l, std::vector<float>(d, 0.0f));
    }
    // This stride is in bytes, hence the division by 4 for Rows; the vectors' stride goes the
    // other way, from d floats to d * 4 bytes.
    const uint64_t coefficientStride = ModelParameters::CoefficientStrideFor(l);
    return MakeShared<ModelParameters>(parameters, spec.labels, l, Rows(vectors, d), d * 4,
                                       Rows(spec.coefficients[0], coefficientStride / 4),
                                       Rows(spec.coefficients[1], coefficientStride / 4), coefficientStride,
                                       spec.gamma, spec.rho[0], spec.rho[1], spec.perLabel, spec.rows, spec.columns);
}

}  // namespace classificationtest
