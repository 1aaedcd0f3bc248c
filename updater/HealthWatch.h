#pragma once
// Whether a freshly installed release of the product started: the product is started as this
// process's child (Platform::ProductProcess, exactly as the relaunch starts it) and watched for a
// given time. It failed to start when, inside that time, it ended by a crash or with a nonzero
// status. It started well when it exited with 0 (it may have handed over to an instance already
// running), was ended by any other signal (the user or the system stopped it), or still runs when
// the time is up; it then runs on. A stop asked of the updater meanwhile (Ctrl-C or SIGTERM, which
// in a terminal reach the product as well) ends the watch at once as started well: what the
// product does then is the user's doing. Main thread; blocks for at most the given time.

#include <chrono>
#include <string>
#include <vector>

#include "platform/ProductProcess.h"

namespace Velmora::Updater {

class HealthWatch {
public:
    enum class Verdict {
        StartedWell,
        FailedToStart,
        NotStarted,  // the product could not be started at all
    };
    struct Outcome {
        Verdict verdict = Verdict::NotStarted;
        // How it ended ("SIGABRT", "exit status 3", "still running after 30 s"), or why it could
        // not be started.
        std::string how;
    };

    // program: the program path; arguments: the whole argument list, the first one included.
    static Outcome Watch(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::seconds window);

    // The verdict on how the product stood when the watch ended.
    static Verdict Judge(const Platform::ProductEnd& end);
};

}  // namespace Velmora::Updater
