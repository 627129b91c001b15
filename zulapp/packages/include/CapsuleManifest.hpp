// "orvalen.manifest", the list an application capsule carries of its own
// content files: a "manifest" root with one "item" per file, naming the
// archive entry ("name") and the path below the application folder
// ("destination").
#pragma once

#include <vector>

#include "CapsuleDescription.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

// The archive entry that holds the manifest.
inline constexpr const char* CapsuleManifestEntry = "orvalen.manifest";

// The items of the root's "item" children in document order. The root's name
// and its other children are not examined; attributes are found by name in
// any order. False (items unspecified) for text that is no XML document or an
// item without a non-empty "name" or "destination".
bool ReadCapsuleManifest(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& text,
                         std::vector<CapsuleItem>& items);

// The manifest's text (XML declaration first), each item with "name" before
// "destination"; empty when the document cannot be built.
VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> CapsuleManifestText(
    const std::vector<CapsuleItem>& items);

}  // namespace ORK710_NS
