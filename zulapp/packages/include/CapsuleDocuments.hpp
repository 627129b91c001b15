// The installed-capsule description file ("Info/<type>.manifest" of an
// application folder): an "orvalenManifest" document with the compatible
// models and board codes, the type and version, and the content items.
#pragma once

#include <string>

#include "CapsuleDescription.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

// The file's text (XML declaration first) for the description and its items;
// empty when the document could not be built (allocation failure).
std::string DescriptionFileText(const CapsuleDescription& description);

// Reads a description file's text back; false (out unspecified) when it is no
// document, or lacks the type, a readable version, a value or any item. The
// paths a description names are checked as the upload checks them: the type
// must be one plain file name, every destination a safe relative path, and
// every entry name not empty.
bool ParseDescriptionFile(const std::string& text, CapsuleDescription& out);
// The same, over the bytes a file read gave.
bool ParseDescriptionFile(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& text,
                          CapsuleDescription& out);

}  // namespace ORK710_NS
