// The processing-delay estimate from scene maps: items per window row, the
// class counts of random maps against a numpy brute force that walks every
// item of every window, the estimate against a simulated maximum, a small
// map worked by hand, the refusals (codes above 4, maps smaller than the
// window, no map) and the estimate over a stored bank.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Bank.hpp"
#include "JobStorage.hpp"
#include "SceneMapCost.hpp"
#include "StorageTestSupport.h"

namespace scene_map_cost_test {
namespace {

using namespace ORK710_NS;
using SceneMapCost::ClassCounts;
using SceneMapCost::NoEstimate;
using SceneMapCost::PathCosts;
using storagetest::Shell;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;

// Reads maps "H W R C" + H lines of codes; "count" prints the class counts
// of each map by visiting every item of every window position; "estimate T
// p0..p24" prints the 99th percentile of the simulated maximum of the
// samples' window costs divided by T.
const char* Reference = R"PY(
import sys
import numpy as np

def maps(path):
    lines = open(path).read().split("\n")
    i = 0
    while i < len(lines) and lines[i].strip():
        h, w, r, c = map(int, lines[i].split())
        m = np.array([[int(ch) for ch in lines[i + 1 + y]] for y in range(h)], dtype=np.int64)
        yield m, r, c
        i += 1 + h

def counts(m, r, c):
    h, w = m.shape
    # The partner of the row's last pixel lies outside the map: code 0.
    p = np.concatenate([m, np.zeros((h, 1), np.int64)], axis=1)
    n = np.zeros(25, np.int64)
    for row in range(r):
        for o in range(c):
            k = o % 7
            if k in (1, 3, 5):
                continue
            a = p[row:row + h - r + 1, o:o + w - c + 1]
            b = 0 if k == 6 else p[row:row + h - r + 1, o + 1:o + 1 + w - c + 1]
            n += np.bincount((5 * a + b).ravel(), minlength=25)
    return n

def items(c):
    return sum(1 for o in range(c) if o % 7 in (0, 2, 4, 6))

if sys.argv[1] == "count":
    for m, r, c in maps(sys.argv[2]):
        print(" ".join(str(v) for v in counts(m, r, c)))
else:
    threads = int(sys.argv[3])
    p = np.array([float(v) for v in sys.argv[4:]])
    pmax = p.max()
    w = p / pmax
    means, sigmas = [], []
    for m, r, c in maps(sys.argv[2]):
        f = counts(m, r, c) / counts(m, r, c).sum()
        mu1 = f @ w
        var1 = 1 + f @ (w * w) - mu1 * mu1
        n = r * items(c)
        means.append(pmax * n * mu1)
        sigmas.append(np.sqrt(n * pmax * pmax * var1))
    rng = np.random.default_rng(7)
    draws = rng.normal(np.array(means), np.array(sigmas), size=(400000, len(means))).max(axis=1)
    print(np.percentile(draws, 99) / threads)
)PY";

SharedPtr<ImageHandler> Map(const std::vector<std::string>& rows) {
    ImageGeometry geometry;
    geometry.lineLength = static_cast<int64_t>(rows.front().size());
    geometry.lines = static_cast<int64_t>(rows.size());
    SharedPtr<ImageHandler> map = MakeShared<ImageHandler>(geometry);
    for (size_t y = 0; y < rows.size(); ++y) {
        for (size_t x = 0; x < rows[y].size(); ++x) {
            map->UnderlyingBuffer()[y * rows[y].size() + x] = static_cast<uint8_t>(rows[y][x] - '0');
        }
    }
    return map;
}

std::vector<std::string> RandomRows(std::mt19937& random, uint64_t height, uint64_t width) {
    std::uniform_int_distribution<int> code(0, 4);
    std::vector<std::string> rows(height, std::string(width, '0'));
    for (std::string& row : rows) {
        for (char& c : row) {
            c = static_cast<char>('0' + code(random));
        }
    }
    return rows;
}

struct MapCase {
    uint64_t height, width, windowRows, windowColumns;
    std::vector<std::string> rows;
};

// Writes the maps for the reference and runs it in that mode with the
// further arguments.
std::string RunReference(const std::vector<MapCase>& cases, const std::string& mode, const std::string& more = "") {
    const std::string folder = storagetest::NewRoot();
    std::ofstream(folder + "/reference.py") << Reference;
    std::ofstream file(folder + "/maps.txt");
    for (const MapCase& c : cases) {
        file << c.height << ' ' << c.width << ' ' << c.windowRows << ' ' << c.windowColumns << '\n';
        for (const std::string& row : c.rows) {
            file << row << '\n';
        }
    }
    file.close();
    const std::string output = Shell(std::string(PYTHON3) + " " + folder + "/reference.py " + mode + " " + folder +
                                     "/maps.txt " + more + " 2>&1");
    Shell("rm -rf " + folder);
    return output;
}

PathCosts Costs(uint64_t first, uint64_t step) {
    PathCosts costs{};
    for (size_t k = 0; k < costs.size(); ++k) {
        costs[k] = first + step * k;
    }
    return costs;
}

TEST(SceneMapCostTest, ItemsPerWindowRow) {
    const struct {
        uint64_t columns, items;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {6, 3}, {7, 4}, {8, 5}, {9, 5},
                 {10, 6}, {13, 7}, {14, 8}, {15, 9}, {21, 12}, {80, 46}};
    for (const auto& c : cases) {
        EXPECT_EQ(SceneMapCost::ItemsPerRow(c.columns), c.items) << c.columns << " columns";
    }
}

// Every window width modulo 7, windows as large as the map, one row or one
// column: the counts equal the brute force's and add up to the items of all
// window positions.
TEST(SceneMapCostTest, ClassCountsMatchTheBruteForce) {
    std::mt19937 random(59);
    const uint64_t shapes[][4] = {{6, 9, 2, 7},  {7, 10, 3, 8},  {9, 15, 4, 9},  {5, 20, 2, 13}, {8, 23, 3, 15},
                                  {4, 4, 4, 4},  {12, 30, 1, 1}, {3, 17, 3, 10}, {10, 11, 5, 11}, {6, 40, 2, 26},
                                  {1, 12, 1, 12}, {11, 29, 7, 19}};
    std::vector<MapCase> cases;
    for (const auto& s : shapes) {
        cases.push_back(MapCase{s[0], s[1], s[2], s[3], RandomRows(random, s[0], s[1])});
    }
    std::istringstream reference(RunReference(cases, "count"));
    for (const MapCase& c : cases) {
        const std::string what = std::to_string(c.height) + "x" + std::to_string(c.width) + " window " +
                                 std::to_string(c.windowRows) + "x" + std::to_string(c.windowColumns);
        ClassCounts counts{};
        ASSERT_TRUE(SceneMapCost::CountClasses(*Map(c.rows), c.windowRows, c.windowColumns, counts)) << what;
        uint64_t total = 0;
        for (size_t k = 0; k < counts.size(); ++k) {
            uint64_t expected = 0;
            ASSERT_TRUE(reference >> expected) << what << ": the reference printed too little";
            EXPECT_EQ(counts[k], expected) << what << " class " << k;
            total += counts[k];
        }
        EXPECT_EQ(total, (c.height - c.windowRows + 1) * (c.width - c.windowColumns + 1) * c.windowRows *
                             SceneMapCost::ItemsPerRow(c.windowColumns))
            << what;
    }
}

// Several samples of a realistic window: Clark's tournament at the 99th
// percentile agrees with a simulated maximum within 1 %, for each thread count.
TEST(SceneMapCostTest, EstimateAgreesWithASimulatedMaximum) {
    std::mt19937 random(11);
    const struct {
        uint64_t samples, height, width, modelRows, modelColumns, threads;
        int bias;
    } runs[] = {{5, 48, 70, 80, 120, 2, 0}, {3, 70, 90, 120, 160, 1, 1}, {8, 66, 86, 120, 160, 2, 2}};
    for (const auto& run : runs) {
        std::vector<MapCase> cases;
        std::vector<SharedPtr<ImageHandler>> maps;
        for (uint64_t s = 0; s < run.samples; ++s) {
            std::vector<std::string> rows = RandomRows(random, run.height, run.width);
            // Samples that differ: some rows forced to a code.
            for (uint64_t y = 0; y < run.height; y += 2 + s) {
                rows[y].assign(run.width, static_cast<char>('0' + (s + run.bias) % 5));
            }
            cases.push_back(MapCase{run.height, run.width, run.modelRows / 2, run.modelColumns / 2, rows});
            maps.push_back(Map(rows));
        }
        const PathCosts costs = Costs(1800, 40 + 30 * static_cast<uint64_t>(run.bias));
        std::string more = std::to_string(run.threads);
        for (uint64_t p : costs) {
            more += " " + std::to_string(p);
        }
        const std::string output = RunReference(cases, "estimate", more);
        double simulated = 0;
        ASSERT_EQ(std::sscanf(output.c_str(), "%lf", &simulated), 1) << output;
        const uint64_t estimate =
            SceneMapCost::Estimate(maps, RowColumn{run.modelRows, run.modelColumns}, run.threads, costs);
        ASSERT_NE(estimate, NoEstimate);
        EXPECT_NEAR(static_cast<double>(estimate), simulated, simulated * 0.01)
            << run.samples << " samples of " << run.height << "x" << run.width;
    }
}

// Two rows of four, model 2 x 6 (window 1 x 3, two items per row: a pair at
// offset 0 and one at offset 2 whose partner lies past the window).
//   1 2 3 4      position 0: (1,2) (3,4)   position 1: (2,3) (4, past the map)
//   0 0 1 1      position 0: (0,0) (1,1)   position 1: (0,1) (1, past the map)
// Classes 7, 19, 13, 20, 0, 6, 1, 5 once each; with p_k = k + 1 (pmax 25):
// mu1 = (8+20+14+21+1+7+2+6)/8/25 = 0.395, sum f w^2 = 1191/5000 = 0.2382,
// item variance 1 + 0.2382 - 0.156025 = 1.082175; n = 2 items per window:
// mean 25*2*0.395 = 19.75, variance 2*625*1.082175 = 1352.71875,
// 99th percentile 19.75 + 2.3263478*36.7793 = 105.31.
TEST(SceneMapCostTest, SmallMapWorkedByHand) {
    const SharedPtr<ImageHandler> map = Map({"1234", "0011"});
    ClassCounts counts{};
    ASSERT_TRUE(SceneMapCost::CountClasses(*map, 1, 3, counts));
    ClassCounts expected{};
    for (int k : {7, 19, 13, 20, 0, 6, 1, 5}) {
        expected[k] = 1;
    }
    EXPECT_EQ(counts, expected);

    const PathCosts costs = Costs(1, 1);
    const SceneMapCost::Normal cost = SceneMapCost::WindowCost(counts, 2, costs, 25);
    EXPECT_NEAR(cost.mean, 19.75, 1e-4);
    EXPECT_NEAR(cost.variance, 1352.71875, 1e-2);
    const struct {
        uint64_t threads, result;
    } divisions[] = {{1, 105}, {2, 52}, {3, 35}, {0, 0}};
    for (const auto& d : divisions) {
        EXPECT_EQ(SceneMapCost::Estimate({map}, RowColumn{2, 6}, d.threads, costs), d.result) << d.threads;
    }
    // Two equal samples: the maximum's mean lies above either mean.
    const SceneMapCost::Normal both = SceneMapCost::MaximumOf(cost, cost);
    EXPECT_GT(both.mean, cost.mean);
    EXPECT_GT(SceneMapCost::Estimate({map, map}, RowColumn{2, 6}, 1, costs), 105u);
}

// The pixels after each row (a line suffix) and after the image are never
// read: the last column's partner counts as a single cell, whatever lies
// behind it.
TEST(SceneMapCostTest, NothingPastARowIsRead) {
    const std::vector<std::string> rows = {"1234", "4321", "2244"};
    ImageGeometry geometry;
    geometry.lineLength = 4;
    geometry.lines = 3;
    geometry.lineSuffix = 3;
    geometry.trailer = 5;
    const SharedPtr<ImageHandler> padded = MakeShared<ImageHandler>(geometry);
    std::fill_n(padded->UnderlyingBuffer(), ImageHandler::SizeOf(geometry), uint8_t{9});
    for (size_t y = 0; y < rows.size(); ++y) {
        for (size_t x = 0; x < 4; ++x) {
            padded->UnderlyingBuffer()[y * 7 + x] = static_cast<uint8_t>(rows[y][x] - '0');
        }
    }
    for (uint64_t windowColumns : {1, 3, 4}) {
        ClassCounts fromPadded{}, fromPacked{};
        ASSERT_TRUE(SceneMapCost::CountClasses(*padded, 2, windowColumns, fromPadded)) << windowColumns;
        ASSERT_TRUE(SceneMapCost::CountClasses(*Map(rows), 2, windowColumns, fromPacked)) << windowColumns;
        EXPECT_EQ(fromPadded, fromPacked) << windowColumns;
    }
}

// Maps the estimate refuses (no estimate) and costs that make it 0.
TEST(SceneMapCostTest, RefusalsAndZeroCosts) {
    const SharedPtr<ImageHandler> good = Map({"0123401234", "4321043210", "0000011111"});
    const PathCosts costs = Costs(100, 10);
    const struct {
        const char* what;
        std::vector<SharedPtr<ImageHandler>> maps;
        RowColumn shape;
        PathCosts costs;
        uint64_t threads;
        bool none;
    } cases[] = {
        {"no sample", {}, {4, 8}, costs, 1, true},
        {"a missing map", {good, SharedPtr<ImageHandler>()}, {4, 8}, costs, 1, true},
        {"a code above 4", {good, Map({"0123401234", "4321043250", "0000011111"})}, {4, 8}, costs, 1, true},
        {"a code far above 4", {Map({"0000000000", "0000000000", "000000000\xCF"})}, {4, 8}, costs, 1, true},
        {"a map narrower than the window", {good, Map({"012", "012", "012"})}, {4, 8}, costs, 1, true},
        {"a map lower than the window", {good}, {8, 8}, costs, 1, true},
        {"a model narrower than two columns", {good}, {4, 1}, costs, 1, true},
        {"every cost 0", {good, good}, {4, 8}, PathCosts{}, 1, false},
        {"no threads", {good}, {4, 8}, costs, 0, false},
    };
    for (const auto& c : cases) {
        const uint64_t result = SceneMapCost::Estimate(c.maps, c.shape, c.threads, c.costs);
        if (c.none) {
            EXPECT_EQ(result, NoEstimate) << c.what;
        } else {
            EXPECT_EQ(result, 0u) << c.what;
        }
    }
    // One window filling the map, costs at the top of 64 bits: no estimate
    // rather than a wrapped number.
    PathCosts huge{};
    huge.fill(~uint64_t{0} / 2);
    const uint64_t result = SceneMapCost::Estimate({good}, RowColumn{6, 20}, 1, huge);
    EXPECT_EQ(result, NoEstimate);
}

// Through a stored bank: the iterators' scene maps give the estimate of the
// maps themselves and are left where they were; a sample without a scene
// map, a bank without samples and a map with a bad code give no estimate.
TEST(SceneMapCostTest, EstimateOverABank) {
    const std::string root = storagetest::NewRoot();
    {
        storagetest::StartedStorage storage(root);
        std::mt19937 random(3);
        std::vector<std::vector<std::string>> rows;
        for (int n = 0; n < 4; ++n) {
            rows.push_back(RandomRows(random, 12, 20));
        }
        // Bank 0: four mapped samples; bank 1: a sample without a map; bank 2:
        // none; bank 3: a code of 7.
        for (uint64_t bankId = 0; bankId < 4; ++bankId) {
            SharedPtr<BankFill> fill = storage->FillBank(bankId, {}, {}, {}, 0);
            ASSERT_TRUE(fill);
            const uint64_t samples = bankId == 2 ? 0 : 4;
            for (uint64_t n = 0; n < samples; ++n) {
                ASSERT_EQ(fill->AddSample(0, RowColumn{}, *Map(rows[n])), n);
            }
            auto end = fill->EndSamplesModifier();
            for (auto it = fill->BeginSamplesModifier(); *it != *end; ++*it) {
                const uint64_t id = (**it).Id();
                if (bankId == 1 && id == 2) {
                    continue;
                }
                std::vector<std::string> written = rows[id];
                if (bankId == 3 && id == 3) {
                    written[5][7] = '7';
                }
                ASSERT_TRUE((**it).CreateSceneMap(RowColumn{12, 20}, [&written](ImageHandler& map) {
                    for (size_t y = 0; y < 12; ++y) {
                        for (size_t x = 0; x < 20; ++x) {
                            map.UnderlyingBuffer()[y * 20 + x] = static_cast<uint8_t>(written[y][x] - '0');
                        }
                    }
                }));
            }
            const DefaultJobOptions& defaults = storage->Defaults().defaultEnvironmentOptions.defaultJobOptions;
            ASSERT_TRUE(fill->SetName("maps") && fill->SetUnclassifiedName("u") && fill->SetUnknownName("k") &&
                        fill->SetAssertionDelayInMs(NullableInt()) &&
                        fill->SetInputs(defaults.inputs.data(), defaults.inputs.data() + defaults.inputs.size()) &&
                        fill->SetLabels(defaults.labels.data(), defaults.labels.data() + defaults.labels.size()));
            ASSERT_TRUE(fill->SetChain(*storagetest::MakeModel(0.5f)));
            ASSERT_TRUE(fill->Commit(nullptr)) << bankId;
        }
        const PathCosts& costs = storage->Defaults().latencies.encodingPerPath;
        std::vector<SharedPtr<ImageHandler>> maps;
        for (const auto& r : rows) {
            maps.push_back(Map(r));
        }
        const uint64_t direct = SceneMapCost::Estimate(maps, RowColumn{16, 22}, 2, costs);
        ASSERT_NE(direct, NoEstimate);
        const uint64_t expected[] = {direct, NoEstimate, NoEstimate, NoEstimate};
        for (uint64_t bankId = 0; bankId < 4; ++bankId) {
            SharedPtr<Bank> bank;
            ASSERT_TRUE(storage->Load(bankId, bank) && bank) << bankId;
            const SampleIterator begin = bank->BeginSamples();
            const SampleIterator end = bank->EndSamples();
            EXPECT_EQ(EstimateProcessingDelay(RowColumn{16, 22}, 2, costs, begin, end), expected[bankId]) << bankId;
            if (bankId == 0) {
                EXPECT_EQ((**begin).Id(), 0u) << "the caller's iterator stays where it was";
            }
        }
    }
    Shell("rm -rf " + root);
}

}  // namespace
}  // namespace scene_map_cost_test
