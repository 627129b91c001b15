// Training on scikit-learn's digits and breast-cancer data against Debian's
// svm-train and svm-predict with the same type, kernel, parameters, tolerance
// and cache: number of support vectors, rho and predictions.
//
// Tolerances. libsvm keeps the gradient and the coefficients in double
// precision (only kernel columns are single), we keep everything single:
// both solvers stop once the largest KKT violation is below eps (1e-3 here),
// so their stopping points differ by amounts of the order of eps, and rho by
// about eps relative to its size. A sample whose coefficient sits at a bound
// in one solver and just inside it in the other moves the support-vector
// count by one. With the linear kernel the two agree to about 1e-3 in rho.
// Our RBF kernel uses the fast exponential (relative error about 1e-3, e.g.
// 0.99877 for exp(0)), so the kernel matrix itself differs from libsvm's by
// that much: with an exact exponential our RBF machines match libsvm's rho to
// 1e-3 and its counts exactly; with the fast one rho moves by up to about 2%
// (the nu rescaling by 1/r amplifies it), a count by a sample or two, and a
// test sample whose decision value is that close to zero can change sides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "SvmDataSets.h"
#include "SvmTrain.hpp"

namespace svm_train_peer_test {

using namespace ORK710_NS;
using namespace svmtest;

namespace {

struct PeerCase {
    const char* name;
    const char* data;  // "digits" or "cancer"
    uint64_t featureCount;
    int32_t svmType;
    int32_t kernelType;
    float gamma;
    float reg1;  // C for C-SVC, nu otherwise
    double svTolerance;    // allowed |nSV - nSV_libsvm| / nSV_libsvm (at least 1 sample)
    double rhoTolerance;   // allowed |rho - rho_libsvm| / max(1, |rho_libsvm|)
    double minAgreement;   // fraction of test predictions equal to svm-predict's
};

const PeerCase PeerCases[] = {
    // nu-SVC, one machine per pair of the ten digits (45 machines).
    {"NuSvcLinearDigits", "digits", 64, 1, 0, 0.0f, 0.1f, 0.01, 2e-3, 0.99},
    {"NuSvcRbfDigits", "digits", 64, 1, 2, 0.05f, 0.1f, 0.03, 4e-2, 0.98},
    // nu-SVC, two classes.
    {"NuSvcLinearCancer", "cancer", 30, 1, 0, 0.0f, 0.2f, 0.01, 2e-3, 0.99},
    {"NuSvcRbfCancer", "cancer", 30, 1, 2, 0.5f, 0.2f, 0.03, 4e-2, 0.98},
    // C-SVC.
    {"CSvcLinearDigits", "digits", 64, 0, 0, 0.0f, 1.0f, 0.01, 2e-3, 0.99},
    {"CSvcRbfCancer", "cancer", 30, 0, 2, 0.5f, 10.0f, 0.03, 4e-2, 0.98},
    // One-class over all training samples.
    {"OneClassLinearCancer", "cancer", 30, 2, 0, 0.0f, 0.1f, 0.01, 2e-3, 0.99},
    {"OneClassRbfCancer", "cancer", 30, 2, 2, 0.5f, 0.1f, 0.03, 1e-2, 0.98},
    {"OneClassRbfDigits", "digits", 64, 2, 2, 0.05f, 0.2f, 0.03, 1e-2, 0.98},
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

constexpr float Tolerance = 1e-3f;
constexpr float CacheMegabytes = 20.0f;

class SvmTrainPeer : public ::testing::TestWithParam<PeerCase> {
protected:
    static void SetUpTestSuite() { folder_ = std::make_unique<DataFolder>(500, 300, 350, 219); }
    static void TearDownTestSuite() { folder_.reset(); }
    static std::unique_ptr<DataFolder> folder_;
};
std::unique_ptr<DataFolder> SvmTrainPeer::folder_;

TEST_P(SvmTrainPeer, MatchesSvmTrainAndSvmPredict) {
    const PeerCase& c = GetParam();
    ASSERT_TRUE(folder_->Ok()) << "python3-sklearn could not write the data sets";
    const std::string train = folder_->Path(std::string(c.data) + ".train");
    const std::string test = folder_->Path(std::string(c.data) + ".test");
    const std::string modelPath = folder_->Path(std::string(c.name) + ".model");
    const std::string outputPath = folder_->Path(std::string(c.name) + ".out");

    char options[256];
    std::snprintf(options, sizeof options, "-s %d -t %d -g %.9g %s %.9g -e %.9g -m %.9g -h 1", c.svmType,
                  c.kernelType, c.gamma, c.svmType == 0 ? "-c" : "-n", c.reg1, Tolerance, CacheMegabytes);
    ASSERT_TRUE(svmtest::Run(std::string("svm-train ") + options + " " + train + " " + modelPath));
    ASSERT_TRUE(svmtest::Run("svm-predict " + test + " " + modelPath + " " + outputPath));
    LibsvmModel peer;
    ASSERT_TRUE(ReadLibsvmModel(modelPath, peer));
    const std::vector<double> peerPredictions = ReadNumbers(outputPath);

    DataSet trainSet;
    DataSet testSet;
    ASSERT_TRUE(ReadSvmLight(train, c.featureCount, trainSet));
    ASSERT_TRUE(ReadSvmLight(test, c.featureCount, testSet));
    ASSERT_EQ(peerPredictions.size(), testSet.rows.size());

    SvmParameter parameters;
    parameters.svmType = c.svmType;
    parameters.kernelType = c.kernelType;
    parameters.gamma = c.gamma;
    parameters.cacheSize = CacheMegabytes;
    parameters.tolerance = Tolerance;
    parameters.reg1 = c.reg1;
    parameters.shrinking = 1;
    SvmProblem problem = trainSet.Problem();
    SvmModel model;
    ASSERT_EQ(TrainSvm(problem, parameters, nullptr, model), 0);

    // Support vectors: total and per class.
    const double svAllowed = std::max(1.0, c.svTolerance * static_cast<double>(peer.totalSv));
    EXPECT_LE(std::fabs(static_cast<double>(model.supportVectorCount) - static_cast<double>(peer.totalSv)),
              svAllowed)
        << "ours " << model.supportVectorCount << ", libsvm " << peer.totalSv;
    if (c.svmType != 2) {
        ASSERT_EQ(problem.classCount, peer.labels.size());
        for (uint64_t k = 0; k < problem.classCount; ++k) {
            EXPECT_EQ(problem.labels[k], peer.labels[k]) << "class order";
            EXPECT_LE(std::fabs(static_cast<double>(model.classSupportVectorCounts[k]) -
                                static_cast<double>(peer.nrSv[k])),
                      svAllowed)
                << "class " << k;
        }
    }

    // Offsets, one per machine.
    const uint64_t pairs = c.svmType == 2 ? 1 : problem.classCount * (problem.classCount - 1) / 2;
    ASSERT_EQ(peer.rho.size(), pairs);
    double worstRho = 0.0;
    for (uint64_t p = 0; p < pairs; ++p) {
        const double error =
            std::fabs(model.rho[0][p] - peer.rho[p]) / std::max(1.0, std::fabs(peer.rho[p]));
        worstRho = std::max(worstRho, error);
    }
    EXPECT_LE(worstRho, c.rhoTolerance);

    // Predictions on the held-out samples.
    uint64_t agree = 0;
    for (uint64_t s = 0; s < testSet.rows.size(); ++s) {
        const int64_t predicted = PredictSvm(model, testSet.vectors[s]);
        const double label = c.svmType == 2 ? (predicted == 0 ? 1.0 : -1.0) : problem.labels[predicted];
        agree += label == peerPredictions[s] ? 1 : 0;
    }
    const double agreement = static_cast<double>(agree) / static_cast<double>(testSet.rows.size());
    EXPECT_GE(agreement, c.minAgreement);
    std::printf("%s: nSV %llu/%llu, worst rho error %.3g, agreement %.4f\n", c.name,
                static_cast<unsigned long long>(model.supportVectorCount),
                static_cast<unsigned long long>(peer.totalSv), worstRho, agreement);

    FreeSvmModel(model);
    std::free(problem.labels);
}

// The scale factor 1/r of a nu-SVC machine on the small sets where it is not
// a positive number: svm-train logs it as "C = %f" and stores the model all
// the same; TrainSvm logs the same C and refuses. The separable set both train.
TEST(SvmTrainPeerScale, NuSvcIsRefusedWhereSvmTrainsScaleFactorIsNotPositive) {
    const struct {
        const char* name;
        const std::vector<std::vector<float>>& points;
        int32_t kernelType;
        float gamma;
        float nu;
    } cases[] = {
        {"crossed", CrossedPairs, 0, 0.0f, 0.02f},
        {"xor", XorCorners, 0, 0.0f, 0.5f},
        {"bound", CrossedPairs, 0, 0.0f, 1.0f},
        {"separable", CrossedPairs, 2, 4.0f, 0.02f},
    };
    char pattern[] = "/tmp/svmscaleXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The number after the last "C = " of a log.
    auto scaleIn = [](const std::string& log) {
        const size_t at = log.rfind("C = ");
        return at == std::string::npos ? std::nan("") : std::strtod(log.c_str() + at + 4, nullptr);
    };
    for (const auto& c : cases) {
        DataSet set;
        set.featureCount = 2;
        const std::string data = folder + "/" + c.name + ".txt";
        {
            std::ofstream file(data);
            for (size_t i = 0; i < c.points.size(); ++i) {
                const int32_t label = i < 2 ? 0 : 1;
                file << label << " 1:" << c.points[i][0] << " 2:" << c.points[i][1] << "\n";
            }
        }
        ASSERT_TRUE(ReadSvmLight(data, 2, set)) << c.name;
        char options[128];
        std::snprintf(options, sizeof options, "-s 1 -t %d -g %.9g -n %.9g -e %.9g", c.kernelType, c.gamma, c.nu,
                      Tolerance);
        const std::string log = folder + "/" + c.name + ".log";
        ASSERT_TRUE(svmtest::Run(std::string("(svm-train ") + options + " " + data + " " + folder + "/" + c.name +
                        ".model > " + log + ")"))
            << c.name;
        std::stringstream peerLog;
        peerLog << std::ifstream(log).rdbuf();
        const double peerScale = scaleIn(peerLog.str());

        SvmParameter parameters;
        parameters.svmType = 1;
        parameters.kernelType = c.kernelType;
        parameters.gamma = c.gamma;
        parameters.tolerance = Tolerance;
        parameters.reg1 = c.nu;
        SvmProblem problem = set.Problem();
        SvmModel model;
        ::testing::internal::CaptureStdout();
        const uint8_t result = TrainSvm(problem, parameters, nullptr, model);
        const double ourScale = scaleIn(::testing::internal::GetCapturedStdout());

        const bool peerUsable = peerScale > 0.0 && std::isfinite(peerScale);
        EXPECT_EQ(result, peerUsable ? 0 : NoUsableMachine) << c.name << ": svm-train's C = " << peerScale;
        EXPECT_EQ(ourScale > 0.0 && std::isfinite(ourScale), peerUsable) << c.name << ": our C = " << ourScale;
        if (c.kernelType == 0 && std::isfinite(peerScale)) {
            // Linear kernels: the same C to single precision.
            EXPECT_NEAR(ourScale, peerScale, 1e-5 * std::max(1.0, std::fabs(peerScale))) << c.name;
        }
        FreeSvmModel(model);
        std::free(problem.labels);
    }
    svmtest::Run("rm -rf '" + folder + "'");
}

INSTANTIATE_TEST_SUITE_P(DataSets, SvmTrainPeer, ::testing::ValuesIn(PeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace

}  // namespace svm_train_peer_test
