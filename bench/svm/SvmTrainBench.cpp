// Training time and prediction time per sample, ours against libsvm's
// svm_train and svm_predict in process, on the same problems with the same
// type, kernel, parameters, tolerance and cache size. Each case runs as an
// "Ours" and a "Libsvm" benchmark with the same name; the ratio of their
// times is the comparison. Our training also reports its column cache hit
// rate (requests whose rows were all held).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <svm.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ShortRun.hpp"
#include "SvmDataSets.h"
#include "SvmTrain.hpp"

using namespace ORK710_NS;
using namespace svmtest;

namespace {

constexpr float Tolerance = 1e-3f;
constexpr float CacheMegabytes = 20.0f;

struct Case {
    const char* name;
    const char* data;
    uint64_t featureCount;
    int32_t svmType;
    int32_t kernelType;
    float gamma;
    float reg1;
};

const Case Cases[] = {
    {"NuSvcLinearDigits", "digits", 64, 1, 0, 0.0f, 0.1f},
    {"NuSvcRbfDigits", "digits", 64, 1, 2, 0.05f, 0.1f},
    {"NuSvcRbfCancer", "cancer", 30, 1, 2, 0.5f, 0.2f},
    {"OneClassRbfDigits", "digits", 64, 2, 2, 0.05f, 0.2f},
};

// A data set in both forms: dense for us, sparse nodes for libsvm.
struct Prepared {
    DataSet train;
    DataSet test;
    std::vector<std::vector<svm_node>> trainNodes;
    std::vector<std::vector<svm_node>> testNodes;
    std::vector<svm_node*> trainRows;
    std::vector<double> trainLabels;
    svm_problem problem{};
};

std::vector<svm_node> Nodes(const std::vector<float>& row) {
    std::vector<svm_node> nodes;
    for (size_t k = 0; k < row.size(); ++k) {
        if (row[k] != 0.0f) {
            nodes.push_back(svm_node{static_cast<int>(k + 1), row[k]});
        }
    }
    nodes.push_back(svm_node{-1, 0.0});
    return nodes;
}

DataFolder& Folder() {
    static DataFolder folder(1500, 297, 450, 119);
    return folder;
}

Prepared& Data(const Case& c) {
    static Prepared digits;
    static Prepared cancer;
    Prepared& d = std::string(c.data) == "digits" ? digits : cancer;
    if (d.train.rows.empty()) {
        if (!ReadSvmLight(Folder().Path(std::string(c.data) + ".train"), c.featureCount, d.train) ||
            !ReadSvmLight(Folder().Path(std::string(c.data) + ".test"), c.featureCount, d.test)) {
            std::abort();
        }
        for (const auto& row : d.train.rows) d.trainNodes.push_back(Nodes(row));
        for (const auto& row : d.test.rows) d.testNodes.push_back(Nodes(row));
        for (auto& nodes : d.trainNodes) d.trainRows.push_back(nodes.data());
        for (int32_t label : d.train.labels) d.trainLabels.push_back(label);
        d.problem.l = static_cast<int>(d.trainRows.size());
        d.problem.x = d.trainRows.data();
        d.problem.y = d.trainLabels.data();
    }
    return d;
}

SvmParameter OurParameters(const Case& c) {
    SvmParameter p;
    p.svmType = c.svmType;
    p.kernelType = c.kernelType;
    p.gamma = c.gamma;
    p.cacheSize = CacheMegabytes;
    p.tolerance = Tolerance;
    p.reg1 = c.reg1;
    p.shrinking = 1;
    return p;
}

svm_parameter LibsvmParameters(const Case& c) {
    svm_parameter p{};
    p.svm_type = c.svmType;
    p.kernel_type = c.kernelType;
    p.degree = 3;
    p.gamma = c.gamma;
    p.cache_size = CacheMegabytes;
    p.eps = Tolerance;
    p.C = 1;
    p.nu = c.reg1;
    p.shrinking = 1;
    return p;
}

// Our training logs its progress on standard output; while timed it goes to
// /dev/null (libsvm's is switched off), the results stay readable.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void TrainOurs(benchmark::State& state, const Case& c) {
    Prepared& d = Data(c);
    const SvmParameter parameters = OurParameters(c);
    ColumnCacheStatistics statistics;
    uint64_t supportVectors = 0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            SvmProblem problem = d.train.Problem();
            SvmModel model;
            if (TrainSvm(problem, parameters, nullptr, model, &statistics) != 0) std::abort();
            supportVectors = model.supportVectorCount;
            FreeSvmModel(model);
            std::free(problem.labels);
        }
    }
    state.counters["nSV"] = static_cast<double>(supportVectors);
    state.counters["cacheHitRate"] =
        statistics.requests != 0 ? static_cast<double>(statistics.hits) / static_cast<double>(statistics.requests) : 0;
}

void TrainLibsvm(benchmark::State& state, const Case& c) {
    Prepared& d = Data(c);
    const svm_parameter parameters = LibsvmParameters(c);
    int supportVectors = 0;
    for (auto _ : state) {
        svm_model* model = svm_train(&d.problem, &parameters);
        supportVectors = model->l;
        svm_free_and_destroy_model(&model);
    }
    state.counters["nSV"] = supportVectors;
}

void PredictOurs(benchmark::State& state, const Case& c) {
    Prepared& d = Data(c);
    SvmProblem problem = d.train.Problem();
    SvmModel model;
    {
        QuietStdout quiet;
        if (TrainSvm(problem, OurParameters(c), nullptr, model) != 0) std::abort();
    }
    uint64_t s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PredictSvm(model, d.test.vectors[s]));
        s = s + 1 == d.test.vectors.size() ? 0 : s + 1;
    }
    state.SetItemsProcessed(state.iterations());
    FreeSvmModel(model);
    std::free(problem.labels);
}

void PredictLibsvm(benchmark::State& state, const Case& c) {
    Prepared& d = Data(c);
    const svm_parameter parameters = LibsvmParameters(c);
    svm_model* model = svm_train(&d.problem, &parameters);
    uint64_t s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(svm_predict(model, d.testNodes[s].data()));
        s = s + 1 == d.testNodes.size() ? 0 : s + 1;
    }
    state.SetItemsProcessed(state.iterations());
    svm_free_and_destroy_model(&model);
}

void Quiet(const char*) {}

const bool Registered = [] {
    svm_set_print_string_function(Quiet);
    for (const Case& c : Cases) {
        // The short run takes the small data set only: the same four benchmarks.
        if (zulbench::ShortRun() && std::string(c.data) != "cancer") {
            continue;
        }
        const std::string name = c.name;
        benchmark::RegisterBenchmark(("Train/Ours/" + name).c_str(), TrainOurs, c)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Train/Libsvm/" + name).c_str(), TrainLibsvm, c)->Unit(benchmark::kMillisecond);
        auto* ours = benchmark::RegisterBenchmark(("Predict/Ours/" + name).c_str(), PredictOurs, c);
        auto* libsvm = benchmark::RegisterBenchmark(("Predict/Libsvm/" + name).c_str(), PredictLibsvm, c);
        // A fixed count in the short run trains each model once, not once per trial count.
        if (zulbench::ShortRun()) {
            ours->Iterations(100);
            libsvm->Iterations(100);
        }
    }
    return true;
}();

}  // namespace
