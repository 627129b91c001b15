/*
 * Gives the tests short ways to build trees, turn results into plain strings and ask xmllint for a
 * second answer. Text, Bytes and Element make the program's types from C++ strings, and Parse
 * feeds Bytes to the document; Str, NameOf and ValueOf lead back. These three turn an empty
 * reference into a marker text, so a comparison fails with a message instead of a crash.
 * HaveXmllint should be asked before RunXmllint.
 */
#include "DomTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace ORK710_NS::Testing {

SharedPtr<String> Text(const std::string& text) {
    return MakeShared<String>(text);
}

std::string Str(const SharedPtr<String>& text) {
    return text ? std::string(text->GetBuffer(), static_cast<size_t>(text->Length())) : std::string("<null>");
}

std::string Str(const SharedPtr<BytesBuffer>& buffer) {
    if (!buffer) {
        return "<null>";
    }
    return std::string(reinterpret_cast<const char*>(buffer->GetBuffer()), static_cast<size_t>(buffer->GetLength()));
}

SharedPtr<BytesBuffer> Bytes(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

SharedPtr<IDomNode> Element(const char* name, const char* value) {
    SharedPtr<IDomNode> node = DomNode::Create(name);
    if (node && value != nullptr) {
        node->SetValue(Text(value));
    }
    return node;
}

SharedPtr<IDomDocument> Parse(const std::string& text) {
    return DomDocument::CreateFromBuffer(Bytes(text));
}

std::string NameOf(const SharedPtr<IDomNode>& node) {
    return node ? Str(node->GetName()) : std::string("<null>");
}

std::string ValueOf(const SharedPtr<IDomNode>& node) {
    return node ? Str(node->GetValue()) : std::string("<null>");
}

std::vector<SharedPtr<IDomNode>> Items(const SharedPtr<DomNodeList>& list) {
    std::vector<SharedPtr<IDomNode>> items;
    if (list) {
        for (int i = 0; i < list->Count(); ++i) {
            items.push_back(list->Get(i));
        }
    }
    return items;
}

bool HaveXmllint() {
    return access("/usr/bin/xmllint", X_OK) == 0;
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
    // The process id keeps test programs running at the same time from writing over each other's
    // files.
    const std::string path = ::testing::TempDir() + "dom_" + std::to_string(getpid()) + "_" + name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
}

std::string RunXmllint(const std::vector<std::string>& arguments, int& status) {
    int pipeFds[2];
    // Stays -1 when no pipe could be made, and ends as -1 when xmllint did not exit normally.
    status = -1;
    if (pipe(pipeFds) != 0) {
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("xmllint"));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv("/usr/bin/xmllint", argv.data());
        // Reached when execv fails; _exit leaves without running the exit handlers copied from the
        // parent.
        _exit(127);
    }
    // Without this close the read loop would not see the end of the output, because the parent
    // itself would hold a write end open. The loop runs before waitpid so that a full pipe cannot
    // stall the child.
    close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // xmllint ends every result with a line feed of its own.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace ORK710_NS::Testing
