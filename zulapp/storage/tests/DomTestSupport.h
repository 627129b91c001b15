// Helpers of the XML document model tests: building trees, reading texts
// and running xmllint on the same bytes.
#pragma once

#include <string>
#include <vector>

#include "DomDocument.hpp"
#include "DomNode.hpp"

namespace ORK710_NS::Testing {

SharedPtr<String> Text(const std::string& text);
std::string Str(const SharedPtr<String>& text);
std::string Str(const SharedPtr<BytesBuffer>& buffer);
SharedPtr<BytesBuffer> Bytes(const std::string& text);

// An element, optionally with a value.
SharedPtr<IDomNode> Element(const char* name, const char* value = nullptr);
SharedPtr<IDomDocument> Parse(const std::string& text);
std::string NameOf(const SharedPtr<IDomNode>& node);
std::string ValueOf(const SharedPtr<IDomNode>& node);
std::vector<SharedPtr<IDomNode>> Items(const SharedPtr<DomNodeList>& list);

bool HaveXmllint();
// Writes the text to a fresh file in the test temporary folder; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);
// Runs xmllint with the arguments; its standard output, and its exit status.
std::string RunXmllint(const std::vector<std::string>& arguments, int& status);

}  // namespace ORK710_NS::Testing
