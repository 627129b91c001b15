/*
 * Reads typed values out of an XML tree through XPath: ReadXmlText fetches the text of one
 * element, and the flag and hardware-function readers parse that text, reporting a missing or
 * unknown value as false.
 */
#include "HalDevice.hpp"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstring>

namespace HalNs {

bool ReadXmlText(_xmlXPathContext* context, _xmlNode* node, const char* path, char* text, int size) {
    if (context == nullptr || node == nullptr || text == nullptr || size <= 0) {
        return false;
    }
    // Relative paths such as "./Function" start from this node. The context keeps it after the
    // call.
    context->node = node;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), context);
    bool ok = false;
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr &&
        result->nodesetval->nodeNr > 0) {
        const xmlNode* first = result->nodesetval->nodeTab[0];
        const xmlNode* child = first->children;
        // Only an element whose sole child is text passes; an empty or nested one is refused.
        if (child != nullptr && child->type == XML_TEXT_NODE && child->next == nullptr && child->content != nullptr) {
            const size_t length = std::strlen(reinterpret_cast<const char*>(child->content));
            // Too long a text fails rather than being cut: a buffer of 8 takes at most 7
            // characters plus the terminator.
            if (length < static_cast<size_t>(size)) {
                std::memcpy(text, child->content, length + 1);
                ok = true;
            }
        }
    }
    // Also reached with a null result, which libxml2 accepts here.
    xmlXPathFreeObject(result);
    return ok;
}

// The match is exact and lower-case: "True" or "1" fails and leaves value alone.
bool ReadXmlBool(_xmlXPathContext* context, _xmlNode* node, const char* path, bool& value) {
    char text[8];
    if (!ReadXmlText(context, node, path, text, sizeof text)) {
        return false;
    }
    if (std::strcmp(text, "true") == 0) {
        value = true;
        return true;
    }
    if (std::strcmp(text, "false") == 0) {
        value = false;
        return true;
    }
    return false;
}

bool HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    char text[64];
    if (!ReadXmlText(context, node, "./Function", text, sizeof text)) {
        return false;
    }
    return ParseFunctionEnum(text, Function);
}

}  // namespace HalNs
