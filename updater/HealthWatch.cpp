/*
 * Starts a program, waits on it for a limited time and reports a verdict with a text saying how it
 * stood. Watch does the starting and waiting, while Judge maps the resulting state to a verdict
 * without looking at the text or the time.
 */
#include "HealthWatch.h"

#include "common/Log.h"
#include "platform/Console.h"

namespace Velmora::Updater {

using Platform::ProductEnd;

HealthWatch::Outcome HealthWatch::Watch(const std::string& program, const std::vector<std::string>& arguments,
                                        std::chrono::seconds window) {
    Outcome outcome;
    Platform::ProductProcess product;
    // On failure the outcome keeps its default verdict, NotStarted, and Judge is not consulted.
    if (!product.Start(program, arguments, &outcome.how)) return outcome;
    VELMORA_LOG("update_manager", LogInfo,
                "Started " << program << " (process " << product.Id() << "); watching it for " << window.count()
                           << " s");
    const ProductEnd end = product.Wait(window, [] { return Platform::StopRequested(); });
    outcome.verdict = Judge(end);
    if (end.kind != ProductEnd::Kind::Running) {
        outcome.how = Platform::DescribeEnd(end);
    } else if (Platform::StopRequested()) {
        outcome.how = "the updater was asked to stop";
    } else {
        outcome.how = "still running after " + std::to_string(window.count()) + " s";
    }
    return outcome;
}

HealthWatch::Verdict HealthWatch::Judge(const ProductEnd& end) {
    switch (end.kind) {
        case ProductEnd::Kind::Crashed:
            return Verdict::FailedToStart;
        case ProductEnd::Kind::Exited:
            return end.code == 0 ? Verdict::StartedWell : Verdict::FailedToStart;
        case ProductEnd::Kind::Running:
        case ProductEnd::Kind::Signalled:
        case ProductEnd::Kind::Unknown:
            // Nothing says it failed: a release is replaced only on a clear sign.
            break;
    }
    return Verdict::StartedWell;
}

}  // namespace Velmora::Updater
