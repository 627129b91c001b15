// The comparison peer runs on the calling thread in every test of this
// program: its worker pool is not built for the race detector, and the
// comparisons need no parallelism.
#if defined(MVL_HAVE_OPENCV)
#include <opencv2/core.hpp>

namespace open_cv_peer_threads {
namespace {
[[maybe_unused]] const bool peerOnTheCallingThread = (cv::setNumThreads(0), true);
}  // namespace
}  // namespace open_cv_peer_threads
#endif
