// One-time TLS client set-up in Poco's SSLManager, and the per-host client contexts.

#include "net/SSLContextInitializer.h"

#include <Poco/Exception.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/Log.h"
#include "net/CaBundleEntries.h"
#include "net/MyEmptyPassphraseHandler.h"
#include "net/MyRejectCertificateHandler.h"

namespace Poco::Velmora {

namespace {

using ::Velmora::LogDebug;
using ::Velmora::LogError;
using ::Velmora::LogInfo;

constexpr const char* kChannel = "init";
constexpr std::size_t kReadBufferSize = 128 * 1024;

// A context with this system's cipher list and chain check, trusting nothing yet. The library's
// own host check after the handshake is off: it skips the check whenever a fresh lookup of the
// host answers a loopback address; the contexts of ClientContextForHost let OpenSSL check it.
Poco::Net::Context::Ptr BareClientContext() {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED,
        SSLContextInitializer::kVerificationDepth, false, SSLContextInitializer::kCipherList);
    context->enableExtendedCertificateVerification(false);
    // Records are read from the socket in large pieces, not as a 5-byte header and then a body:
    // a large download costs one read for several records instead of two reads for each.
    SSL_CTX_set_read_ahead(context->sslContext(), 1);
    SSL_CTX_set_default_read_buffer_len(context->sslContext(), kReadBufferSize);
    return context;
}

std::string OpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no detail";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Adds one PEM certificate to the store; false when it does not parse.
bool AddPem(X509_STORE* store, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return false;
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        return false;
    }
    // A root that is already there (the same certificate twice) is not an error.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ERR_clear_error();
    return true;
}

// OpenSSL's default locations: the folder of hashed links, searched per issuer on demand, and the
// file only when SSL_CERT_FILE names one. The default file holds the same roots as the default
// folder, and reading it whole would cost as much as the built-in list again.
void AddDefaultLocations(X509_STORE* store) {
    if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    }
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (file != nullptr && *file != '\0') {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (lookup == nullptr || X509_LOOKUP_load_file(lookup, file, X509_FILETYPE_PEM) <= 0) {
            VELMORA_LOG(kChannel, LogError, "Failed to load the CA file " << file << ": " << OpenSslError());
        }
    }
    ERR_clear_error();
}

// The trusted roots, parsed on the first HTTPS session and shared by every context; entries added
// to the list later (tests add their own root) are parsed at the next session. Never freed:
// contexts of sessions still open may use it until the process ends.
X509_STORE* SharedStore() {
    static std::mutex mutex;
    static X509_STORE* store = nullptr;
    static std::size_t parsed = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (store == nullptr) {
        store = X509_STORE_new();
        if (store == nullptr) {
            VELMORA_LOG(kChannel, LogError, "Failed to create the trusted root store: " << OpenSslError());
            return nullptr;
        }
        AddDefaultLocations(store);
    }
    if (CaBundleEntryCount() > parsed) {
        const std::vector<std::string> entries = CaBundleEntries();
        std::size_t loaded = 0;
        for (std::size_t i = parsed; i < entries.size(); ++i) {
            if (AddPem(store, entries[i])) {
                ++loaded;
            } else {
                VELMORA_LOG(kChannel, LogError,
                            "Failed to read built-in root certificate " << i << ": " << OpenSslError());
            }
        }
        parsed = entries.size();
        VELMORA_LOG(kChannel, LogInfo, "Trusted root certificates loaded from memory: " << loaded);
    }
    return store;
}

}  // namespace

SSLContextInitializer::SSLContextInitializer() {
    if (IsSetUp()) {
        return;
    }
    VELMORA_LOG(kChannel, LogDebug, "Setting up the TLS client context");
    try {
        Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
        Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler =
            new MyEmptyPassphraseHandler(false);
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler = new MyRejectCertificateHandler(false);
        // Without a default context of ours, the library would make one that accepts any
        // certificate: this one has no root, so every server fails its check.
        manager.initializeClient(passphraseHandler, certificateHandler, BareClientContext());
        manager.privateKeyFactoryMgr().setFactory(kFactoryName,
                                                  new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());
        VELMORA_LOG(kChannel, LogInfo, "TLS client context ready");
    } catch (const Poco::Exception& e) {
        VELMORA_LOG(kChannel, LogError, "Failed to create the TLS client context: " << e.displayText());
    } catch (const std::exception& e) {
        VELMORA_LOG(kChannel, LogError, "Failed to create the TLS client context: " << e.what());
    }
}

SSLContextInitializer::~SSLContextInitializer() = default;

bool SSLContextInitializer::IsSetUp() {
    return Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory(kFactoryName);
}

Poco::Net::Context::Ptr ClientContextForHost(const std::string& host) {
    X509_STORE* store = SharedStore();
    if (store == nullptr) {
        throw Poco::Net::SSLContextException("no trusted root store");
    }
    Poco::Net::Context::Ptr context = BareClientContext();
    SSL_CTX* ctx = context->sslContext();
    SSL_CTX_set1_cert_store(ctx, store);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP address is matched against the certificate's IP entries, anything else as a DNS name.
    const bool named = !host.empty() && (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
                                         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1);
    ERR_clear_error();
    if (!named) {
        throw Poco::Net::SSLContextException("cannot check certificates against the host name", host);
    }
    return context;
}

}  // namespace Poco::Velmora
