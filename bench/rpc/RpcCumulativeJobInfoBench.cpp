// DownloadCumulativeJobInfo over every bank slot holding a job: through the
// service's binding (the bank walk, the copies and each job document
// written), the time the interface's lock is held (the bank walk and the
// copies of the job options), beside libxml2 alone serialising the same
// documents (xmlDocDumpMemory of each document parsed beforehand), and the
// bank walk alone (GetJobList) for the split, in one run.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <vector>

#include "BankDocumentCopies.hpp"
#include "ConfigurationBenchRig.hpp"
#include "ReservedArea.hpp"
#include "ServiceBindings.hpp"
#include "ShortRun.hpp"
#include "ZULService.Structures.hpp"

namespace {

using namespace configtest;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
namespace bankdocuments = ORK710_NS::bankdocuments;

// The camera with a job in every bank slot (a few in the short run).
bool FilledCamera(SessionRig& rig, benchmark::State& state) {
    if (!configbench::SetUp(rig)) {
        state.SkipWithError("the camera could not be set up");
        return false;
    }
    const uint64_t banks = zulbench::FullOrShort<uint64_t>(ReservedArea::NumberOfBanks(), 2);
    for (uint64_t slot = 0; slot < banks; ++slot) {
        if (!rig.job.StoreBank(slot)) {
            state.SkipWithError("a bank could not be stored");
            return false;
        }
    }
    return true;
}

// Runs body with the filled camera's interface, then tears the camera down.
template <class Body>
void OnFilledCamera(benchmark::State& state, Body body) {
    SessionRig rig;
    if (FilledCamera(rig, state)) {
        SharedPtr<ConfigurationInterface> client = rig.Client();
        body(*client);
        client.Reset();
    }
    rig.TearDown();
}

void CumulativeJobInfoBinding(benchmark::State& state) {
    OnFilledCamera(state, [&](ConfigurationInterface& client) {
        const ServiceBindings::Binding binding =
            ServiceBindings::Standard().methods[Service::Method::DownloadCumulativeJobInfo];
        Service::EmptyArgs arguments;
        size_t documents = 0;
        for (auto _ : state) {
            Service::CumulativeBinaryListResult result;
            binding(client, &arguments, &result, nullptr);
            if (result.returnType != Code::Done || result.jobs.empty()) {
                state.SkipWithError("the list was refused");
                break;
            }
            documents = result.jobs.size();
            benchmark::DoNotOptimize(result.jobs.data());
        }
        state.counters["documents"] = static_cast<double>(documents);
    });
}

// What the list holds the interface's lock for: the walk over the banks and
// the copies its documents are written from.
void CumulativeJobInfoLockHeld(benchmark::State& state) {
    OnFilledCamera(state, [&](ConfigurationInterface& client) {
        size_t banks = 0;
        for (auto _ : state) {
            bankdocuments::Copies copies;
            SafeObjectLock lock(client);
            if (!bankdocuments::Copy(client, bankdocuments::View::Session, bankdocuments::Kind::Job, copies)) {
                state.SkipWithError("the banks could not be copied");
                break;
            }
            banks = copies.banks.size();
            benchmark::DoNotOptimize(copies.banks.data());
        }
        state.counters["documents"] = static_cast<double>(banks);
    });
}

// The same bank walk with only each bank's name read (GetJobList): the part
// of the lock time that is not document writing.
void BankWalkOfTheJobList(benchmark::State& state) {
    OnFilledCamera(state, [&](ConfigurationInterface& client) {
        const ServiceBindings::Binding binding = ServiceBindings::Standard().methods[Service::Method::GetJobList];
        Service::EmptyArgs arguments;
        for (auto _ : state) {
            Service::JobListResult result;
            binding(client, &arguments, &result, nullptr);
            if (result.returnType != Code::Done) {
                state.SkipWithError("the list was refused");
                break;
            }
            benchmark::DoNotOptimize(result.jobs.data());
        }
    });
}

void LibxmlDumpOfTheSameDocuments(benchmark::State& state) {
    OnFilledCamera(state, [&](ConfigurationInterface& client) {
        const ConfigurationInterface::CumulativeListResult list = client.DownloadCumulativeJobInfo();
        std::vector<xmlDocPtr> parsed;
        for (const ConfigurationInterface::CumulativeDocument& element : list.jobs) {
            const xmlDocPtr document =
                xmlReadMemory(reinterpret_cast<const char*>(element.rawData->GetBuffer()),
                              element.rawData->GetLength(), nullptr, nullptr, XML_PARSE_NONET);
            if (document != nullptr) {
                parsed.push_back(document);
            }
        }
        if (list.returnType != Code::Done || parsed.empty() || parsed.size() != list.jobs.size()) {
            state.SkipWithError("the documents could not be parsed");
        } else {
            for (auto _ : state) {
                for (const xmlDocPtr document : parsed) {
                    xmlChar* text = nullptr;
                    int length = 0;
                    xmlDocDumpMemory(document, &text, &length);
                    benchmark::DoNotOptimize(text);
                    xmlFree(text);
                }
            }
        }
        state.counters["documents"] = static_cast<double>(parsed.size());
        for (const xmlDocPtr document : parsed) {
            xmlFreeDoc(document);
        }
    });
}

}  // namespace

BENCHMARK(CumulativeJobInfoBinding)->Unit(benchmark::kMicrosecond);
BENCHMARK(CumulativeJobInfoLockHeld)->Unit(benchmark::kMicrosecond);
BENCHMARK(BankWalkOfTheJobList)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibxmlDumpOfTheSameDocuments)->Unit(benchmark::kMicrosecond);
