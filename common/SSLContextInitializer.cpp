// One-time TLS client set-up in Poco's SSLManager.

#include "common/SSLContextInitializer.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CaBundleEntries.h"
#include "common/KnownFolderPath.h"
#include "common/Log.h"
#include "common/MyEmptyPassphraseHandler.h"
#include "common/MyRejectCertificateHandler.h"
#include "common/Resources.h"

namespace Poco::Velmora {

namespace {

using ::Velmora::CLog;
using ::Velmora::LogLevel;

// Every entry of the set-up ends with a stop of the log flusher (after its last flush).
void LogInit(LogLevel level, const std::string& text) {
    CLog* log = CLog::GetInstance();
    // A filtered level skips the stop as well as the write.
    if (log->IsEnabled("init", level)) {
        std::ostringstream message;
        message << text;
        log->Write("init", level, message);
        log->StopThread();
    }
}

// The two empty strings mean no client key or certificate. The "true" loads OpenSSL's default
// roots in addition to `caLocation`, so an empty `caLocation` still yields a usable context
// holding just those defaults.
Poco::Net::Context::Ptr CreateContext(const std::string& caLocation) {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::CLIENT_USE, "", "", caLocation, Poco::Net::Context::VERIFY_RELAXED,
        SSLContextInitializer::kVerificationDepth, true, SSLContextInitializer::kCipherList);
    context->enableExtendedCertificateVerification(true);
    return context;
}

std::vector<std::string> CandidateFolders() {
    std::vector<std::string> folders;
    folders.emplace_back();  // the system's temporary folder
    // This is empty when no cache folder is known, and then simply repeats the try in the system's
    // temporary folder.
    folders.push_back(::Velmora::Resources::GetInstance()->GetResourcesFolder());
    std::string profile;
    if (::Velmora::GetKnownFolderPath(::Velmora::KnownFolder::Profile, profile)) {
        folders.push_back(profile);
    }
    return folders;
}

// Must not throw: the call after a successful installation sits inside the try block, where an
// exception would be reported as a failed context and send the loop on to another folder.
void RemoveQuietly(Poco::TemporaryFile& file) {
    try {
        if (file.exists()) {
            file.remove();
        }
    } catch (...) {
        // The temporary file's own destructor tries once more.
    }
}

}  // namespace

SSLContextInitializer::SSLContextInitializer() {
    // The base class has already taken its reference on the TLS library here, so a later instance
    // still holds one although it returns at once.
    if (IsSetUp()) {
        return;
    }
    LogInit(::Velmora::LogDebug, "Setting up the TLS client context");

    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler = new MyEmptyPassphraseHandler(false);
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler = new MyRejectCertificateHandler(false);
    // The handlers are registered before a context exists. Each later initializeClient call passes
    // the same two handlers again and differs only in the context.
    manager.initializeClient(passphraseHandler, certificateHandler, nullptr);
    // The manager takes ownership of the factory. From here on IsSetUp returns true, even if every
    // attempt below fails, so a later instance does not try again.
    manager.privateKeyFactoryMgr().setFactory(kFactoryName,
                                              new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

    bool installed = false;
    for (const std::string& folder : CandidateFolders()) {
        // Declared outside the try block so that the handlers can still delete a file that was
        // created but not fully written. It is null there if creating the temporary file itself
        // threw.
        std::unique_ptr<Poco::TemporaryFile> caFile;
        try {
            caFile = std::make_unique<Poco::TemporaryFile>(folder);
            LogInit(::Velmora::LogDebug, "Writing the trusted root certificates to " + caFile->path());
            std::ofstream out(caFile->path(), std::ios::out | std::ios::trunc | std::ios::binary);
            if (!out) {
                throw std::runtime_error("Cannot write the trusted root certificates to " + caFile->path());
            }
            for (const std::string& entry : CaBundleEntries()) {
                out << entry;
            }
            // Buffered bytes may reach the disk only at close, so a full disk can show up just
            // here; hence the second check. Closing also makes the file complete before OpenSSL
            // opens it by path.
            out.close();
            if (!out) {
                throw std::runtime_error("Cannot write the trusted root certificates to " + caFile->path());
            }
        } catch (const std::exception& e) {
            LogInit(::Velmora::LogError, std::string("Failed to prepare the trusted root certificates: ") + e.what());
            if (caFile) {
                RemoveQuietly(*caFile);
            }
            continue;
        } catch (...) {
            LogInit(::Velmora::LogError, "Failed to prepare the trusted root certificates");
            if (caFile) {
                RemoveQuietly(*caFile);
            }
            continue;
        }

        // Filled by whichever handler runs, so that the three kinds of failure share one log line
        // and one removal below.
        std::string error;
        try {
            manager.initializeClient(passphraseHandler, certificateHandler, CreateContext(caFile->path()));
            LogInit(::Velmora::LogInfo, "TLS client context ready");
            // The context read the roots into memory while it was constructed, so the file is no
            // longer needed.
            RemoveQuietly(*caFile);
            installed = true;
            break;
        } catch (const Poco::Exception& e) {
            error = e.displayText();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception";
        }
        // Reached only after a failure, since success leaves the loop. The next folder then gets a
        // fresh file and a fresh context.
        LogInit(::Velmora::LogError, "Failed to create the TLS client context: " + error);
        RemoveQuietly(*caFile);
    }

    if (!installed) {
        // No folder could take the CA file: load the same roots from memory rather than leave
        // HTTPS to the library's own default context (whose cipher list admits anonymous suites).
        try {
            Poco::Net::Context::Ptr context = CreateContext("");
            for (const std::string& entry : CaBundleEntries()) {
                // Each entry is parsed as one PEM certificate. One that fails to parse throws out
                // of the loop, so the context is installed with all the roots or not at all.
                std::istringstream pem(entry);
                context->addCertificateAuthority(Poco::Crypto::X509Certificate(pem));
            }
            manager.initializeClient(passphraseHandler, certificateHandler, context);
            LogInit(::Velmora::LogInfo, "TLS client context ready (trusted roots loaded from memory)");
        } catch (const Poco::Exception& e) {
            LogInit(::Velmora::LogError, "Failed to create the TLS client context: " + e.displayText());
        } catch (const std::exception& e) {
            LogInit(::Velmora::LogError, std::string("Failed to create the TLS client context: ") + e.what());
        }
    }
}

SSLContextInitializer::~SSLContextInitializer() = default;

// Asks Poco's process-wide registry rather than a member, so the answer is the same for every
// instance.
bool SSLContextInitializer::IsSetUp() {
    return Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory(kFactoryName);
}

}  // namespace Poco::Velmora
