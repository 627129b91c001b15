// Reading the defaults document.
#include "DefaultOptions.hpp"

#include <cstdio>

namespace ORK710_NS {

namespace default_options {
namespace {

using Records::Attribute;
using Records::Children;
using Records::TextOf;

// The first child of that name, or empty.
SharedPtr<IDomNode> Child(const SharedPtr<IDomNode>& node, const char* name) {
    // An empty node gives an empty child, so a chain of lookups needs just one check at its end:
    // with latencies missing, processing and encoding come out empty as well.
    if (!node) {
        return SharedPtr<IDomNode>();
    }
    const std::vector<SharedPtr<IDomNode>> found = Children(node, name);
    return found.empty() ? SharedPtr<IDomNode>() : found.front();
}

// sscanf's rule: leading white space skipped, text after the number ignored.
bool Number(const std::string& text, uint64_t& value) {
    // The text 12 ms gives 12; empty text or a word converts nothing, and value then keeps what it
    // held.
    unsigned long parsed = 0;
    if (std::sscanf(text.c_str(), "%lu", &parsed) != 1) {
        return false;
    }
    value = parsed;
    return true;
}

// A missing node, a missing attribute and text that does not begin with a number all end in false.
// The node is tested first because gaussian and acquisition arrive here straight from Child and
// may be empty.
bool NumberAttribute(const SharedPtr<IDomNode>& node, const char* name, uint64_t& value) {
    std::string text;
    return node && Attribute(node, name, text) && Number(text, value);
}

}  // namespace
}  // namespace default_options

// Fills out step by step and returns at the first part that is missing or unreadable. What was
// written before that point stays in out, so its content is complete only when the result is true.
bool DefaultOptions::FromIDomNode(const SharedPtr<IDomNode>& root, const Supervisor& supervisor, DefaultOptions& out) {
    if (!root) {
        return false;
    }
    const SharedPtr<IDomNode> environment = default_options::Child(root, "defaultenvironmentoptions");
    if (!environment || !ReadDefaultEnvironmentOptionsXml(environment, supervisor, out.defaultEnvironmentOptions)) {
        return false;
    }
    // Names are collected anew, so an object that was already filled does not gather them twice. A
    // document without modelName elements leaves the list empty and is still accepted.
    out.modelNames.clear();
    for (const SharedPtr<IDomNode>& model : Records::Children(root, "modelName")) {
        out.modelNames.push_back(Records::TextOf(model));
    }
    Latencies& l = out.latencies;
    const SharedPtr<IDomNode> latencies = default_options::Child(root, "latencies");
    const SharedPtr<IDomNode> processing = default_options::Child(latencies, "processing");
    const SharedPtr<IDomNode> encoding = default_options::Child(processing, "encoding");
    // This one test also covers latencies and processing, since encoding can be found only below
    // both. The code further down relies on that when it reads attributes of processing.
    if (!encoding) {
        return false;
    }
    const std::vector<SharedPtr<IDomNode>> perPath = Records::Children(encoding, "perpath");
    // The element count must match the entries of encodingPerPath exactly; the loop below can then
    // use one index for both, and the order in the document decides which entry a number goes to.
    if (perPath.size() != l.encodingPerPath.size()) {
        return false;
    }
    for (size_t i = 0; i < perPath.size(); ++i) {
        if (!default_options::Number(Records::TextOf(perPath[i]), l.encodingPerPath[i])) {
            return false;
        }
    }
    const SharedPtr<IDomNode> gaussian = default_options::Child(processing, "gaussian");
    // Each of these attributes is required: the chain stops at the first one that fails, and no
    // default takes its place.
    if (!default_options::NumberAttribute(gaussian, "normalvertical", l.gaussianNormalVertical) ||
        !default_options::NumberAttribute(gaussian, "oddvertical", l.gaussianOddVertical) ||
        !default_options::NumberAttribute(gaussian, "horizontal", l.gaussianHorizontal) ||
        !default_options::NumberAttribute(gaussian, "horizontalfixed", l.gaussianHorizontalFixed) ||
        !default_options::NumberAttribute(processing, "normalfeatures", l.normalFeatures) ||
        !default_options::NumberAttribute(processing, "oddfeatures", l.oddFeatures) ||
        !default_options::NumberAttribute(processing, "normalsv", l.normalSv) ||
        !default_options::NumberAttribute(processing, "oddsv", l.oddSv) ||
        !default_options::NumberAttribute(processing, "fixed", l.processingFixed)) {
        return false;
    }
    const SharedPtr<IDomNode> acquisition = default_options::Child(latencies, "acquisition");
    // The name fixed occurs at three levels: the one of processing was read above, the one of
    // acquisition and the one of latencies itself go to separate fields here.
    if (!default_options::NumberAttribute(acquisition, "rowcoefficient", l.acquisitionRowCoefficient) ||
        !default_options::NumberAttribute(acquisition, "columncoefficient", l.acquisitionColumnCoefficient) ||
        !default_options::NumberAttribute(acquisition, "fixed", l.acquisitionFixed) ||
        !default_options::NumberAttribute(latencies, "fixed", l.fixed)) {
        return false;
    }
    const SharedPtr<IDomNode> check = default_options::Child(root, "jobconsistencycheck");
    std::string flag;
    if (!check || !Records::Attribute(check, "pipelinelatency", flag)) {
        return false;
    }
    // Just these four spellings count. Text such as TRUE or 1 refuses the document instead of
    // being taken as false.
    if (flag == "True" || flag == "true") {
        out.jobConsistencyCheckPipelineLatency = true;
    } else if (flag == "False" || flag == "false") {
        out.jobConsistencyCheckPipelineLatency = false;
    } else {
        return false;
    }
    // The remaining settings are attributes of the root element, and the first one that fails
    // makes the whole read fail.
    return Records::Attribute(root, "publicfamilymodelseparator", out.publicFamilyModelSeparator) &&
           default_options::NumberAttribute(root, "maxnumberofimages", out.maxNumberOfImages) &&
           default_options::NumberAttribute(root, "minallowedresponsetime", out.minAllowedResponseTime) &&
           default_options::NumberAttribute(root, "maxallowedresponsetime", out.maxAllowedResponseTime) &&
           default_options::NumberAttribute(root, "minallowedtriggerdelay", out.minAllowedTriggerDelay) &&
           default_options::NumberAttribute(root, "maxallowedtriggerdelay", out.maxAllowedTriggerDelay) &&
           default_options::NumberAttribute(root, "minallowedoutputholdtime", out.minAllowedOutputHoldTime) &&
           default_options::NumberAttribute(root, "maxallowedoutputholdtime", out.maxAllowedOutputHoldTime) &&
           default_options::NumberAttribute(root, "minnumclasses", out.minNumClasses);
}

}  // namespace ORK710_NS
