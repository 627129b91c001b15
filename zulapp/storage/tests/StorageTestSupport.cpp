#include "StorageTestSupport.h"

#include <stdlib.h>

#include "FilesPaths.hpp"
#include "ThreadPoolTestSupport.h"

namespace storagetest {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

void UseRoot(const std::string& root) {
    FilesPaths::Reset();
    FilesPaths::SetApplicationPath(FilesPaths::RootFolder, root.c_str());
    FilesPaths::ApplicationFolders();
}

std::string NewRoot() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zulstorage-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

SharedPtr<BytesBuffer> Bytes(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

std::string Text(const SharedPtr<BytesBuffer>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->UnderlyingBuffer()), buffer->Count());
}

StartedStorage::StartedStorage(const std::string& root) {
    (void)runtimetest::EnsureRuntime();
    UseRoot(root);
    supervisor = MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
    storage = MakeShared<ORK710_NS::JobStorage>();
    storage->Build(supervisor);
    (void)storage->Start();
}

StartedStorage::~StartedStorage() {
    (void)storage->Stop();
    storage.Reset();
    supervisor.Reset();
}

}  // namespace storagetest
