// Installs the input as an application capsule into a scratch update folder
// (emptied before each input) and reads it as an installed-capsule
// description file. Whatever the input, nothing may appear beside the update
// folder, and a description read back names only a plain type and
// destinations below their folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ApplicationCapsuleHelpers.hpp"
#include "CapsuleDocuments.hpp"
#include "CapsulePaths.hpp"
#include "CapsuleTestRig.hpp"
#include "ZIDUD.FileUtilities.hpp"

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

// The scratch root holds the update folder and one file beside it; made once
// and kept for the whole run.
struct Scratch : packagestest::CapsuleRig {
    std::string root;
    SharedPtr<ApplicationCapsuleUploadHelper> helper;

    bool Make() {
        if (!CapsuleRig::Make()) return false;
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/capsulefuzzXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        root = pattern;
        if (!FileUtilities::CreateDirectory((root + "/update").c_str(), true) ||
            !FileUtilities::WriteFile((root + "/sentinel").c_str(), MakeShared<BytesBuffer>("keep", 4)) ||
            !packagestest::UseFolders(root + "/update", root + "/current")) {
            return false;
        }
        helper = MakeShared<ApplicationCapsuleUploadHelper>(description, *uploadOwner);
        return static_cast<bool>(helper);
    }

    // Only "update" and the untouched sentinel beside it.
    bool Unchanged() const {
        const SharedPtr<FileUtilities::NameList> names = FileUtilities::ReadDirectory(root.c_str());
        const SharedPtr<BytesBuffer> sentinel = FileUtilities::ReadFile((root + "/sentinel").c_str());
        return names && names->Count() == 2 && sentinel && sentinel->GetLength() == 4 &&
               std::string(reinterpret_cast<const char*>(sentinel->UnderlyingBuffer()), 4) == "keep";
    }
};

Scratch& TheScratch() {
    static Scratch* const scratch = [] {
        Scratch* made = new Scratch;
        if (!made->Make()) std::abort();
        static std::string root = made->root;
        std::atexit([] { (void)std::system(("rm -rf '" + root + "'").c_str()); });
        return made;
    }();
    return *scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A capsule of at most 256 KiB can claim about 256 MiB of content.
    if (size > (256u << 10)) {
        return 0;
    }
    Scratch& scratch = TheScratch();
    const std::string text(reinterpret_cast<const char*>(data), size);

    CapsuleDescription read;
    if (ParseDescriptionFile(text, read)) {
        if (!IsPlainFileName(read.type) || read.items.empty()) __builtin_trap();
        for (const CapsuleItem& item : read.items) {
            if (!IsSafeDestination(item.destination) || item.name.empty()) __builtin_trap();
        }
    }

    if (!FileUtilities::ClearDirectory((scratch.root + "/update").c_str())) __builtin_trap();
    const SharedPtr<BytesBuffer> bytes = MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(size));
    const UploadPackageResult::scope result = scratch.helper->Upload(bytes, *scratch.stage);
    if (result < UploadPackageResult::Done || result > UploadPackageResult::Cancelled || !scratch.Unchanged()) {
        __builtin_trap();
    }
    return 0;
}
