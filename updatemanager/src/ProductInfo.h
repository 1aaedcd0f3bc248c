#pragma once
// The update manager's record of one product: its description (local and server part), its
// installer record, its downloader and the plan of its delta update. The record owns them all; the install thread works on
// the installer in place between the push and the pop of its queues, so a record must not be
// moved or destroyed while its installer is queued (the manager never removes records).

#include <memory>

#include "DeltaPlan.h"
#include "download/BackgroundDownloader.h"
#include "install/Installer.h"
#include "release/ProductDescription.h"
#include "release/ProductState.h"

namespace Velmora::UpdateManager {

struct ProductInfo {
    // A fresh record: empty description, an installer not yet set up (state Error, install
    // progress not known) and an idle downloader.
    ProductInfo() : downloader(std::make_shared<BackgroundDownloader>()) {
        installer.state = ProductState::Error;
        installer.installProgress = -1.0;
    }

    ProductDescription description;
    Installer installer;
    // Created with the record and kept for its life; the last release stops the download task
    // and waits for it.
    std::shared_ptr<BackgroundDownloader> downloader;
    // Whether the download takes a patch, and the fallback to the whole release.
    DeltaPlan delta;
};

}  // namespace Velmora::UpdateManager
