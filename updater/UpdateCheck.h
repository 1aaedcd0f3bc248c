#pragma once
// The check mode (--check): asks the server, lets the release policy decide, and prints the
// answer as one JSON object (CheckReport) on standard output; nothing is downloaded, shown or
// started again. Never touches the GUI framework. Main thread only.

#include <string>

#include "CheckReport.h"
#include "ReleaseChooser.h"
#include "ReleasePolicy.h"

namespace Velmora::Updater {

class UpdateCheck {
public:
    // server: the resources server to ask (already defaulted).
    UpdateCheck(const std::string& sku, const std::string& server, const ReleasePolicy& policy);

    // Prints the report and returns 0, or returns 1 (nothing printed) when the server could not
    // be asked or gave no answer to go by.
    int Run();

    // The report on `choice`.
    static CheckReport Report(const std::string& sku, const ReleasePolicy& policy,
                              const ReleaseChooser::Choice& choice);

private:
    std::string m_sku;
    std::string m_server;
    ReleasePolicy m_policy;
};

}  // namespace Velmora::Updater
