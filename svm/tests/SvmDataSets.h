// Real data sets for the training tests and benchmarks: scikit-learn's digits
// and breast-cancer data written as svmlight files by Debian's python3, read
// back into dense feature vectors, and the Debian libsvm command-line tools
// run on the same files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SvmTrain.hpp"

namespace svmtest {

// Dense samples of one svmlight file.
struct DataSet {
    uint64_t featureCount = 0;
    std::vector<std::vector<float>> rows;
    std::vector<int32_t> labels;
    std::vector<ORK710_NS::FeatureVector> vectors;  // views of rows
    std::vector<ORK710_NS::SvmTarget> targets;

    // A training problem over all samples (labels as class targets).
    ORK710_NS::SvmProblem Problem() const;
};

// A temporary folder with digits.train/.test (features scaled to [0, 1]) and
// cancer.train/.test (min-max scaled); removed by the destructor.
class DataFolder {
public:
    // The first trainCount samples train, the next testCount test.
    DataFolder(uint64_t digitsTrain, uint64_t digitsTest, uint64_t cancerTrain, uint64_t cancerTest);
    ~DataFolder();
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    bool Ok() const { return ok_; }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

private:
    std::string folder_;
    bool ok_ = false;
};

// Reads an svmlight file with 1-based indices into dense rows of featureCount.
bool ReadSvmLight(const std::string& path, uint64_t featureCount, DataSet& out);

// Runs a shell command, output discarded; true on exit status 0.
bool Run(const std::string& command);

// The parts of a libsvm model file the tests compare.
struct LibsvmModel {
    uint64_t totalSv = 0;
    std::vector<double> rho;
    std::vector<int32_t> labels;
    std::vector<uint64_t> nrSv;
};
bool ReadLibsvmModel(const std::string& path, LibsvmModel& out);

// One number per line (svm-predict's output).
std::vector<double> ReadNumbers(const std::string& path);

// Four points in the plane, labels 0, 0, 1, 1, whose classes no line parts:
// two pairs whose segments cross, and the corners of XOR.
inline const std::vector<std::vector<float>> CrossedPairs = {{0.25f, 1.0f}, {0.75f, 0.0f}, {1.0f, 0.0f},
                                                             {0.25f, 0.75f}};
inline const std::vector<std::vector<float>> XorCorners = {{0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}, {1.0f, 0.0f}};

}  // namespace svmtest
