#pragma once

#include <string>
#include <string_view>

// Paths of the tree's files and of the build's programs, for tests and benchmarks. They are
// absolute, so a test finds its files from any working folder.
namespace testpaths {

// <source root>/<relative>, e.g. SourcePath("sim/generate").
std::string SourcePath(std::string_view relative);

// <build root>/<relative>, e.g. BuildPath("zulapp/rpc/gen-py").
std::string BuildPath(std::string_view relative);

// The file a build target makes ("zulapp", "zentrel_fake", ...). Empty when this build does
// not make that target; std::invalid_argument for a name this list does not know.
std::string TargetFile(std::string_view target);

}  // namespace testpaths
