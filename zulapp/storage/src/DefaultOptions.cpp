// Reading the defaults document.
#include "DefaultOptions.hpp"

#include <cstdio>

namespace ORK710_NS {

namespace {

using Records::Attribute;
using Records::Children;
using Records::TextOf;

// The first child of that name, or empty.
SharedPtr<IDomNode> Child(const SharedPtr<IDomNode>& node, const char* name) {
    if (!node) {
        return SharedPtr<IDomNode>();
    }
    const std::vector<SharedPtr<IDomNode>> found = Children(node, name);
    return found.empty() ? SharedPtr<IDomNode>() : found.front();
}

// sscanf's rule: leading white space skipped, text after the number ignored.
bool Number(const std::string& text, uint64_t& value) {
    unsigned long parsed = 0;
    if (std::sscanf(text.c_str(), "%lu", &parsed) != 1) {
        return false;
    }
    value = parsed;
    return true;
}

bool NumberAttribute(const SharedPtr<IDomNode>& node, const char* name, uint64_t& value) {
    std::string text;
    return node && Attribute(node, name, text) && Number(text, value);
}

}  // namespace

bool DefaultOptions::FromIDomNode(const SharedPtr<IDomNode>& root, const Supervisor& supervisor, DefaultOptions& out) {
    if (!root) {
        return false;
    }
    const SharedPtr<IDomNode> environment = Child(root, "defaultenvironmentoptions");
    if (!environment || !ReadDefaultEnvironmentOptionsXml(environment, supervisor, out.defaultEnvironmentOptions)) {
        return false;
    }
    out.modelNames.clear();
    for (const SharedPtr<IDomNode>& model : Children(root, "modelName")) {
        out.modelNames.push_back(TextOf(model));
    }
    Latencies& l = out.latencies;
    const SharedPtr<IDomNode> latencies = Child(root, "latencies");
    const SharedPtr<IDomNode> processing = Child(latencies, "processing");
    const SharedPtr<IDomNode> encoding = Child(processing, "encoding");
    if (!encoding) {
        return false;
    }
    const std::vector<SharedPtr<IDomNode>> perPath = Children(encoding, "perpath");
    if (perPath.size() != l.encodingPerPath.size()) {
        return false;
    }
    for (size_t i = 0; i < perPath.size(); ++i) {
        if (!Number(TextOf(perPath[i]), l.encodingPerPath[i])) {
            return false;
        }
    }
    const SharedPtr<IDomNode> gaussian = Child(processing, "gaussian");
    if (!NumberAttribute(gaussian, "normalvertical", l.gaussianNormalVertical) ||
        !NumberAttribute(gaussian, "oddvertical", l.gaussianOddVertical) ||
        !NumberAttribute(gaussian, "horizontal", l.gaussianHorizontal) ||
        !NumberAttribute(gaussian, "horizontalfixed", l.gaussianHorizontalFixed) ||
        !NumberAttribute(processing, "normalfeatures", l.normalFeatures) ||
        !NumberAttribute(processing, "oddfeatures", l.oddFeatures) ||
        !NumberAttribute(processing, "normalsv", l.normalSv) || !NumberAttribute(processing, "oddsv", l.oddSv) ||
        !NumberAttribute(processing, "fixed", l.processingFixed)) {
        return false;
    }
    const SharedPtr<IDomNode> acquisition = Child(latencies, "acquisition");
    if (!NumberAttribute(acquisition, "rowcoefficient", l.acquisitionRowCoefficient) ||
        !NumberAttribute(acquisition, "columncoefficient", l.acquisitionColumnCoefficient) ||
        !NumberAttribute(acquisition, "fixed", l.acquisitionFixed) || !NumberAttribute(latencies, "fixed", l.fixed)) {
        return false;
    }
    const SharedPtr<IDomNode> check = Child(root, "jobconsistencycheck");
    std::string flag;
    if (!check || !Attribute(check, "pipelinelatency", flag)) {
        return false;
    }
    if (flag == "True" || flag == "true") {
        out.jobConsistencyCheckPipelineLatency = true;
    } else if (flag == "False" || flag == "false") {
        out.jobConsistencyCheckPipelineLatency = false;
    } else {
        return false;
    }
    return Attribute(root, "publicfamilymodelseparator", out.publicFamilyModelSeparator) &&
           NumberAttribute(root, "maxnumberofimages", out.maxNumberOfImages) &&
           NumberAttribute(root, "minallowedresponsetime", out.minAllowedResponseTime) &&
           NumberAttribute(root, "maxallowedresponsetime", out.maxAllowedResponseTime) &&
           NumberAttribute(root, "minallowedtriggerdelay", out.minAllowedTriggerDelay) &&
           NumberAttribute(root, "maxallowedtriggerdelay", out.maxAllowedTriggerDelay) &&
           NumberAttribute(root, "minallowedoutputholdtime", out.minAllowedOutputHoldTime) &&
           NumberAttribute(root, "maxallowedoutputholdtime", out.maxAllowedOutputHoldTime) &&
           NumberAttribute(root, "minnumclasses", out.minNumClasses);
}

}  // namespace ORK710_NS
