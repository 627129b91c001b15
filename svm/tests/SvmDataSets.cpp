/*
 * Builds the sample files the tests train on and turns text results back into memory. DataFolder
 * writes a Python script into a fresh temporary folder and runs it through the shell, which leaves
 * four svmlight files there. ReadSvmLight expands one such file into dense rows, and Problem then
 * lends those rows and targets to the trainer as raw pointers. The remaining readers pull numbers
 * out of libsvm's text output.
 */
#include "SvmDataSets.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace svmtest {

using ORK710_NS::FeatureVector;
using ORK710_NS::SvmProblem;

namespace svm_data_sets {
namespace {

// Debian's python3 sees the python3-sklearn package.
constexpr const char* WriterScript = R"(
import sys
import numpy as np
from sklearn.datasets import load_digits, load_breast_cancer, dump_svmlight_file
out, dtr, dte, ctr, cte = sys.argv[1], *map(int, sys.argv[2:6])
d = load_digits()
X = d.data / 16.0
dump_svmlight_file(X[:dtr], d.target[:dtr], out + '/digits.train', zero_based=False)
dump_svmlight_file(X[dtr:dtr + dte], d.target[dtr:dtr + dte], out + '/digits.test', zero_based=False)
b = load_breast_cancer()
X = b.data
X = (X - X.min(0)) / (X.max(0) - X.min(0))
dump_svmlight_file(X[:ctr], b.target[:ctr], out + '/cancer.train', zero_based=False)
dump_svmlight_file(X[ctr:ctr + cte], b.target[ctr:ctr + cte], out + '/cancer.test', zero_based=False)
)";

}  // namespace
}  // namespace svm_data_sets

// The result borrows this object's arrays, so the DataSet must outlive it and its vectors and
// targets must not grow meanwhile.
SvmProblem DataSet::Problem() const {
    SvmProblem problem;
    problem.l = vectors.size();
    problem.x = vectors.data();
    problem.y = targets.data();
    return problem;
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

DataFolder::DataFolder(uint64_t digitsTrain, uint64_t digitsTest, uint64_t cancerTrain, uint64_t cancerTest) {
    char pattern[] = "/tmp/svmdataXXXXXX";
    // On failure folder_ stays empty and ok_ false, so the destructor has nothing to remove.
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    folder_ = pattern;
    const std::string script = Path("write.py");
    // The unnamed stream closes at the end of this statement, so the script is fully on disk
    // before Python starts.
    std::ofstream(script) << svm_data_sets::WriterScript;
    // Argument order must match the script's sys.argv unpacking. With 100 and 50 for digits,
    // samples 0 to 99 train and 100 to 149 test.
    ok_ = Run("/usr/bin/python3 " + script + " " + folder_ + " " + std::to_string(digitsTrain) + " " +
              std::to_string(digitsTest) + " " + std::to_string(cancerTrain) + " " + std::to_string(cancerTest));
}

DataFolder::~DataFolder() {
    if (!folder_.empty()) {
        Run("rm -rf '" + folder_ + "'");
    }
}

bool ReadSvmLight(const std::string& path, uint64_t featureCount, DataSet& out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    out = DataSet{};
    out.featureCount = featureCount;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double label;
        if (!(fields >> label)) {
            continue;
        }
        // Features the line omits stay zero; an item "3:0.5" sets row[2].
        std::vector<float> row(featureCount, 0.0f);
        std::string item;
        while (fields >> item) {
            const auto colon = item.find(':');
            if (colon == std::string::npos) {
                return false;
            }
            const uint64_t index = std::stoull(item.substr(0, colon));
            if (index < 1 || index > featureCount) {
                return false;
            }
            row[index - 1] = std::stof(item.substr(colon + 1));
        }
        out.rows.push_back(std::move(row));
        out.labels.push_back(static_cast<int32_t>(label));
    }
    // Each view points into its row's own buffer, so resizing a row later would leave its view
    // dangling.
    for (auto& row : out.rows) {
        out.vectors.push_back(FeatureVector{featureCount, 0, row.data()});
    }
    for (int32_t label : out.labels) {
        ORK710_NS::SvmTarget t;
        t.label = label;
        out.targets.push_back(t);
    }
    return !out.rows.empty();
}

// Values are appended to the lists, so pass a fresh LibsvmModel. Reading stops at the "SV" line,
// before the support vectors.
bool ReadLibsvmModel(const std::string& path, LibsvmModel& out) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line != "SV") {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "total_sv") {
            fields >> out.totalSv;
        } else if (key == "rho") {
            for (double v; fields >> v;) out.rho.push_back(v);
        } else if (key == "label") {
            for (int32_t v; fields >> v;) out.labels.push_back(v);
        } else if (key == "nr_sv") {
            for (uint64_t v; fields >> v;) out.nrSv.push_back(v);
        }
    }
    // A file that can't be opened or ends without that line gives false.
    return line == "SV";
}

std::vector<double> ReadNumbers(const std::string& path) {
    std::vector<double> values;
    std::ifstream in(path);
    // Stops at the first text that isn't a number; an unreadable file gives an empty list.
    for (double v; in >> v;) {
        values.push_back(v);
    }
    return values;
}

}  // namespace svmtest
