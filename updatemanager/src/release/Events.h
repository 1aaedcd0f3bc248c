#pragma once
// The four events the update manager sends (plain value records).

#include "release/ProductKey.h"

namespace Velmora::UpdateManager {

struct ProductListChangedEvent {};

struct ProductChangedEvent {
    ProductKey key;
};

// progress is a fraction 0..1, except the completion event, which carries 100.0.
struct DownloadProgressEvent {
    ProductKey key;
    double progress = 0.0;
    bool complete = false;
    bool interrupted = false;
};

struct InstallFinishedEvent {
    ProductKey key;
    bool succeeded = false;
    bool uninstall = false;
};

}  // namespace Velmora::UpdateManager
